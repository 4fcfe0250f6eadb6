/*
 * Wraps one libmosquitto client whose static callbacks reach this object through the userdata
 * given to mosquitto_new. start hands connecting to BrokerConnect. Each successful connect
 * subscribes the filter at QoS 1, the subscription reply sets ready_, and a disconnect clears it.
 * Incoming messages go to the handler unless they are retained. stop ends the retries, disconnects
 * and waits for the network loop, and the destructor runs it before freeing the client.
 */
#include "sim_client.h"

#include <mosquitto.h>

#include <stdexcept>

namespace sim {

SimClient::SimClient(const char *name, const SimSettings &settings, std::string filter,
                     Handler handle)
    : host_(settings.host),
      port_(settings.port),
      filter_(std::move(filter)),
      handle_(std::move(handle)) {
    // Each path matches this with one cleanup: the failure just below, or the destructor.
    mosquitto_lib_init();
    // Clean session, with `this` as userdata for every callback.
    m_ = mosquitto_new(name, true, this);
    if (!m_) {
        mosquitto_lib_cleanup();
        throw std::runtime_error(std::string(name) + ": cannot create an MQTT client");
    }
    mosquitto_connect_callback_set(m_, connected);
    mosquitto_subscribe_callback_set(m_, subscribed);
    mosquitto_disconnect_callback_set(m_, disconnected);
    mosquitto_message_callback_set(m_, received);
    // The reconnect delay starts at 1 s and is capped at 2 s, without exponential backoff.
    mosquitto_reconnect_delay_set(m_, 1, 2, false);
}

SimClient::~SimClient() {
    stop();
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
}

void SimClient::start() {
    connect_.start(m_, host_, port_, 10);
}

void SimClient::stop() {
    connect_.stop();
    mosquitto_disconnect(m_);
    // force false makes loop_stop wait for the network thread to end, which is why no handler runs
    // after stop returns.
    mosquitto_loop_stop(m_, false);
}

void SimClient::publish(const std::string &topic, const std::string &text) {
    // QoS 1, not retained; the message id is not kept.
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1,
                      false);
}

void SimClient::connected(struct mosquitto *m, void *self, int rc) {
    // With a clean session no subscription survives a reconnect, so the filter is subscribed again
    // on every successful connect.
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<SimClient *>(self)->filter_.c_str(), 1);
}

void SimClient::subscribed(struct mosquitto *, void *self, int, int, const int *) {
    static_cast<SimClient *>(self)->ready_ = true;
}

void SimClient::disconnected(struct mosquitto *, void *self, int) {
    static_cast<SimClient *>(self)->ready_ = false;
}

void SimClient::received(struct mosquitto *, void *self, const struct mosquitto_message *msg) {
    // Retained messages and those without a topic are dropped; the payload is copied by its length
    // because it carries no NUL.
    if (msg->retain || !msg->topic) return;
    try {
        std::string payload(static_cast<const char *>(msg->payload),
                            static_cast<size_t>(msg->payloadlen));
        static_cast<SimClient *>(self)->handle_(msg->topic, payload);
    } catch (const std::exception &) {
        // Nothing may leave a callback of the library; the message is dropped.
    }
}

}  // namespace sim
