/*
 * Keeps the table of library calls in use: libmosquitto's own functions, with connect going
 * through the session's bounded attempt, unless a test installs its own table.
 */
#include "mqtt_lib.h"

#include <atomic>

#include "mqtt_session.h"

namespace {

void destroy_client(struct mosquitto *m) {
    mosquitto_destroy(m);
}

const MqttLib real_lib = {
    mosquitto_lib_init,    mosquitto_lib_cleanup,      mosquitto_new,
    mqtt_session::attempt_connect, mosquitto_subscribe, mosquitto_unsubscribe,
    mosquitto_publish,     mosquitto_disconnect,       destroy_client,
    mosquitto_tls_set,     mosquitto_tls_insecure_set, mosquitto_loop,
};
// Read by the session's network thread while a test may swap it.
std::atomic<const MqttLib *> current{&real_lib};

}  // namespace

const MqttLib &mqtt_real_lib() {
    return real_lib;
}
void mqtt_set_lib(const MqttLib *lib) {
    // Null puts the real table back, so `current` never holds null and mqtt_lib can always
    // dereference it.
    current = lib ? lib : &real_lib;
}
const MqttLib &mqtt_lib() {
    return *current.load();
}
