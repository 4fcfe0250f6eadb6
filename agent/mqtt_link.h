// Fenwire's one MQTT session to the controller's broker: topics and client
// identifier from the serial number, the hand-off of inbound payloads to the
// main thread by AP_STATE, publishing of outbound messages, and teardown.
//
// The session itself (client, network thread, who frees what) is
// common/mqtt_session.h. Threads: mqtt_init, mqtt_clean and mqtt_send_msg run
// on the main thread, the callbacks on the library's network thread. When
// the broker goes, the disconnect callback ends the session; the main
// thread's next mqtt_clean or mqtt_init stops its thread and frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt_transport.h"  // tests install a capture beneath mqtt_send_msg

struct lua_State;
struct mosquitto;
struct mosquitto_message;

constexpr std::size_t SERVER_IP_SIZE = 32;
constexpr std::size_t BIND_IP_SIZE = 20;

extern char server_ip[SERVER_IP_SIZE];
extern int server_port;
extern int server_keeplive;
// 1 from the connect callback until teardown starts; the run state loops
// only while it is 1.
extern std::atomic<int> mqtt_connect;

// Reads AC_ADDR and AC_PORT from the script.
void getMQTTInfo(lua_State *L);
// Starts a session (bind address from the script's getIp): 1 when the
// connect request is made and the network thread runs, 0 on failure.
int mqtt_init(lua_State *L);
// Why the last mqtt_init failed, in words ("connection refused", "timed out
// after 10 s", "refused by the broker: not authorised (5)", ...).
std::string mqtt_init_failure();
// Retained messages ignored since the last mqtt_init: the broker's memory of
// a message sent before the agent subscribed (a stale answer or request),
// never acted on. The first of each session is logged ("retained message
// ignored").
unsigned long mqtt_retained_ignored();
// Ends the connected session (3 seconds at most, else the process restarts)
// and finishes a session the network thread ended.
void mqtt_clean();
// Publishes `len` bytes on server_pub (QoS 1, retained): 1 when `payload` is
// null (nothing sent), else the transport's result (0 = accepted). A
// message that can never be sent (see mqtt_session::publish) is logged,
// paced: "publish refused (REASON): TOPIC".
int mqtt_send_msg(const unsigned char *payload, int len);
// The same, then waits (at most `limit_us`) until the library reports the
// message sent: true when it did.
bool mqtt_send_msg_confirmed(const unsigned char *payload, int len, uint64_t limit_us);

// What ends the process when a teardown hangs: two log lines, exit status 0.
[[noreturn]] void clean_timeout(int signo);

// Library callbacks (network thread).
void my_connect_callback(struct mosquitto *m, void *obj, int rc);
void my_message_callback(struct mosquitto *m, void *obj, const struct mosquitto_message *msg);
void my_disconnect_callback(struct mosquitto *m, void *obj, int rc);

// Hands one received payload to the main thread as the message callback
// does: join slot, configure slot or inbound queue, chosen by AP_STATE. A
// payload above mqtt_session::kMaxInboundPayload is dropped uncopied; a
// payload that finds the queue full waits while the run state can still
// drain it, and is dropped once it cannot (session ended, link down, or
// AP_STATE no longer 2).
void mqtt_deliver(const void *payload, int len);
