// The image under check, opened once. Every check reads this one descriptor,
// so a file put at the path while the checks run is not the one checked.
#pragma once

#include <sys/stat.h>

namespace rimeload {

enum class ImageOpen {
    kOpened,      // a regular file, open for reading
    kCannotOpen,  // missing, unreadable, or a path the system refuses
    kNotRegular,  // a FIFO, directory, device or socket: never read, never deleted
};

class ImageFile {
  public:
    // Never blocks: a FIFO or a device at the path is turned away without
    // waiting for a writer or a carrier. A symbolic link to a regular file
    // is followed, as for any image.
    explicit ImageFile(const char *path);
    ~ImageFile();
    ImageFile(const ImageFile &) = delete;
    ImageFile &operator=(const ImageFile &) = delete;

    ImageOpen state() const { return state_; }
    // Valid when state() is kOpened.
    int fd() const { return fd_; }
    // The file as it was right after opening: the checks compare against it.
    const struct stat &at_open() const { return at_open_; }

  private:
    int fd_ = -1;
    ImageOpen state_ = ImageOpen::kCannotOpen;
    struct stat at_open_ = {};
};

// True when the descriptor's size and modification time still equal those
// taken at open: an image rewritten, truncated or grown meanwhile is not
// the image that was checked.
bool unchanged_since_open(const ImageFile &image);

// Removes the image at `path` only while the path names a regular file (or a
// symbolic link to one, which goes as "rm" would take it) and, when
// `checked` is given, the very file that was checked. Anything else is left
// alone; a failure is not reported.
void delete_image(const char *path, const struct stat *checked);

}  // namespace rimeload
