// What a local user can leave at a path in a shared folder (/tmp, /var/log)
// before a program writes there: a link to a file of someone else's, a FIFO
// that would hold the writer, a directory. Each test of a file the programs
// keep plants all three and checks that the write was refused and the link's
// target untouched.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace planted {

enum class Kind { kSymlink, kFifo, kDirectory };

struct Case {
    Kind kind;
    const char *name;
    const char *reason;  // the refusal's reason as the programs print it
};

inline const Case kCases[] = {
    {Kind::kSymlink, "symlink", "a symbolic link"},
    {Kind::kFifo, "fifo", "a FIFO"},
    {Kind::kDirectory, "directory", "a directory"},
};

// The text the link's target holds; it must still hold it afterwards.
constexpr const char *kTargetText = "root only\n";

// Removes whatever is at `path`, then plants `kind` there; a link points at
// `target`, which is (re)written to hold kTargetText.
inline void plant(Kind kind, const std::string &path, const std::string &target) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    switch (kind) {
        case Kind::kSymlink:
            std::ofstream(target, std::ios::binary | std::ios::trunc) << kTargetText;
            chmod(target.c_str(), 0600);
            std::filesystem::create_symlink(target, path, ec);
            break;
        case Kind::kFifo:
            mkfifo(path.c_str(), 0666);
            break;
        case Kind::kDirectory:
            std::filesystem::create_directory(path, ec);
            break;
    }
}

// What `path` holds (empty when it cannot be read).
inline std::string text_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when `path` still holds what plant() left: the link with its target
// untouched, the FIFO, the empty directory.
inline bool still_planted(Kind kind, const std::string &path, const std::string &target) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
        case Kind::kSymlink:
            return S_ISLNK(st.st_mode) && text_of(target) == kTargetText;
        case Kind::kFifo:
            return S_ISFIFO(st.st_mode);
        case Kind::kDirectory:
            return S_ISDIR(st.st_mode) && std::filesystem::is_empty(path);
    }
    return false;
}

}  // namespace planted
