// Sleeps PERIOD_MS (default 100) at a time, for ever, and does nothing else:
// what a loop that wakes at an agent's period costs this machine before the
// agent does any work in it. agent_bench measures it in the same window as
// the idle agent, so the agent's share can be read against it.
#include <time.h>

#include <cstdlib>

int main(int argc, char **argv) {
    long ms = argc > 1 ? std::atol(argv[1]) : 100;
    if (ms <= 0 || ms > 60000) return 2;
    const timespec period{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) nanosleep(&period, nullptr);
}
