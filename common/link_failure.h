// Why a connect to the broker failed, in words for a log line: a name that
// does not resolve, a refused or timed-out connection, a TLS failure with
// the certificate check's own reason, a broker that refused the client (its
// CONNACK code), or a peer that does not speak MQTT.
#pragma once

#include <atomic>
#include <string>

struct mosquitto;

namespace link_failure {

// What is known of one failed attempt.
struct Facts {
    int rc = 0;          // the library's result (MOSQ_ERR_*)
    int err = 0;         // errno (or the resolver's EAI code for MOSQ_ERR_EAI) at the failure
    int connack = -1;    // the broker's CONNACK code, -1 when none came
    long verify = 0;     // the TLS certificate check's result (X509_V_*), 0 when none
    std::string verify_text;  // its text, when known
    int limit_s = 0;     // the attempt's time limit, for MOSQ_ERR_TIMEOUT
    std::string library;  // the library's own error reports (OpenSSL's among them)
};

// The reason, e.g. "name not resolved (Name or service not known)",
// "connection refused", "timed out after 10 s", "refused by the broker: not
// authorised (5)", "certificate has expired: is the clock set?".
std::string describe(const Facts &facts);

// The TLS library the MQTT library loaded is reached through the dynamic
// linker, so that the agents link no TLS library of their own; where a
// function is missing these do nothing.
//
// A TLS context for the library to use (MOSQ_OPT_SSL_CTX; the library
// still applies its own settings to it) whose certificate check notes the
// reason it failed in *slot: the library frees its handshake state on some
// failures before the reason could be read. Null when it cannot be made, or
// while the library has not set up its own TLS state (see
// prime_library_tls).
void *verifying_tls_context(std::atomic<long> *slot);
// The library sets up its process-wide TLS state (the index under which
// its certificate check finds its client) only when it makes a context of
// its own, in its first TLS connect; a context of ours before that would
// fail every check. So before the first session uses one, a throwaway
// client with the session's CA settings starts a TLS connect to a
// listener of ours on the loopback. True once the state is set up.
bool prime_library_tls(const char *cafile, const char *capath);
void free_tls_context(void *ctx);
// The text of a certificate check's result (X509_V_*).
std::string verify_text(long result);

}  // namespace link_failure
