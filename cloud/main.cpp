#include <csignal>

#include "heap_policy.h"
#include "output_forward.h"
#include "startup.h"

int main(int argc, char **argv) {
    // A reader that is gone fails the write; it must not end the agent.
    std::signal(SIGPIPE, SIG_IGN);
    outfwd::forward_standard_output();
    bound_heap_retention();
    return ostrel_main(argc, argv);
}
