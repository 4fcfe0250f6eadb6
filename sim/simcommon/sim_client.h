// The MQTT client of a simulator: connects whenever the broker is there,
// subscribes to the simulator's topic filter on every connect, and hands
// each fresh message to the simulator. Retained messages are an AP's old
// ones, already answered or stale, and are never handed on.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "broker_connect.h"
#include "sim_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace sim {

class SimClient {
  public:
    // Runs on the network thread. What it throws is caught and the message
    // dropped: nothing may leave a callback of the library.
    using Handler = std::function<void(const std::string &topic, const std::string &payload)>;

    // `name` is the client id. Throws std::runtime_error when the library
    // cannot make a client.
    SimClient(const char *name, const SimSettings &settings, std::string filter, Handler handle);
    ~SimClient();
    SimClient(const SimClient &) = delete;
    SimClient &operator=(const SimClient &) = delete;

    // Connects (retrying in the background until the broker is there).
    void start();
    // Ends the network thread: no handler runs after it returns.
    void stop();
    // Connected and subscribed: what APs send from now on is heard.
    bool ready() const { return ready_; }
    // At QoS 1, not retained. Any thread.
    void publish(const std::string &topic, const std::string &text);

  private:
    static void connected(struct mosquitto *, void *self, int rc);
    static void subscribed(struct mosquitto *, void *self, int, int, const int *);
    static void disconnected(struct mosquitto *, void *self, int rc);
    static void received(struct mosquitto *, void *self, const struct mosquitto_message *msg);

    const std::string host_;
    const int port_;
    const std::string filter_;
    const Handler handle_;
    struct mosquitto *m_ = nullptr;
    BrokerConnect connect_;
    std::atomic<bool> ready_{false};
};

}  // namespace sim
