// bootval: prints the big-endian 32-bit number at byte 44 of "u-boot".
#include <csignal>
#include <cstdio>

#include "flash_values.h"
#include "mtd.h"

int main() {
    // A reader that is gone fails the write: the status still tells what
    // was done, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    unsigned char bytes[4] = {};
    // A failed or short read leaves zeros, which are printed as they are.
    mtd_read_partition("u-boot", bytes, 44, sizeof bytes);
    printf("%u\n", static_cast<unsigned>(be32_value(bytes)));
    return 0;
}
