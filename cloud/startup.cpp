/*
 * Prepares the process before the state loop. It raises the core-file limit, then allocates the
 * zeroed send buffer, creates the script state and the inbound queue, and loads the script. Only
 * then does it start the station thread, pass the reboot argument and read ApMode, since the last
 * two go through the loaded script. ostrel_main makes stdout line-buffered and, once start-up
 * succeeds, hands control to the state loop.
 */
#include "startup.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <lua.h>
}

#include "bridge.h"
#include "lua_state.h"
#include "msg_queue.h"
#include "ostrel.h"
#include "states.h"
#include "station_monitor.h"

namespace {

void raise_core_limit() {
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
}

void print_load_error(const char *message) {
    std::printf("error %s\n", message);
}

}  // namespace

int ostrel_start(int argc, char **argv, const char *script_path) {
    raise_core_limit();
    // The buffer is allocated only when none exists, so a second start keeps the old one; calloc
    // zero-fills it, which keeps it zero-terminated.
    if (!send_buffer) send_buffer = static_cast<char *>(std::calloc(SEND_BUFFER_SIZE, 1));
    if (!send_buffer) {
        std::puts("malloc fail");
        return -1;
    }
    L = luacall::new_bounded_state();
    if (!L) {
        std::puts("malloc fail");
        return -1;
    }
    if (!mosqhead && initMosqList(&mosqhead) != 0) return -1;
    {
        // No other thread runs yet; the lock is taken for the bridge's rule.
        ScriptLock lock(lua_mutex);
        if (!luacall::load_script(L, script_path, print_load_error)) return -1;
        guard_script_state(L);
    }
    if (pthread_mutex_init(&mosq_mutex, nullptr) != 0) {
        std::puts("init metux error");
        return -1;
    }
    nl_loop_start();
    if (argc > 1) {
        isReboot = std::atoi(argv[1]);
        std::printf("isreboot = %d\n", isReboot);
        // The script gets the same reboot value, so it can see whether this start follows a
        // reboot.
        Set_luaVar_number(L, "isReboot", isReboot);
    }
    // ApMode is read once, here; the join state later uses it to skip joining and configuring.
    callback_luaVar_number(L, "ApMode", &ApMode);
    return 0;
}

int ostrel_main(int argc, char **argv) {
    // No log file: every line must reach a pipe as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (ostrel_start(argc, argv) != 0) return -1;
    ostrel_state_loop();
}
