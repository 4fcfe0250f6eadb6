// A network loop for libmosquitto tables whose connect is faked: the
// session's network thread then waits in it, a little at a time, as it
// would in the library's select, without a socket.
#pragma once

#include <unistd.h>

struct mosquitto;

inline int idle_loop(struct mosquitto *, int, int) {
    ::usleep(5000);  // real time: the thread must not move a test's virtual clock
    return 0;
}
