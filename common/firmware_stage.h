// The image both agents flash, taken out of everyone's reach before it is.
// /tmp/firmware.img lies in a folder every local user may write: between the
// script's check (rimeload) and /sbin/sysupgrade, a user could replace it or
// write into a file of theirs. So the agent notes what is at the path before
// the script checks it (mark_image), and once the script asks for the flash
// it moves the image (a rename, within its folder's file system) into a new
// folder only the agent's user can write (mkdtemp, mode 0700) and checks it
// there: a regular file owned by the agent's user (root on the AP), writable
// by nobody else, with one link, and the very file that was there before the
// check (same device, inode, size and modification time). Only a file owned
// by root and writable by root alone can be the one checked: nobody else can
// have changed it, and in its new folder nobody else can reach its name.
// The flash names the moved file.
#pragma once

#include <sys/stat.h>

#include <string>

// What was at the image's path: `present` false when nothing was.
struct ImageMark {
    bool present = false;
    struct stat st {};
};

// The image's path: "/tmp/firmware.img"; tests point it elsewhere.
const std::string &firmware_image_path();
void firmware_set_image_path(const std::string &path);

// Notes what is at the image's path now (without following a link).
ImageMark mark_image();

// Moves the image into a new folder of its own and checks it (above): the
// moved file's path, or empty with the reason in *refused. A file that was
// already wrong when marked is left where it is; one found wrong once moved
// (it changed since the check) is deleted and its folder removed.
std::string stage_image(const ImageMark &checked, std::string *refused);

// The flash command of `options` ("-F", "-n -F") for the image at `path`:
// "sleep 1; killall -9 dropbear uhttpd; sleep 1; /sbin/sysupgrade OPTIONS
// PATH >/dev/null 2>&1".
std::string flash_command(const char *options, const std::string &path);
