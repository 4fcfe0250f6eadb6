#include <csignal>

#include "command.h"

int main(int argc, char *argv[]) {
    // A reader that is gone fails the write: the status still tells what
    // was done, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    return ciphrex_command(argc, argv);
}
