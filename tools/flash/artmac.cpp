// artmac: prints the MAC address stored at bytes 6..11 of the "art" partition.
#include <csignal>

#include "flash_values.h"
#include "mtd.h"

int main(int argc, char **) {
    // A reader that is gone fails the write: the status still tells what
    // was done, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1) return 0;
    unsigned char mac[6] = {};
    // A failed or short read leaves zeros, which are printed as they are.
    mtd_read_partition("art", mac, 6, sizeof mac);
    print_mac(stdout, mac);
    return 0;
}
