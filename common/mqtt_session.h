// One MQTT client session at a time: the libmosquitto client, the network
// thread of the session's own that drives it, and what may be done with
// them from which thread.
//
// Phases, and who moves the session between them:
//
//   none --open (main)--> in use --end (any thread)--> ended --close (main)--> none
//
// - open: makes the client (releasing any earlier one first) and registers
//   the agent's callbacks; the session is "in use".
// - tls (optional, before connect): the session speaks TLS and verifies
//   the broker.
// - connect: the session's network thread (started by the first connect)
//   resolves the host, connects and waits for the broker's CONNACK, within
//   kConnectLimitUs; the caller waits for that outcome. Nothing blocks the
//   caller beyond it: a name server that never answers or a route that
//   drops every packet ends the attempt, not the agent.
// - start: lets the agent's connect callback run for the accepted connect
//   (on the network thread); from then on a session opened with
//   keep_link connects again by itself whenever its link is lost, for any
//   reason (see LinkBackoff for the waits), and tells the agent of each
//   failed try (on_connect_failed).
// - end: marks the session no longer in use. From then on its callbacks are
//   to be ignored (is_current is false), publishes are refused, and waits on
//   its behalf (a full queue, an acknowledgement) give up.
// - close: ends the session if it is not ended yet, stops its network
//   thread and frees the client. Main thread only; open calls it first. A
//   thread that does not stop within kStopLimitUs (inside a name lookup) is
//   left to finish on its own and frees its client itself.
//
// The agent's callbacks run on the network thread: on_connect only for a
// connect the broker accepted, on_disconnect only for a link that was up.
// Callbacks of a client that is no longer in use are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "outbox.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt_session {

// The largest inbound payload either agent takes; a larger one is dropped
// before anything is copied, so a hostile peer cannot fill the AP's memory
// with the broker's own limit (256 MB) times the queue's length.
constexpr int kMaxInboundPayload = 64 * 1024;
// The largest payload either agent publishes; a larger one is refused
// (MOSQ_ERR_PAYLOAD_SIZE). Brokers set up as the README says drop a client
// that sends a packet much larger than this, and the library would send it
// again on every reconnect.
constexpr int kMaxOutboundPayload = 64 * 1024;

// How long one connect may take: the name lookup, TCP, the TLS handshake
// and the broker's CONNACK together.
constexpr int kConnectLimitS = 10;
constexpr uint64_t kConnectLimitUs = kConnectLimitS * 1000000ull;
// How long close waits for the network thread to stop.
constexpr uint64_t kStopLimitUs = 2000000;

// The callbacks in the library's own signatures (network thread), the
// report of a failed try of a session that connects again by itself, and
// the report of each publish refused for good (on the thread that found
// it: the publisher's or the network thread, never holding the session's
// lock).
struct Callbacks {
    void (*on_connect)(struct mosquitto *, void *, int rc);
    void (*on_message)(struct mosquitto *, void *, const struct mosquitto_message *);
    void (*on_disconnect)(struct mosquitto *, void *, int rc);
    void (*on_connect_failed)(const char *reason) = nullptr;
    void (*on_publish_refused)(const char *topic, int rc) = nullptr;
};

struct Options {
    // After start, the session connects again by itself whenever its link
    // is lost, until it is closed or asked to disconnect.
    bool keep_link = false;
};

// Makes a client with identifier `id` (clean session) and registers the
// callbacks. False when the client cannot be made (nothing is left
// allocated).
bool open(const char *id, const Callbacks &callbacks, Options options = Options());
// What a TLS session trusts and shows. Empty strings are not given to the
// library. The broker's certificate is checked against `cafile` or the
// certificates in `capath`, and its name against the host connected to; a
// client certificate and key (both or neither) are shown when the broker
// asks for one.
struct TlsSettings {
    std::string cafile;
    std::string capath;
    std::string certfile;
    std::string keyfile;
};

// Makes the session in use a TLS one (between open and connect): the
// library's result. MOSQ_ERR_NOT_SUPPORTED from a library built without
// TLS, MOSQ_ERR_INVAL for files it cannot open. On failure the client is
// left as it was, so it must not be connected: it would speak plain MQTT.
int tls(const TlsSettings &settings);

// Connects (`bind` may be null) and waits for the outcome: MOSQ_ERR_SUCCESS
// once the broker accepted the client; else MOSQ_ERR_EAI (the name),
// MOSQ_ERR_ERRNO (refused, unreachable), MOSQ_ERR_TLS (handshake or
// certificate check), MOSQ_ERR_CONN_REFUSED or MOSQ_ERR_PROTOCOL (the
// broker's CONNACK refused the client, or the peer does not speak MQTT),
// MOSQ_ERR_TIMEOUT (no answer within kConnectLimitUs).
int connect(const char *host, int port, int keepalive, const char *bind);
// The reason of the last failed tls or connect step, in words for a log
// line (link_failure.h); for a tls step, the library's error reports.
std::string failure_reason(int rc);
// Lets the agent's connect callback run for the accepted connect, and a
// keep_link session keep its link from now on: the library's result.
int start();
// One connect attempt (the production connect_bind of the libmosquitto
// table, mqtt_lib.h): run by the network thread.
int attempt_connect(struct mosquitto *m, const char *host, int port, int keepalive,
                    const char *bind);

// True while `m` is the client of a session in use.
bool is_current(const struct mosquitto *m);
// True while a session is in use.
bool in_use();

// Whether the library takes `topic` to publish on, as it checks it:
// MOSQ_ERR_INVAL for none, an empty one, one with a wildcard ('+', '#') or
// longer than 65535 bytes; MOSQ_ERR_MALFORMED_UTF8 for one that is not
// UTF-8 or holds a control character; else MOSQ_ERR_SUCCESS.
int check_topic(const char *topic);
// The same for a whole message: also MOSQ_ERR_INVAL for a negative length
// or bytes without a payload, MOSQ_ERR_PAYLOAD_SIZE above
// kMaxOutboundPayload.
int check_publish(const char *topic, const void *payload, int len);
// Whether the library takes `filter` to subscribe to (wildcards in whole
// levels only): MOSQ_ERR_INVAL, MOSQ_ERR_MALFORMED_UTF8 or success.
int check_filter(const char *filter);

// Publishes on the session in use; *mid (if given) gets the message id.
//
// A message that can never be sent is refused at once, before anything is
// queued: check_publish's result, or the library's when it refuses the
// message for any reason but a missing link. A refused message is dropped,
// counted (Pending::refused) and reported (Callbacks::on_publish_refused).
// MOSQ_ERR_NO_CONN when no session is in use.
//
// Only a missing link holds a message back: while the link is down, or the
// library holds kMaxInFlight messages the broker has not acknowledged, the
// message is held instead (see outbox.h): the result is success and *mid
// is 0, and it goes to the library once the link is up and has room,
// unless newer messages push it out first. A held message the library
// then refuses is dropped, counted and reported as above, and the ones
// behind it go on. A new client (open) starts with nothing held; what the
// old one held counts as dropped.
int publish(const char *topic, const void *payload, int len, int qos, bool retain, int *mid);
// Messages dropped by the bound since the last call, for one line when the
// link is back.
unsigned long take_dropped();
struct Pending {
    std::size_t in_flight;  // handed to the library, not yet acknowledged
    std::size_t held;       // waiting for the link or for room
    std::size_t bytes;      // payload bytes of both
    unsigned long refused;  // refused for good since the process started
};
Pending pending();
// Waits until the library reports message `mid` sent (for QoS 1: its
// acknowledgement received), at most `limit_us` on the agent's clock. False
// when the time ran out or the session was ended meanwhile.
bool wait_published(int mid, uint64_t limit_us);
// Subscribes the session in use to `topic`: check_filter's refusal, else
// the library's result.
int subscribe(const char *topic, int qos);
int unsubscribe(const char *topic);
// Asks the library to end the connection; the session does not connect
// again by itself until reconnect.
int disconnect();
// Asks the network thread to connect the session in use again (after a
// disconnect it was asked for), and returns at once: a broker or a name
// server that does not answer never holds the caller. A keep_link session
// then retries until it is back.
int reconnect();

// Ends the session (see above); does nothing when none is in use.
void end();
// Ends, stops the network thread (forced or not) and frees the client.
void close(bool force);

}  // namespace mqtt_session
