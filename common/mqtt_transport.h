// Beneath both agents' MQTT links: where publishes go and how the link is
// dropped and dialled again. The one in use by default is the session of
// mqtt_session.h; tests install captures that record instead.
#pragma once

#include <cstdint>

struct MqttTransport {
    virtual ~MqttTransport() = default;
    // Publishes `len` bytes on `topic`: 0 when accepted, else the library's
    // error. *mid (when given) gets the message id.
    virtual int publish(const char *topic, const void *payload, int len, int qos, bool retain,
                        int *mid) = 0;
    // True once message `mid` is reported sent, false after `limit_us`.
    virtual bool wait_published(int mid, uint64_t limit_us) = 0;
    // Asks for the connection to end; the library does not dial again.
    virtual void disconnect() = 0;
    // Connects the session again after a disconnect: 0 on success.
    virtual int reconnect() = 0;
};

// nullptr: the session again. Install before the agent's threads run.
void mqtt_set_transport(MqttTransport *transport);
// The transport installed, else the session.
MqttTransport &mqtt_transport();
