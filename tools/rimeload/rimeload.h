// The rimeload run: checks an image, reports on standard output and deletes
// an image that fails.
#pragma once

#include "options.h"

namespace rimeload {

// Runs the checks in order, stopping at the first failure; prints "OK" or
// that check's error line. Returns the process exit status: 0, or the
// failing check's result taken modulo 256 (252, 255, 253). Something at the
// path that is not a regular file (a FIFO, a directory, a device) fails the
// first check without being read or deleted, and says so on standard error.
int run_rimeload(const Options &opt);

}  // namespace rimeload
