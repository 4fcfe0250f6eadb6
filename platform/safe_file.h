// Files the programs keep in folders other users may write (/tmp, /var/log,
// /var/run). A local user can plant a symbolic link, a FIFO, a directory, a
// device or a hard link at such a path before the program gets there; these
// opens never write through a link, never block on a FIFO, and take only a
// regular file with one link that the process's own user owns. A file they
// create gets the fixed mode given; one found with other permission bits is
// set to it. The reason of a refusal is short text for a log line ("a
// symbolic link", "a FIFO", "owned by uid 65534", or the errno text).
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

// Modes of the files the programs keep: read by other programs, written by
// the owner only.
constexpr mode_t kSharedFileMode = 0644;

enum class WriteHow {
    kAppend,    // write-only, every write at the end
    kUpdate,    // read and write, content kept
    kTruncate,  // read and write, emptied once the checks have passed
};

// Opens `path` for writing, creating it with `mode` when missing: the
// descriptor (close-on-exec, blocking), or -1 with the reason in *refused
// and errno set (ELOOP a link, EISDIR a directory, ENXIO a FIFO without a
// reader, EPERM anything else the checks refuse; ENOENT a missing folder).
int open_for_write(const std::string &path, WriteHow how, mode_t mode, std::string *refused);

// Opens `path` for reading without following a link at it and without
// waiting on a FIFO: the descriptor of a regular file (close-on-exec), or
// -1 with the reason in *refused and errno set as open_for_write does (a
// missing file: ENOENT).
int open_for_read(const std::string &path, std::string *refused);

// Writes `content` into a new file beside `path` (same folder, created
// exclusively with `mode`) and renames it over `path`: readers see the old
// or the new content whole, and a link planted at `path` is replaced, never
// followed. Refused (false, the reason in *refused) when `path` holds
// anything a plain write could not replace: not a regular file, another
// owner, more than one link.
bool replace_file(const std::string &path, const std::string &content, mode_t mode,
                  std::string *refused);

// The checks of open_for_write on a descriptor already open: true when it
// is a regular file with one link owned by the process's effective user.
bool is_own_plain_file(int fd, std::string *refused);

}  // namespace plat
