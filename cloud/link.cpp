#include "link.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bridge.h"
#include "clock.h"
#include "link_backoff.h"
#include "mqtt_session.h"
#include "msg_queue.h"
#include "ostrel.h"
#include "publish_refusal.h"

std::atomic<int> mqtt_connect{0};

namespace {

constexpr int kConnectAttempts = 3;
constexpr int kMinKeepalive = 5;      // the library's own minimum
constexpr int kMaxKeepalive = 65535;  // the protocol's largest

// Where the broker's certificate is looked up when the script names no CA.
constexpr const char *kSystemCaPath = "/etc/ssl/certs";

const char *topic_of(const char *name) {
    if (!name) return nullptr;
    if (std::strcmp(name, "config") == 0) return server_config.c_str();
    if (std::strcmp(name, "event") == 0) return server_event.c_str();
    if (std::strcmp(name, "logger") == 0) return server_logger.c_str();
    return nullptr;
}

// Whether a message may go on waiting for room in the full queue: not once
// the session `m` belonged to is ended or the link is down (nobody would
// drain for it).
bool link_may_drain(const void *m) {
    return mqtt_session::is_current(static_cast<const struct mosquitto *>(m)) &&
           mqtt_connect.load() != 0;
}

void note_full_queue() {
    std::puts("more than 100 messages,wait.");
}

// Queues the payload text, holding the network thread back while the queue
// is full; the message is dropped once the wait gives up.
void queue_payload(const struct mosquitto *m, const void *payload, int len) {
    const inbound_queue::RoomWait wait{link_may_drain, m, note_full_queue,
                                       inbound_queue::RoomWait::sleep_then_note};
    auto copy = [&] { return mosq_node_copy(payload, static_cast<std::size_t>(len)); };
    switch (inbound_queue::offer(mosqhead, copy, wait)) {
        case inbound_queue::Offer::queued:
            break;
        case inbound_queue::Offer::not_drained:
            std::printf("queue full and link gone, message of %d bytes dropped\n", len);
            break;
        case inbound_queue::Offer::no_memory:
            std::printf("malloc fail, message of %d bytes dropped\n", len);
            break;
    }
}

// A publish refused for good, printed (paced, see publish_refusal.h).
void print_refusal(const char *topic, int rc) {
    const std::string line = publish_refusal::line(topic, rc);
    if (!line.empty()) std::puts(line.c_str());
}

// Retained messages ignored in the session in use: the first is printed.
std::atomic<unsigned long> retained_ignored{0};

// Only the network thread calls it; the line goes out before the count, so
// whoever sees the count finds the line.
void ignore_retained() {
    if (retained_ignored.load() == 0) std::puts("retained message ignored");
    retained_ignored.fetch_add(1);
}

// AP_STATE is never lowered: the run state may have set 2 meanwhile.
void advance_ap_state(int from, int to) {
    AP_STATE.compare_exchange_strong(from, to);
}

}  // namespace

void compose_client_id(const char *sn, char *out, std::size_t size) {
    std::snprintf(out, size, "tavrin_%.*s", static_cast<int>(SN_MAX), sn ? sn : "");
}

namespace {

// Makes the session a TLS one. A session that cannot be one is refused:
// never connected in plain.
bool start_tls() {
    mqtt_session::TlsSettings tls;
    tls.cafile = server_cafile;
    if (tls.cafile.empty()) tls.capath = kSystemCaPath;
    tls.certfile = server_certfile;
    tls.keyfile = server_keyfile;
    int rc = mqtt_session::tls(tls);
    if (rc == MOSQ_ERR_SUCCESS) return true;
    if (rc == MOSQ_ERR_NOT_SUPPORTED)
        std::puts("tls not supported by this build, session refused");
    else
        std::printf("tls connect failed: cannot use the CA, certificate or key file: %s\n",
                    mqtt_session::failure_reason(rc).c_str());
    return false;
}

// When mqtt_drop_link dropped the link, and no redial has brought it back.
bool dropped = false;
uint64_t dropped_at_us = 0;

// Join states in a row whose connects all failed: each waits longer before
// its first try (an AP whose clock is still at 1970 fails every TLS check
// until NTP answers; a broker away for hours).
LinkBackoff init_backoff;
bool init_failed = false;

// The reason of the last failed connect that was printed: a failure is
// printed once per kind in a row, not once per try.
std::mutex failure_mu;
std::string last_failure;

void report_connect_failure(const char *reason) {
    std::lock_guard<std::mutex> lock(failure_mu);
    if (last_failure == reason) return;
    last_failure = reason;
    std::printf("%sconnect failed: %s\n", server_tls ? "tls " : "", reason);
}

// An accepted connect (network thread): the next failure is printed
// whatever it is. The join states' wait is mqtt_init's own (main thread).
void forget_printed_failure() {
    std::lock_guard<std::mutex> lock(failure_mu);
    last_failure.clear();
}

// The library refuses a keep-alive below its minimum, and every attempt
// would fail without a word. 0 (none) it takes, but its network loop then
// polls without a pause (libmosquitto 2.0: the next ping is always due), so
// "none" is its longest keep-alive instead.
int usable_keepalive() {
    int keepalive = server_keeplive;
    if (keepalive == 0) {
        std::printf("server_keeplive 0 is given as %d, the longest there is\n", kMaxKeepalive);
        return kMaxKeepalive;
    }
    if (keepalive < kMinKeepalive) {
        std::printf("server_keeplive %d is below %d, %d is used\n", keepalive, kMinKeepalive,
                    kMinKeepalive);
        return kMinKeepalive;
    }
    return keepalive;
}
}  // namespace

void forget_connect_failures() {
    forget_printed_failure();
    init_failed = false;
    init_backoff.reset();
}

int mqtt_init() {
    dropped = false;
    char sn[SN_MAX + 1] = "";
    callback_luaVar_string(L, "SN", sn, sizeof sn);
    char id[CLIENT_ID_SIZE];
    compose_client_id(sn, id, sizeof id);
    mqtt_connect = 0;
    retained_ignored = 0;
    mqtt_session::Callbacks callbacks{my_connect_callback, my_message_callback,
                                      my_disconnect_callback};
    callbacks.on_connect_failed = report_connect_failure;
    callbacks.on_publish_refused = print_refusal;
    mqtt_session::Options options;
    options.keep_link = true;  // every lost link comes back by the session's own retries
    // open releases any earlier session first, its network thread included.
    if (!mqtt_session::open(id, callbacks, options)) {
        std::puts("mqtt client not created");
        return 0;
    }
    if (server_tls && !start_tls()) return 0;
    const int keepalive = usable_keepalive();
    plat::sleep(static_cast<unsigned>(server_delay > 0 ? server_delay : 0));
    if (init_failed) plat::usleep(static_cast<unsigned long>(init_backoff.after_failure_us()));
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        int rc = mqtt_session::connect(server_ip.c_str(), server_port, keepalive, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            init_failed = false;
            init_backoff.reset();
            mqtt_session::start();
            return 1;
        }
        report_connect_failure(mqtt_session::failure_reason(rc).c_str());
        if (attempt < kConnectAttempts) plat::sleep(1);
    }
    init_failed = true;
    return 0;
}

void mqtt_clean() {
    mqtt_session::unsubscribe(server_sub.c_str());
    mqtt_session::disconnect();
    // Not forced: a cancelled network thread could die holding the script
    // lock or inside the interpreter. Ended first, so a callback waiting on
    // a full queue gives up and lets the thread finish.
    mqtt_session::end();
    mqtt_session::close(false);
}

void mqtt_drop_link() {
    mqtt_transport().disconnect();
    dropped = true;
    dropped_at_us = plat::monotonic_us();
}

void mqtt_redial_after_drop() {
    if (!dropped || mqtt_connect.load() != 0) return;
    if (plat::monotonic_us() - dropped_at_us < kRedialAfterDropUs) return;
    dropped_at_us = plat::monotonic_us();  // the next try, if this fails, waits as long
    if (mqtt_transport().reconnect() == 0) dropped = false;
}

int mqtt_send_msg(const char *msg, const char *topic_name, const char *topic, int len) {
    if (!msg) return 1;
    std::printf("ap send : %.*s\n", len, msg);
    const char *to = topic ? topic : topic_of(topic_name);
    if (!to) return 1;
    return mqtt_transport().publish(to, msg, len, 1, true, nullptr);
}

void my_connect_callback(struct mosquitto *m, void *, int) {
    if (!mqtt_session::is_current(m)) return;
    std::puts("connect");
    forget_printed_failure();
    std::string sub;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        sub = server_sub;
    }
    // A filter the library refuses: no request will ever come.
    const int rc = mqtt_session::subscribe(sub.c_str(), 0);
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8)
        std::printf("subscribe refused (%s): %s\n", publish_refusal::reason(rc).c_str(),
                    publish_refusal::shown_topic(sub.c_str()).c_str());
    mqtt_connect = 1;
    if (unsigned long lost = mqtt_session::take_dropped())
        std::printf("link back, %lu outbound messages dropped meanwhile\n", lost);
}

void my_disconnect_callback(struct mosquitto *m, void *, int) {
    if (!mqtt_session::is_current(m)) return;
    std::puts("disconnect");
    mqtt_connect = 0;
}

void my_message_callback(struct mosquitto *m, void *, const struct mosquitto_message *msg) {
    if (!msg || !msg->payload || msg->payloadlen <= 0) return;
    if (!mqtt_session::is_current(m)) return;
    // The broker's memory of a message sent before this subscription: a
    // stale answer or request, in every state.
    if (msg->retain) {
        ignore_retained();
        return;
    }
    // Dropped before any copy: see mqtt_session::kMaxInboundPayload.
    if (msg->payloadlen > mqtt_session::kMaxInboundPayload) {
        std::printf("message of %d bytes dropped, more than %d\n", msg->payloadlen,
                    mqtt_session::kMaxInboundPayload);
        return;
    }
    mqtt_deliver(m, msg->payload, msg->payloadlen);
}

unsigned long mqtt_retained_ignored() {
    return retained_ignored.load();
}

void mqtt_deliver(const struct mosquitto *m, const void *payload, int len) {
    const char *bytes = static_cast<const char *>(payload);
    switch (AP_STATE.load()) {
        case AP_NOT_JOINED:
            callback_luafunction_insert_string(L, "APParseJoinResponseMessage", bytes,
                                               static_cast<std::size_t>(len));
            advance_ap_state(AP_NOT_JOINED, AP_JOINED);
            break;
        case AP_JOINED:
            callback_luafunction_insert_string(L, "APParseConfigureResponseMessage", bytes,
                                               static_cast<std::size_t>(len));
            advance_ap_state(AP_JOINED, AP_CONFIGURED);
            break;
        case AP_CONFIGURED:
            queue_payload(m, payload, len);
            break;
        default:
            break;
    }
}
