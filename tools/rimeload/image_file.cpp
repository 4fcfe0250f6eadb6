#include "image_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace rimeload {
namespace {

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

ImageFile::ImageFile(const char *path) {
    struct stat st;
    // Looked at before opening: opening a device can act on it.
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        state_ = ImageOpen::kNotRegular;
        return;
    }
    // O_NONBLOCK: something other than a regular file may have taken the
    // path since the look, and a FIFO would wait for a writer for ever.
    fd_ = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    bool stated = fstat(fd_, &at_open_) == 0;
    if (stated && S_ISREG(at_open_.st_mode)) {
        fcntl(fd_, F_SETFL, 0);  // plain blocking reads from here on
        state_ = ImageOpen::kOpened;
        return;
    }
    state_ = stated ? ImageOpen::kNotRegular : ImageOpen::kCannotOpen;
    close(fd_);
    fd_ = -1;
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) close(fd_);
}

bool unchanged_since_open(const ImageFile &image) {
    struct stat now;
    if (fstat(image.fd(), &now) != 0) return false;
    const struct stat &then = image.at_open();
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

void delete_image(const char *path, const struct stat *checked) {
    struct stat st;
    // A link goes with its target's verdict, as "rm" of the path would do.
    if (lstat(path, &st) != 0) return;
    if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) return;
    if (!S_ISREG(st.st_mode)) return;
    if (checked != nullptr && !same_file(st, *checked)) return;
    unlink(path);
}

}  // namespace rimeload
