/*
 * Defines the queue's lock and one wait step: check that the queue can still drain, sleep a
 * second, and note before or after.
 */
#include "inbound_queue.h"

#include "clock.h"

pthread_mutex_t mosq_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace inbound_queue {

bool wait_a_step(const RoomWait &wait) {
    if (!wait.may_drain(wait.context)) return false;
    if (wait.when == RoomWait::note_then_sleep) wait.note();
    plat::sleep(1);
    if (wait.when == RoomWait::sleep_then_note) wait.note();
    return true;
}

}  // namespace inbound_queue
