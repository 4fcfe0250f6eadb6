/*
 * Hands a downloaded firmware image to the flasher only if it is the same file that was checked.
 * mark_image records the image's lstat. stage_image checks that mark, moves the image into a fresh
 * private folder, and stats it again. It refuses unless the type, owner, mode, link count, device,
 * inode, size and mtime all still agree. On refusal the moved file and the folder are removed.
 * flash_command builds the shell line that runs sysupgrade on the staged path.
 */
#include "firmware_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Never destroyed: read by the main thread up to the process's end.
std::string &image_path = *new std::string("/tmp/firmware.img");

std::string folder_of(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    // "/tmp/firmware.img" gives "/tmp", "/img" gives "/", and "img" gives ".".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    // With no slash, npos + 1 wraps to 0 and the whole path is the name.
    return path.substr(path.rfind('/') + 1);
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Why the moved file `st` is not the checked image, or empty.
std::string refusal_of(const struct stat &st, const struct stat &checked) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // The owner is compared with the effective uid.
    if (st.st_uid != geteuid()) return "owned by uid " + std::to_string(st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
    // A single link means no other name refers to the file.
    if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
    if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino ||
        st.st_size != checked.st_size || !same_time(st.st_mtim, checked.st_mtim))
        return "not the image that was checked";
    return std::string();
}

// Removes what a refused staging left: the moved file (or an empty folder
// moved in its place) and the staging folder.
void discard(const std::string &folder, const std::string &moved) {
    // unlink fails on a folder, so an empty folder moved in is removed with rmdir instead.
    if (unlink(moved.c_str()) != 0) rmdir(moved.c_str());
    rmdir(folder.c_str());
}

}  // namespace

const std::string &firmware_image_path() {
    return image_path;
}

void firmware_set_image_path(const std::string &path) {
    image_path = path;
}

ImageMark mark_image() {
    ImageMark mark;
    mark.present = lstat(image_path.c_str(), &mark.st) == 0;
    return mark;
}

std::string stage_image(const ImageMark &checked, std::string *refused) {
    if (!checked.present) {
        *refused = "no image was there when it was checked";
        return std::string();
    }
    // Comparing the mark with itself always passes the identity test, so here only the type,
    // owner, mode and link rules apply.
    std::string why = refusal_of(checked.st, checked.st);
    if (!why.empty()) {
        *refused = why;
        return std::string();
    }
    // The staging folder is made next to the image so that the rename stays on one file system;
    // mkdtemp replaces the X's in place.
    std::string folder = folder_of(image_path) + "/.firmware.XXXXXX";
    if (!mkdtemp(&folder[0])) {
        *refused = std::string("no staging folder: ") + std::strerror(errno);
        return std::string();
    }
    const std::string moved = folder + "/" + name_of(image_path);
    // After the rename nothing can swap the file under the original path; the second lstat then
    // compares the moved file with the mark.
    if (rename(image_path.c_str(), moved.c_str()) != 0) {
        *refused = std::string("not moved: ") + std::strerror(errno);
        rmdir(folder.c_str());
        return std::string();
    }
    struct stat st;
    why = lstat(moved.c_str(), &st) == 0 ? refusal_of(st, checked.st) : std::strerror(errno);
    if (!why.empty()) {
        *refused = why;
        discard(folder, moved);
        return std::string();
    }
    return moved;
}

std::string flash_command(const char *options, const std::string &path) {
    // It stops dropbear and uhttpd, then flashes the path with the given options and discards the
    // output.
    return std::string("sleep 1; killall -9 dropbear uhttpd; sleep 1; /sbin/sysupgrade ") +
           options + " " + path + " >/dev/null 2>&1";
}
