/*
 * Routes every transport call through one process-wide pointer that starts at a forwarder to
 * mqtt_session and may be swapped for another MqttTransport.
 */
#include "mqtt_transport.h"

#include "mqtt_session.h"

namespace {

// Each override hands its arguments unchanged to the mqtt_session function of the same name;
// disconnect discards that function's result.
struct SessionTransport : MqttTransport {
    int publish(const char *topic, const void *payload, int len, int qos, bool retain,
                int *mid) override {
        return mqtt_session::publish(topic, payload, len, qos, retain, mid);
    }
    bool wait_published(int mid, uint64_t limit_us) override {
        return mqtt_session::wait_published(mid, limit_us);
    }
    void disconnect() override { mqtt_session::disconnect(); }
    int reconnect() override { return mqtt_session::reconnect(); }
};

SessionTransport session_transport;
MqttTransport *installed = &session_transport;

}  // namespace

void mqtt_set_transport(MqttTransport *transport) {
    // A null argument puts the session forwarder back, so installed is never null and
    // mqtt_transport dereferences it unchecked.
    installed = transport ? transport : &session_transport;
}

MqttTransport &mqtt_transport() {
    return *installed;
}
