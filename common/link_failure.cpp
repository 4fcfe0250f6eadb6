/*
 * Turns what is known of a failed broker connect into one log phrase, and builds a TLS context
 * whose certificate check records why it failed. describe picks its text in order: the broker's
 * CONNACK refusal first, then the library's result, with a recorded certificate code taking over
 * for TLS, errno and unlisted results. The TLS functions are looked up once, through the dynamic
 * linker, into one shared table. prime_library_tls must succeed before verifying_tls_context
 * returns a context, and verify_text turns the code stored in the caller's slot into words.
 */
#include "link_failure.h"

#include <dlfcn.h>
#include <mosquitto.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace link_failure {
namespace {

// X509_V_ERR_CERT_NOT_YET_VALID and X509_V_ERR_CERT_HAS_EXPIRED: an AP
// without a real-time clock starts in 1970 until NTP answers.
constexpr long kNotYetValid = 9;
constexpr long kExpired = 10;
// X509_V_ERR_UNSPECIFIED: a check of the library's own (the host name)
// refused the certificate.
constexpr long kUnspecified = 1;

// Codes outside 1 to 5 all fall to the default; describe calls this only for codes above 0.
const char *connack_text(int code) {
    switch (code) {
        case 1:
            return "unacceptable protocol version";
        case 2:
            return "identifier rejected";
        case 3:
            return "broker unavailable";
        case 4:
            return "bad user name or password";
        case 5:
            return "not authorised";
        default:
            return "unknown return code";
    }
}

// An err of 0 reads "connection lost"; unlisted codes use strerror's text.
std::string errno_text(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "connection refused";
        case ECONNRESET:
        case EPIPE:
        case EPROTO:  // the TLS library's word for a handshake the peer ended
            return "connection closed by the peer";
        case ETIMEDOUT:
            return "timed out";
        default:
            return err ? std::strerror(err) : "connection lost";
    }
}

std::string tls_text(const Facts &f) {
    // Tried first because the unspecified code's own text would not say that the host name was the
    // cause, and the library's report must name it.
    if (f.verify == kUnspecified && f.library.find("host name") != std::string::npos)
        return "the broker's certificate is not for this host name";
    if (f.verify != 0 && !f.verify_text.empty()) {
        std::string s = f.verify_text;
        // E.g. verify 10 with the text "certificate has expired" gives "certificate has expired:
        // is the clock set?".
        if (f.verify == kNotYetValid || f.verify == kExpired) s += ": is the clock set?";
        return s;
    }
    return f.library.empty() ? std::string("tls handshake failed") : f.library;
}

}  // namespace

std::string describe(const Facts &f) {
    // Any CONNACK above 0 wins over rc, because -1 means none came and 0 an accepted connect; e.g.
    // 5 gives "refused by the broker: not authorised (5)".
    if (f.connack > 0)
        return "refused by the broker: " + std::string(connack_text(f.connack)) + " (" +
               std::to_string(f.connack) + ")";
    switch (f.rc) {
        case MOSQ_ERR_EAI:
            // For this result err holds the resolver's EAI code, so gai_strerror reads it, not
            // strerror.
            return std::string("name not resolved (") + gai_strerror(f.err) + ")";
        case MOSQ_ERR_TIMEOUT:
            return "timed out after " + std::to_string(f.limit_s) + " s";
        case MOSQ_ERR_TLS:
            return tls_text(f);
        case MOSQ_ERR_PROTOCOL:
            return "the peer does not speak MQTT (protocol error)";
        case MOSQ_ERR_CONN_LOST:
            return "connection closed by the peer";
        case MOSQ_ERR_KEEPALIVE:
            // Accepted by TCP, then nothing: a frozen broker, a handshake
            // nobody answers.
            return "no answer from the broker";
        case MOSQ_ERR_ERRNO:
            // OpenSSL reports a failed check through errno EPROTO too.
            if (f.verify != 0) return tls_text(f);
            return errno_text(f.err);
        case MOSQ_ERR_NO_CONN:
            return "connection closed by the peer";
        default:
            // A recorded certificate code is used in preference to the library's generic text for
            // any result not listed above.
            if (f.verify != 0) return tls_text(f);
            return std::string(mosquitto_strerror(f.rc)) + " (error " + std::to_string(f.rc) + ")";
    }
}

namespace {

// RTLD_DEFAULT searches the objects already loaded into the process; a missing symbol gives null.
template <typename Fn>
Fn tls_fn(const char *name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

using VerifyFn = int (*)(void *store_ctx);
using StoreErrorFn = int (*)(void *store_ctx);

struct TlsFns {
    void *(*method)() = tls_fn<void *(*)()>("TLS_client_method");
    void *(*ctx_new)(void *) = tls_fn<void *(*)(void *)>("SSL_CTX_new");
    void (*ctx_free)(void *) = tls_fn<void (*)(void *)>("SSL_CTX_free");
    void (*set_cert_verify)(void *, int (*)(void *, void *), void *) =
        tls_fn<void (*)(void *, int (*)(void *, void *), void *)>(
            "SSL_CTX_set_cert_verify_callback");
    VerifyFn verify = tls_fn<VerifyFn>("X509_verify_cert");
    StoreErrorFn store_error = tls_fn<StoreErrorFn>("X509_STORE_CTX_get_error");
    const char *(*error_text)(long) =
        tls_fn<const char *(*)(long)>("X509_verify_cert_error_string");

    bool complete() const {
        return method && ctx_new && ctx_free && set_cert_verify && verify && store_error;
    }
};

const TlsFns &tls_fns() {
    static const TlsFns fns;
    return fns;
}

// The check the TLS library would run, with its failure noted.
int verify_and_note(void *store_ctx, void *arg) {
    const TlsFns &f = tls_fns();
    int ok = f.verify(store_ctx);
    // Only a failure is stored, so the slot keeps the last failing code; arg is the slot handed to
    // set_cert_verify.
    if (ok <= 0) static_cast<std::atomic<long> *>(arg)->store(f.store_error(store_ctx));
    return ok;
}

}  // namespace

namespace {
// Set only by prime_library_tls under its mutex; verifying_tls_context reads it without that lock,
// hence the atomic.
std::atomic<bool> library_tls_ready{false};

// A listener on a free loopback port; -1 when none could be made.
int loopback_listener(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Port 0, left by the zeroing, lets the kernel choose a free port, which getsockname then
    // reads back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}
}  // namespace

bool prime_library_tls(const char *cafile, const char *capath) {
    static std::mutex mu;
    // The mutex serialises primers, and once ready, later calls return true without making a new
    // connect.
    std::lock_guard<std::mutex> lock(mu);
    if (library_tls_ready) return true;
    int port = 0;
    int listener = loopback_listener(&port);
    if (listener < 0) return false;
    struct mosquitto *m = mosquitto_new(nullptr, true, nullptr);
    if (m) {
        // The connect's first step makes the library's context; the
        // handshake itself never completes, nobody answers it.
        if (mosquitto_tls_set(m, cafile, capath, nullptr, nullptr, nullptr) == MOSQ_ERR_SUCCESS &&
            mosquitto_connect_async(m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS)
            library_tls_ready = true;
        mosquitto_destroy(m);
    }
    close(listener);
    return library_tls_ready;
}

void *verifying_tls_context(std::atomic<long> *slot) {
    const TlsFns &f = tls_fns();
    // Null when the table lacks a needed function or when priming has not succeeded.
    if (!f.complete() || !library_tls_ready) return nullptr;
    void *ctx = f.ctx_new(f.method());
    if (ctx) f.set_cert_verify(ctx, verify_and_note, slot);
    return ctx;
}

void free_tls_context(void *ctx) {
    if (ctx && tls_fns().ctx_free) tls_fns().ctx_free(ctx);
}

std::string verify_text(long result) {
    const char *t = tls_fns().error_text ? tls_fns().error_text(result) : nullptr;
    // E.g. with no text function, result 10 gives "certificate check failed (10)".
    return t ? t : "certificate check failed (" + std::to_string(result) + ")";
}

}  // namespace link_failure
