#include "mqtt_link.h"

#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge.h"
#include "clock.h"
#include "debug_log.h"
#include "fenwire.h"
#include "locks.h"
#include "mqtt_queue.h"
#include "mqtt_session.h"
#include "output_forward.h"
#include "publish_refusal.h"
#include "response_queue.h"
#include "retry_jitter.h"

#define LOG(...) FW_LOG("utils", __VA_ARGS__)

char server_ip[SERVER_IP_SIZE] = "";
int server_port = 0;
int server_keeplive = 50;
std::atomic<int> mqtt_connect{0};

namespace {

constexpr uint64_t kTeardownLimitUs = 3000000;

// Ends the process if the guarded teardown does not finish within 3
// seconds (measured on the agent's clock, so virtual time can trigger it).
// Made without exceptions: if its thread cannot start, the teardown goes on
// unguarded.
class TeardownWatchdog {
  public:
    TeardownWatchdog() : start_(plat::monotonic_us()) {
        started_ = pthread_create(&thread_, nullptr, watch, this) == 0;
        if (!started_) LOG("teardown watchdog not started\n");
    }
    ~TeardownWatchdog() {
        done_ = true;
        if (started_) pthread_join(thread_, nullptr);
    }
    TeardownWatchdog(const TeardownWatchdog &) = delete;
    TeardownWatchdog &operator=(const TeardownWatchdog &) = delete;

  private:
    static void *watch(void *arg) {
        auto *self = static_cast<TeardownWatchdog *>(arg);
        while (!self->done_) {
            if (plat::monotonic_us() - self->start_ >= kTeardownLimitUs) clean_timeout(SIGALRM);
            usleep(10000);
        }
        return nullptr;
    }
    const uint64_t start_;  // taken before the teardown begins
    std::atomic<bool> done_{false};
    bool started_ = false;
    pthread_t thread_{};
};

// Set while mqtt_clean closes a session in use (Reset, heartbeat timeout),
// so that the disconnect the close causes is logged; a quiet replacement in
// mqtt_init logs nothing.
std::atomic<bool> own_teardown{false};

// A publish refused for good, in the log (paced, see publish_refusal.h).
void log_refusal(const char *topic, int rc) {
    const std::string line = publish_refusal::line(topic, rc);
    if (!line.empty()) LOG("%s\n", line.c_str());
}

const mqtt_session::Callbacks kCallbacks = {my_connect_callback, my_message_callback,
                                            my_disconnect_callback, nullptr, log_refusal};

// Retained messages ignored in the session in use: the first is logged.
std::atomic<unsigned long> retained_ignored{0};

void ignore_retained() {
    if (retained_ignored.fetch_add(1) == 0) LOG("retained message ignored\n");
}

// The subscription is to one topic, the AP's own: a serial number that
// makes it a wildcard filter (or no topic at all) is refused.
void subscribe_own_topic() {
    if (int rc = mqtt_session::check_topic(server_sub)) {
        LOG("subscribe refused (%s): %s\n", publish_refusal::reason(rc).c_str(),
            publish_refusal::shown_topic(server_sub).c_str());
        return;
    }
    mqtt_session::subscribe(server_sub, 0);
}

// Holds a copy of the payload for the join or configure state when
// AP_STATE routes it there, and says where it routed it. The route is taken
// under mosq_mutex, as the states change AP_STATE when they accept a
// response.
Inbound hold_for_response_state(const void *payload, int len) {
    MutexLock lock(mosq_mutex);
    const Inbound route = inbound_route();
    if (ResponseQueue *q = response_queue(route)) {
        if (MosqNode *node = mosq_node_copy(payload, static_cast<uint32_t>(len)))
            hold_response(*q, node);
        else
            LOG("malloc fail, message of %d bytes dropped\n", len);
    }
    return route;
}

// Whether a message may go on waiting for room in the full queue: only
// while the run state that drains it can still come to it.
bool run_state_may_drain(const void *) {
    return mqtt_session::in_use() && mqtt_connect.load() == 1 && AP_STATE.load() == AP_CONFIGURED;
}

void note_full_queue() {
    LOG("More than 100 messages,wait.\n");
}

// Queues a copy of the payload, waiting in one-second steps while the queue
// is full; drops it once nothing will drain the queue any more.
void queue_payload(const void *payload, int len) {
    const inbound_queue::RoomWait wait{run_state_may_drain, nullptr, note_full_queue,
                                       inbound_queue::RoomWait::note_then_sleep};
    auto copy = [&] { return mosq_node_copy(payload, static_cast<uint32_t>(len)); };
    switch (inbound_queue::offer(mosqhead, copy, wait)) {
        case inbound_queue::Offer::queued:
            break;
        case inbound_queue::Offer::not_drained:
            LOG("queue full and not drained, message of %d bytes dropped\n", len);
            break;
        case inbound_queue::Offer::no_memory:
            LOG("malloc fail, message of %d bytes dropped\n", len);
            break;
    }
}

// Why the last mqtt_init failed (main thread).
std::string init_failure;

// Makes the client and connects: the name lookup, the connection and the
// broker's answer happen on the session's network thread, within its
// limit, so a broker or a name server that does not answer holds the main
// thread no longer than that. False after logging why.
bool connect_client(lua_State *L) {
    if (!mqtt_session::open(server_id, kCallbacks)) {
        LOG("mqtt alloc failed\n");
        init_failure = "client not made";
        return false;
    }
    char bind[BIND_IP_SIZE] = {};
    int bind_len = 0;
    callLuaFunction_GStr(L, "getIp", bind, sizeof bind - 1, &bind_len);
    LOG("mqtt bind ip = %s\n", bind);
    if (int rc = mqtt_session::connect(server_ip, server_port, server_keeplive, bind)) {
        LOG("mqtt bind failed\n");
        init_failure = mqtt_session::failure_reason(rc);
        mqtt_session::close(false);
        return false;
    }
    return true;
}

// Stops the network thread of a session that is ended or never connected,
// and frees its client, quietly.
void release_quietly() {
    TeardownWatchdog dog;
    mqtt_session::close(false);
}

}  // namespace

void getMQTTInfo(lua_State *L) {
    LOG("get ac addr\n");
    callLuaStrVal(L, "AC_ADDR", server_ip, sizeof server_ip);
    callLuaIntVal(L, "AC_PORT", &server_port);
    LOG("ac ip = %s, port = %d\n", server_ip, server_port);
}

int mqtt_init(lua_State *L) {
    // A session left from an earlier cycle (a script may lead back to Join
    // without a Reset, or the network thread ended it) goes first.
    release_quietly();
    mqtt_connect = 0;
    retained_ignored = 0;
    if (!connect_client(L)) return 0;
    LOG("init mqtt ok\n");
    MosqListClean(mosqhead);
    LOG("clean mosq list ok\n");
    mqtt_session::start();
    LOG("start mqtt ok\n");
    return 1;
}

std::string mqtt_init_failure() {
    return init_failure;
}

unsigned long mqtt_retained_ignored() {
    return retained_ignored.load();
}

void mqtt_clean() {
    // Only a connected session in use is torn down with the log's lines;
    // one the network thread ended is finished here.
    if (!mqtt_session::in_use()) {
        release_quietly();
        return;
    }
    if (mqtt_connect.exchange(0) == 0) return;  // still connecting, or torn down already
    LOG("mqtt clean\n");
    LOG("mqtt close connect\n");
    {
        TeardownWatchdog dog;
        mqtt_session::unsubscribe(server_sub);
        own_teardown = true;
        mqtt_session::close(false);
        own_teardown = false;
    }
    LOG("mqtt clean ok\n");
}

void clean_timeout(int) {
    LOG("clean mqtt failed\n");
    LOG("!!! Restart Mqtt !!!\n");
    debug_log_flush(1000);
    // The station thread's diagnostics go to stdout.
    outfwd::flush_standard_output(1000);
    std::fflush(nullptr);
    _exit(0);
}

int mqtt_send_msg(const unsigned char *payload, int len) {
    if (!payload) return 1;
    return mqtt_transport().publish(server_pub, payload, len, 1, true, nullptr);
}

bool mqtt_send_msg_confirmed(const unsigned char *payload, int len, uint64_t limit_us) {
    if (!payload) return false;
    int mid = 0;
    if (mqtt_transport().publish(server_pub, payload, len, 1, true, &mid) != 0) return false;
    return mqtt_transport().wait_published(mid, limit_us);
}

void my_connect_callback(struct mosquitto *m, void *, int) {
    if (!mqtt_session::is_current(m)) return;  // a client being given up
    LOG("mqtt connect ok\n");
    subscribe_own_topic();
    mqtt_connect = 1;
    if (unsigned long lost = mqtt_session::take_dropped())
        LOG("link back, %lu outbound messages dropped meanwhile\n", lost);
}

// A retained message is the broker's memory of a message sent before this
// subscription: a stale answer or request, in every state.
void my_message_callback(struct mosquitto *m, void *, const struct mosquitto_message *msg) {
    if (!msg || !mqtt_session::is_current(m)) return;
    if (msg->retain)
        ignore_retained();
    else
        mqtt_deliver(msg->payload, msg->payloadlen);
}

// The broker went (or the session was asked to end): the network thread
// ends the session and disconnects so that its loop stops; the main thread
// stops the thread and frees the client at its next mqtt_clean or mqtt_init.
void my_disconnect_callback(struct mosquitto *m, void *, int rc) {
    if (!mqtt_session::is_current(m)) {
        // The agent's own teardown (Reset, heartbeat timeout) closing it:
        // the only client left while mqtt_clean runs.
        if (own_teardown.load()) LOG("mqtt disconnect ok\n");
        return;
    }
    LOG("mqtt disconnect ok\n");
    if (mqtt_connect.exchange(0) == 0) return;
    LOG("mqtt clean\n");
    LOG("mqtt close connect\n");
    {
        TeardownWatchdog dog;
        mqtt_session::unsubscribe(server_sub);
        mqtt_session::disconnect();
        mqtt_session::end();
    }
    LOG("mqtt clean ok\n");
    // A lost link (not one the agent closed): the reset that reconnects
    // waits for this thread, so each AP of a fleet comes back at its own
    // moment.
    if (rc != 0) retry_jitter::pause_after_lost_link();
}

void mqtt_deliver(const void *payload, int len) {
    if (!payload || len <= 0) return;
    if (len > mqtt_session::kMaxInboundPayload) {
        LOG("message of %d bytes dropped, more than %d\n", len, mqtt_session::kMaxInboundPayload);
        return;
    }
    if (hold_for_response_state(payload, len) == Inbound::run) queue_payload(payload, len);
}
