#include "mqtt_session.h"

#include <mosquitto.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "link_backoff.h"
#include "link_failure.h"
#include "mqtt_lib.h"
#include "outbox.h"

namespace mqtt_session {
namespace {

// One client and the network thread that drives it. The thread holds a
// reference, so a thread left to finish on its own (see close) keeps what
// it uses.
struct Link {
    struct mosquitto *m = nullptr;
    std::string id;
    Callbacks cb;
    Options options;
    TlsSettings tls;
    bool with_tls = false;
    // The last attempt failed: the next one starts from a client made
    // afresh (network thread only). The library keeps a failed TLS
    // handshake's state in the client, and its next asynchronous handshake
    // can then wait for ever.
    bool stale = false;

    std::mutex mu;  // guards the fields up to `cv`
    bool stop = false;
    bool released = false;         // start(): the agent hears of accepted connects
    bool user_disconnect = false;  // disconnect(): no connect until reconnect()
    bool done = false;             // the thread has finished
    bool abandoned = false;        // close gave up waiting: the thread frees the client
    unsigned long asked = 0;       // connects asked for (connect, reconnect)
    unsigned long answered = 0;    // of those, the ones an attempt has answered
    int outcome = MOSQ_ERR_SUCCESS;
    std::string host, bind;
    int port = 0, keepalive = 0;
    std::condition_variable cv;

    std::atomic<int> connack{-1};  // the broker's answer to the running attempt
    // The TLS certificate check's failure in the running attempt (X509_V_*).
    std::atomic<long> verify_error{0};
    void *tls_ctx = nullptr;  // ours, handed to the library; freed with the Link
    ~Link() { link_failure::free_tls_context(tls_ctx); }
    // The agent has heard of an accepted connect and not yet of its end.
    std::atomic<bool> agent_up{false};
    bool thread_started = false;   // main thread only
    pthread_t thread{};

    // The last failed attempt, for failure_reason (thread writes, main reads
    // after the outcome is answered).
    std::mutex reason_mu;
    std::string reason;
    // The library's error reports since the attempt began; bounded.
    std::mutex errors_mu;
    std::string errors;
};

constexpr std::size_t kErrorsKept = 512;
// A connect attempt's steps, so it notices its limit and a stop in time.
constexpr int kAttemptStepMs = 100;

// Guards `client`, `current`, `in_use_flag`, `link_up` and `outbox` against a
// close on the main thread while the network thread or a publisher uses them.
std::mutex mu;
struct mosquitto *client = nullptr;
std::shared_ptr<Link> current;
bool in_use_flag = false;
// The agent has heard of an accepted connect and the link has not gone since.
bool link_up = false;
Outbox outbox;

// Library init and cleanup are counted by the library without a lock; a
// thread left to finish on its own cleans up beside a new session.
std::mutex lib_mu;

// The ids of the last messages the library reported sent, newest last.
constexpr int kPublishedKept = 16;
int published[kPublishedKept];
int published_count = 0;  // how many of `published` are filled
std::mutex published_mu;

Link *link_of(struct mosquitto *m) {
    return m ? static_cast<Link *>(mosquitto_userdata(m)) : nullptr;
}

// Publishes refused for good and not yet reported to the agent (guarded by
// `mu`; reported outside it), with the start of each topic.
constexpr std::size_t kRefusedTopicKept = 256;
struct Refusal {
    std::string topic;
    int rc;
};
std::vector<Refusal> refusals;
unsigned long refused_total = 0;

// Counts a refused message, and keeps it for report_refusals. Called
// holding `mu`.
void note_refusal(const char *topic, int rc) {
    ++refused_total;
    if (refusals.size() >= kMaxPendingMessages) return;
    std::string kept = topic ? std::string(topic, strnlen(topic, kRefusedTopicKept)) : "";
    refusals.push_back({std::move(kept), rc});
}

// Tells the agent of the refusals noted meanwhile. Not holding `mu`: its
// callback writes a line.
void report_refusals() {
    std::vector<Refusal> out;
    void (*report)(const char *, int) = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (refusals.empty()) return;
        out.swap(refusals);
        if (current) report = current->cb.on_publish_refused;
    }
    if (!report) return;
    for (const Refusal &r : out) report(r.topic.c_str(), r.rc);
}

enum class Handed { taken, no_link, refused };

// Hands one message to the library. Only a missing link leaves it for later;
// any other failure will not change on a later try. The library queues a
// QoS 1 or 2 message before it finds its socket gone (MOSQ_ERR_NO_CONN with
// a message id) and sends it after the next connect: that one is taken.
// Called holding `mu`; `*rc` gets the library's result.
Handed hand_locked(const char *topic, const void *payload, int len, int qos, bool retain,
                   int *mid, int *rc) {
    *mid = 0;
    *rc = mqtt_lib().publish(client, mid, topic, len, payload, qos, retain);
    if (*rc == MOSQ_ERR_SUCCESS) return Handed::taken;
    if (*rc == MOSQ_ERR_NO_CONN) return qos > 0 && *mid != 0 ? Handed::taken : Handed::no_link;
    return Handed::refused;
}

// Hands the held messages, oldest first, while the link is up and the
// library has room; a refused one is dropped and the next one tried. Called
// holding `mu`.
void hand_held_locked() {
    if (!in_use_flag || !link_up) return;
    while (const OutMessage *msg = outbox.next_to_hand()) {
        int mid = 0, rc = 0;
        const std::size_t bytes = msg->payload.size();
        switch (hand_locked(msg->topic.c_str(), msg->payload.data(), static_cast<int>(bytes),
                            msg->qos, msg->retain, &mid, &rc)) {
            case Handed::taken:
                outbox.handed(mid, bytes);
                outbox.pop_held();
                if (rc == MOSQ_ERR_NO_CONN) return;  // the rest wait for the link
                break;
            case Handed::no_link:
                return;  // kept for the next chance
            case Handed::refused:
                note_refusal(msg->topic.c_str(), rc);
                outbox.pop_held();
                break;
        }
    }
}

void on_publish(struct mosquitto *m, void *, int mid) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!in_use_flag || m != client) return;
        outbox.acknowledged(mid);
        hand_held_locked();
    }
    report_refusals();
    std::lock_guard<std::mutex> lock(published_mu);
    published[published_count % kPublishedKept] = mid;
    ++published_count;
}

bool was_published(int mid) {
    std::lock_guard<std::mutex> lock(published_mu);
    int n = published_count < kPublishedKept ? published_count : kPublishedKept;
    for (int i = 0; i < n; ++i)
        if (published[i] == mid) return true;
    return false;
}

void forget_published() {
    std::lock_guard<std::mutex> lock(published_mu);
    published_count = 0;
}

// The broker's CONNACK only records the answer: the network thread tells
// the agent once the attempt is over (see forward_connect).
void on_connect(struct mosquitto *m, void *obj, int rc) {
    if (auto *link = static_cast<Link *>(obj)) link->connack = rc;
    (void)m;
}

// The agent hears of the end of a link it heard was up, once: from the
// library's callback, or from the network thread when the library ended the
// loop without one.
void lose_link(Link &link, int rc) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (link.m == client) link_up = false;
    }
    if (link.agent_up.exchange(false) && link.cb.on_disconnect)
        link.cb.on_disconnect(link.m, nullptr, rc);
}

void on_disconnect(struct mosquitto *, void *obj, int rc) {
    if (auto *link = static_cast<Link *>(obj)) lose_link(*link, rc);
}

void on_message(struct mosquitto *m, void *obj, const struct mosquitto_message *msg) {
    auto *link = static_cast<Link *>(obj);
    if (link && link->cb.on_message) link->cb.on_message(m, nullptr, msg);
}

void on_log(struct mosquitto *, void *obj, int level, const char *text) {
    auto *link = static_cast<Link *>(obj);
    if (!link || !(level & MOSQ_LOG_ERR) || !text) return;
    std::lock_guard<std::mutex> lock(link->errors_mu);
    if (link->errors.size() >= kErrorsKept) return;
    if (!link->errors.empty()) link->errors += "; ";
    link->errors.append(text, 0, kErrorsKept - link->errors.size());
}

void forget_errors(Link &link) {
    std::lock_guard<std::mutex> lock(link.errors_mu);
    link.errors.clear();
}

std::string library_errors(Link &link) {
    std::lock_guard<std::mutex> lock(link.errors_mu);
    return link.errors;
}

const char *or_null(const std::string &s) {
    return s.empty() ? nullptr : s.c_str();
}

int apply_tls(Link &link) {
    const MqttLib &lib = mqtt_lib();
    const TlsSettings &t = link.tls;
    if (!link.tls_ctx && link_failure::prime_library_tls(or_null(t.cafile), or_null(t.capath)))
        link.tls_ctx = link_failure::verifying_tls_context(&link.verify_error);
    if (link.tls_ctx) mosquitto_void_option(link.m, MOSQ_OPT_SSL_CTX, link.tls_ctx);
    int rc = lib.tls_set(link.m, or_null(t.cafile), or_null(t.capath), or_null(t.certfile),
                         or_null(t.keyfile), nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = lib.tls_insecure_set(link.m, false);  // the name is checked
    return rc;
}

// Registers the session's callbacks on the link's client.
void configure_client(Link &link) {
    struct mosquitto *m = link.m;
    mosquitto_user_data_set(m, &link);
    mosquitto_threaded_set(m, true);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_message_callback_set(m, on_message);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    mosquitto_publish_callback_set(m, on_publish);
}

// The same client, made afresh: what the library held (in-flight messages,
// a failed handshake) is gone. The remaking under `mu`, since the main
// thread may publish, unsubscribe or disconnect meanwhile; the callbacks
// outside it, as the library takes its callback lock for them and holds
// that lock while it calls back into the session.
void renew_client(Link &link) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (mosquitto_reinitialise(link.m, link.id.c_str(), true, &link) != MOSQ_ERR_SUCCESS)
            return;
        if (link.m == client) outbox.forget_in_flight();
    }
    configure_client(link);
    if (link.with_tls) apply_tls(link);
}

std::shared_ptr<Link> current_link() {
    std::lock_guard<std::mutex> lock(mu);
    return in_use_flag ? current : nullptr;
}

// Waits on the link's clock-independent condition for `us`, or until stop.
// False when stopped.
bool wait_unless_stopped(Link &link, uint64_t us) {
    std::unique_lock<std::mutex> lock(link.mu);
    link.cv.wait_for(lock, std::chrono::microseconds(us), [&] { return link.stop; });
    return !link.stop;
}

// The failed attempt in words, kept for failure_reason.
void note_failure(Link &link, int rc, int err) {
    link_failure::Facts f;
    f.rc = rc;
    f.err = err;
    int ack = link.connack.load();
    f.connack = ack > 0 ? ack : -1;
    f.verify = link.verify_error.load();
    if (f.verify != 0) f.verify_text = link_failure::verify_text(f.verify);
    f.limit_s = kConnectLimitS;
    f.library = library_errors(link);
    std::lock_guard<std::mutex> lock(link.reason_mu);
    link.reason = link_failure::describe(f);
}

std::string last_reason(Link &link) {
    std::lock_guard<std::mutex> lock(link.reason_mu);
    return link.reason;
}

// The agent hears of the accepted connect: its callback subscribes (and
// says what was dropped) before anything is published, held or new: an
// answer to a request must not come before the subscription that takes it.
void forward_connect(Link &link) {
    {
        std::lock_guard<std::mutex> lock(mu);
        if (link.m != client || !in_use_flag) return;
    }
    link.agent_up = true;
    if (link.cb.on_connect) link.cb.on_connect(link.m, nullptr, 0);
    {
        std::lock_guard<std::mutex> lock(mu);
        if (link.m != client || !in_use_flag) return;
        link_up = true;
        hand_held_locked();
    }
    report_refusals();
}

// Drives the connected client until the link ends or the session stops.
void run_link(Link &link) {
    const MqttLib &lib = mqtt_lib();
    // The library's select wakes for its keep-alive and for every publish
    // and disconnect (its socket pair); a stop comes with a disconnect.
    const int timeout_ms = link.keepalive > 0 ? link.keepalive * 1000 : 1000;
    int rc = MOSQ_ERR_SUCCESS;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(link.mu);
            if (link.stop) break;
        }
        rc = lib.loop(link.m, timeout_ms, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
    }
    lose_link(link, rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_SUCCESS : rc);
}

// After an attempt or a link has ended: whether the thread connects again
// by itself (else it waits to be asked).
bool keeps_link(Link &link) {
    std::lock_guard<std::mutex> lock(link.mu);
    return !link.stop && !link.user_disconnect && link.options.keep_link && link.released;
}

// One attempt with the parameters last asked for; answers the caller.
int attempt(Link &link) {
    std::string host, bind;
    int port, keepalive;
    unsigned long asked;
    {
        std::lock_guard<std::mutex> lock(link.mu);
        asked = link.asked;
        host = link.host;
        bind = link.bind;
        port = link.port;
        keepalive = link.keepalive;
    }
    if (link.stale) renew_client(link);
    forget_errors(link);
    // The library's reports are wanted for a failed attempt only: with a
    // log callback it formats a line for every packet.
    mosquitto_log_callback_set(link.m, on_log);
    int rc = mqtt_lib().connect_bind(link.m, host.c_str(), port, keepalive, or_null(bind));
    mosquitto_log_callback_set(link.m, nullptr);
    link.stale = rc != MOSQ_ERR_SUCCESS;
    std::lock_guard<std::mutex> lock(link.mu);
    link.outcome = rc;
    link.answered = asked;  // a request made meanwhile gets an attempt of its own
    link.cv.notify_all();
    return rc;
}

void tell_failure(Link &link) {
    if (link.cb.on_connect_failed) link.cb.on_connect_failed(last_reason(link).c_str());
}

void finish(Link &link) {
    bool free_here;
    {
        std::lock_guard<std::mutex> lock(link.mu);
        link.done = true;
        free_here = link.abandoned;
        link.cv.notify_all();
    }
    if (!free_here) return;
    mqtt_lib().destroy(link.m);
    std::lock_guard<std::mutex> lock(lib_mu);
    mqtt_lib().lib_cleanup();
}

void *thread_main(void *arg) {
    std::shared_ptr<Link> hold(*static_cast<std::shared_ptr<Link> *>(arg));
    delete static_cast<std::shared_ptr<Link> *>(arg);
    Link &link = *hold;
    LinkBackoff backoff;
    bool retry = false;  // the thread's own next attempt, without a request
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(link.mu);
            link.cv.wait(lock, [&] { return link.stop || retry || link.asked > link.answered; });
            if (link.stop) break;
        }
        retry = false;
        if (attempt(link) != MOSQ_ERR_SUCCESS) {
            if (!keeps_link(link)) continue;
            tell_failure(link);
            if (!wait_unless_stopped(link, backoff.after_failure_us())) break;
            retry = true;
            continue;
        }
        backoff.reset();
        {
            std::unique_lock<std::mutex> lock(link.mu);
            link.cv.wait(lock, [&] { return link.stop || link.released; });
            if (link.stop) break;
        }
        forward_connect(link);
        run_link(link);
        if (!keeps_link(link)) continue;
        if (!wait_unless_stopped(link, backoff.after_loss_us())) break;
        retry = true;
    }
    finish(link);
    return nullptr;
}

bool start_thread(const std::shared_ptr<Link> &link) {
    if (link->thread_started) return true;
    auto *arg = new std::shared_ptr<Link>(link);
    if (pthread_create(&link->thread, nullptr, thread_main, arg) != 0) {
        delete arg;
        return false;
    }
    link->thread_started = true;
    return true;
}

// Stops the link's thread and frees its client; a thread that does not stop
// in time frees it itself once its blocking call returns.
void stop_link(const std::shared_ptr<Link> &link) {
    const MqttLib &lib = mqtt_lib();
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->stop = true;
        link->cv.notify_all();
    }
    {
        // Not while the network thread makes its client afresh.
        std::lock_guard<std::mutex> lock(mu);
        lib.disconnect(link->m);  // wakes the library's select
    }
    if (link->thread_started) {
        std::unique_lock<std::mutex> lock(link->mu);
        if (!link->cv.wait_for(lock, std::chrono::microseconds(kStopLimitUs),
                               [&] { return link->done; })) {
            link->abandoned = true;
            lock.unlock();
            pthread_detach(link->thread);
            return;
        }
        lock.unlock();
        pthread_join(link->thread, nullptr);
    }
    lib.destroy(link->m);
    std::lock_guard<std::mutex> lock(lib_mu);
    lib.lib_cleanup();
}

}  // namespace

int attempt_connect(struct mosquitto *m, const char *host, int port, int keepalive,
                    const char *bind) {
    Link *link = link_of(m);
    if (!link) return MOSQ_ERR_INVAL;
    link->connack = -1;
    link->verify_error = 0;
    // Real time, whatever clock the agent runs on: the attempt is real I/O.
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::microseconds(kConnectLimitUs);
    int rc = mosquitto_connect_bind_async(m, host, port, keepalive, bind);
    int err = errno;
    while (rc == MOSQ_ERR_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(link->mu);
            if (link->stop) return MOSQ_ERR_NO_CONN;
        }
        const int step = mosquitto_loop(m, kAttemptStepMs, 1);
        err = errno;
        const int ack = link->connack.load();
        if (ack == 0) return MOSQ_ERR_SUCCESS;
        if (ack > 0) {
            rc = ack <= 5 ? MOSQ_ERR_CONN_REFUSED : MOSQ_ERR_PROTOCOL;
        } else if (step != MOSQ_ERR_SUCCESS) {
            rc = step;
        } else if (std::chrono::steady_clock::now() - start >= limit) {
            rc = MOSQ_ERR_TIMEOUT;
        }
    }
    note_failure(*link, rc, err);
    return rc;
}

bool open(const char *id, const Callbacks &cb, Options options) {
    close(false);
    const MqttLib &lib = mqtt_lib();
    {
        std::lock_guard<std::mutex> lock(lib_mu);
        lib.lib_init();
    }
    auto link = std::make_shared<Link>();
    struct mosquitto *m = lib.create(id, true, link.get());
    if (!m) {
        std::lock_guard<std::mutex> lock(lib_mu);
        lib.lib_cleanup();
        return false;
    }
    link->m = m;
    link->id = id ? id : "";
    link->cb = cb;
    link->options = options;
    configure_client(*link);
    forget_published();
    std::lock_guard<std::mutex> lock(mu);
    client = m;
    current = link;
    in_use_flag = true;
    link_up = false;
    outbox.reset();
    return true;
}

int tls(const TlsSettings &t) {
    std::shared_ptr<Link> link = current_link();
    if (!link) return MOSQ_ERR_NO_CONN;
    forget_errors(*link);
    link->tls = t;
    mosquitto_log_callback_set(link->m, on_log);
    int rc = apply_tls(*link);
    mosquitto_log_callback_set(link->m, nullptr);
    link->with_tls = rc == MOSQ_ERR_SUCCESS;
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(link->reason_mu);
        link->reason = library_errors(*link);
        if (link->reason.empty()) link->reason = mosquitto_strerror(rc);
    }
    return rc;
}

int connect(const char *host, int port, int keepalive, const char *bind) {
    std::shared_ptr<Link> link = current_link();
    if (!link) return MOSQ_ERR_NO_CONN;
    unsigned long ticket;
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->host = host ? host : "";
        link->bind = bind ? bind : "";
        link->port = port;
        link->keepalive = keepalive;
        link->user_disconnect = false;
        ticket = ++link->asked;
        link->cv.notify_all();
    }
    if (!start_thread(link)) return MOSQ_ERR_NOMEM;
    // The attempt bounds itself; this bound only guards against a name
    // lookup that outlasts it.
    std::unique_lock<std::mutex> lock(link->mu);
    if (!link->cv.wait_for(lock, std::chrono::microseconds(2 * kConnectLimitUs),
                           [&] { return link->answered >= ticket || link->stop; })) {
        std::lock_guard<std::mutex> reason_lock(link->reason_mu);
        link->reason = "timed out after " + std::to_string(2 * kConnectLimitS) + " s";
        return MOSQ_ERR_TIMEOUT;
    }
    return link->stop ? MOSQ_ERR_NO_CONN : link->outcome;
}

std::string failure_reason(int rc) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mu);
        link = current;
    }
    std::string reason = link ? last_reason(*link) : std::string();
    return reason.empty() ? mosquitto_strerror(rc) : reason;
}

int start() {
    std::shared_ptr<Link> link = current_link();
    if (!link) return MOSQ_ERR_NO_CONN;
    std::lock_guard<std::mutex> lock(link->mu);
    link->released = true;
    link->cv.notify_all();
    return MOSQ_ERR_SUCCESS;
}

bool is_current(const struct mosquitto *m) {
    std::lock_guard<std::mutex> lock(mu);
    return in_use_flag && m && m == client;
}

bool in_use() {
    std::lock_guard<std::mutex> lock(mu);
    return in_use_flag;
}

namespace {

// A topic or filter as the library checks it: its length and encoding, then
// where `wildcards` (the library's pub or sub check) allows them.
int check_text(const char *text, int (*wildcards)(const char *)) {
    if (!text || !*text) return MOSQ_ERR_INVAL;
    const std::size_t len = std::strlen(text);
    if (len > 65535) return MOSQ_ERR_INVAL;
    if (mosquitto_validate_utf8(text, static_cast<int>(len)) != MOSQ_ERR_SUCCESS)
        return MOSQ_ERR_MALFORMED_UTF8;
    return wildcards(text) == MOSQ_ERR_SUCCESS ? MOSQ_ERR_SUCCESS : MOSQ_ERR_INVAL;
}

}  // namespace

int check_topic(const char *topic) {
    return check_text(topic, mosquitto_pub_topic_check);
}

int check_publish(const char *topic, const void *payload, int len) {
    if (int rc = check_topic(topic)) return rc;
    if (len < 0 || (len > 0 && !payload)) return MOSQ_ERR_INVAL;
    return len > kMaxOutboundPayload ? MOSQ_ERR_PAYLOAD_SIZE : MOSQ_ERR_SUCCESS;
}

int check_filter(const char *filter) {
    return check_text(filter, mosquitto_sub_topic_check);
}

namespace {

// publish, holding `mu`.
int publish_locked(const char *topic, const void *payload, int len, int qos, bool retain,
                   int *mid) {
    if (int rc = check_publish(topic, payload, len)) {
        note_refusal(topic, rc);
        return rc;
    }
    if (!in_use_flag) return MOSQ_ERR_NO_CONN;
    const std::size_t bytes = static_cast<std::size_t>(len);
    hand_held_locked();
    if (link_up && outbox.may_hand(bytes)) {
        int m = 0, rc = 0;
        switch (hand_locked(topic, payload, len, qos, retain, &m, &rc)) {
            case Handed::taken:
                outbox.handed(m, bytes);
                if (mid) *mid = m;
                return MOSQ_ERR_SUCCESS;
            case Handed::refused:
                note_refusal(topic, rc);
                return rc;
            case Handed::no_link:
                break;  // held below
        }
    }
    OutMessage held;
    held.topic = topic;
    held.payload.assign(static_cast<const char *>(payload), bytes);
    held.qos = qos;
    held.retain = retain;
    outbox.hold(std::move(held));
    return MOSQ_ERR_SUCCESS;
}

}  // namespace

int publish(const char *topic, const void *payload, int len, int qos, bool retain, int *mid) {
    if (mid) *mid = 0;
    int rc;
    {
        std::lock_guard<std::mutex> lock(mu);
        rc = publish_locked(topic, payload, len, qos, retain, mid);
    }
    report_refusals();
    return rc;
}

unsigned long take_dropped() {
    std::lock_guard<std::mutex> lock(mu);
    return outbox.take_dropped();
}

Pending pending() {
    std::lock_guard<std::mutex> lock(mu);
    return Pending{outbox.in_flight(), outbox.held(), outbox.pending_bytes(), refused_total};
}

bool wait_published(int mid, uint64_t limit_us) {
    const uint64_t start_us = plat::monotonic_us();
    for (;;) {
        if (was_published(mid)) return true;
        if (!in_use() || plat::monotonic_us() - start_us >= limit_us) return false;
        plat::usleep(10000);
    }
}

int subscribe(const char *topic, int qos) {
    if (int rc = check_filter(topic)) return rc;
    std::lock_guard<std::mutex> lock(mu);
    if (!in_use_flag) return MOSQ_ERR_NO_CONN;
    return mqtt_lib().subscribe(client, nullptr, topic, qos);
}

int unsubscribe(const char *topic) {
    std::lock_guard<std::mutex> lock(mu);
    if (!in_use_flag) return MOSQ_ERR_NO_CONN;
    return mqtt_lib().unsubscribe(client, nullptr, topic);
}

int disconnect() {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mu);
        link = current;
    }
    if (!link) return MOSQ_ERR_NO_CONN;
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->user_disconnect = true;
    }
    std::lock_guard<std::mutex> lock(mu);  // not while the client is made afresh
    return mqtt_lib().disconnect(link->m);
}

int reconnect() {
    std::shared_ptr<Link> link = current_link();
    if (!link) return MOSQ_ERR_NO_CONN;
    std::lock_guard<std::mutex> lock(link->mu);
    link->user_disconnect = false;
    ++link->asked;
    link->cv.notify_all();
    return MOSQ_ERR_SUCCESS;
}

void end() {
    std::lock_guard<std::mutex> lock(mu);
    in_use_flag = false;
    link_up = false;
}

void close(bool) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> lock(mu);
        link.swap(current);
        in_use_flag = false;
        link_up = false;
        client = nullptr;
    }
    if (link) stop_link(link);
}

}  // namespace mqtt_session
