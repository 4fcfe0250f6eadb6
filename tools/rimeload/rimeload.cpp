/*
 * Opens the image once, runs the three checks against it and prints the outcome line. On failure,
 * a path that is not a regular file is only reported, and anything else is deleted, with the stat
 * taken at open passed along so that a file put at the path since then is kept.
 */
#include "rimeload.h"

#include <cstdio>

#include "checks.h"
#include "image_file.h"

namespace rimeload {
namespace {

struct Outcome {
    int result;
    const char *line;
};

// Later checks are not run once one fails.
Outcome run_checks(const Options &opt, const ImageFile &image) {
    if (int r = check_hw_version(image, opt.hw_version)) return {r, "error Damaged file!"};
    if (int r = check_model(image, opt.model))
        return {r, "error model The software model is wrong!"};
    if (int r = check_crc(image)) return {r, "error CRC check failed!"};
    return {0, "OK"};
}

}  // namespace

int run_rimeload(const Options &opt) {
    const char *path = opt.image_path.c_str();
    ImageFile image(path);
    Outcome outcome = run_checks(opt, image);
    std::puts(outcome.line);
    if (outcome.result == 0) return 0;
    if (image.state() == ImageOpen::kNotRegular)
        std::fprintf(stderr, "rimeload: %s is not a regular file, left in place\n", path);
    else
        delete_image(path, image.state() == ImageOpen::kOpened ? &image.at_open() : nullptr);
    // Keeps the low byte, the part an exit status carries; a negative result such as -1 becomes
    // 255.
    return outcome.result & 0xFF;
}

}  // namespace rimeload
