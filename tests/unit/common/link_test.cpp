// The words a failed connect is logged with, and the waits between the
// session's own attempts once its link is lost.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <string>

#include "link_backoff.h"
#include "link_failure.h"
#include "retry_jitter.h"

namespace {

using link_failure::Facts;

// A connack of -1 means no CONNACK code; limit_s 10 is where "timed out after 10 s" gets its
// number.
Facts facts(int rc, int err = 0, int connack = -1) {
    Facts f;
    f.rc = rc;
    f.err = err;
    f.connack = connack;
    f.limit_s = 10;
    return f;
}

// Facts for a TLS failure: the certificate check result and its text, plus any text from the TLS
// library.
Facts tls(long verify, const std::string &text, const std::string &library = "") {
    Facts f = facts(MOSQ_ERR_TLS);
    f.verify = verify;
    f.verify_text = text;
    f.library = library;
    return f;
}

// A CONNACK code decides the words even when rc is a protocol error, as code 6 shows; EPROTO and a
// lost connection read as closed by the peer; verify results 9 and 10 add the clock question; a
// host name failure reported by the library gets its own words; with no check result, the library
// text is passed through.
TEST(LinkFailure, EachWayAConnectFailsHasItsOwnWords) {
    const struct {
        const char *what;
        Facts facts;
        std::string reason;
    } cases[] = {
        {"name unknown", facts(MOSQ_ERR_EAI, EAI_NONAME),
         std::string("name not resolved (") + gai_strerror(EAI_NONAME) + ")"},
        {"name server silent", facts(MOSQ_ERR_EAI, EAI_AGAIN),
         std::string("name not resolved (") + gai_strerror(EAI_AGAIN) + ")"},
        {"nobody listens", facts(MOSQ_ERR_ERRNO, ECONNREFUSED), "connection refused"},
        {"reset", facts(MOSQ_ERR_ERRNO, ECONNRESET), "connection closed by the peer"},
        {"handshake ended by the peer", facts(MOSQ_ERR_ERRNO, EPROTO),
         "connection closed by the peer"},
        {"no route", facts(MOSQ_ERR_ERRNO, EHOSTUNREACH), std::strerror(EHOSTUNREACH)},
        {"no answer in time", facts(MOSQ_ERR_TIMEOUT), "timed out after 10 s"},
        {"accepted, then nothing", facts(MOSQ_ERR_KEEPALIVE), "no answer from the broker"},
        {"closed before the answer", facts(MOSQ_ERR_CONN_LOST), "connection closed by the peer"},
        {"not MQTT", facts(MOSQ_ERR_PROTOCOL), "the peer does not speak MQTT (protocol error)"},
        {"bad protocol version", facts(MOSQ_ERR_CONN_REFUSED, 0, 1),
         "refused by the broker: unacceptable protocol version (1)"},
        {"identifier", facts(MOSQ_ERR_CONN_REFUSED, 0, 2),
         "refused by the broker: identifier rejected (2)"},
        {"unavailable", facts(MOSQ_ERR_CONN_REFUSED, 0, 3),
         "refused by the broker: broker unavailable (3)"},
        {"credentials", facts(MOSQ_ERR_CONN_REFUSED, 0, 4),
         "refused by the broker: bad user name or password (4)"},
        {"not authorised", facts(MOSQ_ERR_CONN_REFUSED, 0, 5),
         "refused by the broker: not authorised (5)"},
        {"a code MQTT 3.1.1 does not have", facts(MOSQ_ERR_PROTOCOL, 0, 6),
         "refused by the broker: unknown return code (6)"},
        {"clock behind", tls(9, "certificate is not yet valid"),
         "certificate is not yet valid: is the clock set?"},
        {"clock ahead", tls(10, "certificate has expired"),
         "certificate has expired: is the clock set?"},
        {"another CA", tls(20, "unable to get local issuer certificate"),
         "unable to get local issuer certificate"},
        {"another name", tls(1, "unspecified", "Error: host name verification failed."),
         "the broker's certificate is not for this host name"},
        {"handshake without a check", tls(0, "", "OpenSSL Error[0]: bad record"),
         "OpenSSL Error[0]: bad record"},
    };
    for (const auto &c : cases) EXPECT_EQ(link_failure::describe(c.facts), c.reason) << c.what;
}

// With the jitter source fixed at 0.5, the wait after a loss is half a second and the failure
// waits double from 1 s until they are capped at 30 s.
TEST(LinkBackoff, TheFirstTryComesWithinASecondThenTheWaitsGrowToHalfAMinute) {
    retry_jitter::set_source([] { return 0.5; });  // the nominal waits
    LinkBackoff b;
    EXPECT_EQ(b.after_loss_us(), 500000u);
    const uint64_t grown[] = {1, 2, 4, 8, 16, 30, 30, 30};
    for (uint64_t s : grown) EXPECT_EQ(b.after_failure_us(), s * 1000000) << s;
    // After reset the failure waits start again at one second.
    b.reset();
    EXPECT_EQ(b.after_failure_us(), 1000000u);  // an accepted connect starts again
    // A wait after a loss also restarts the failure sequence, so the next failure wait is one
    // second again.
    EXPECT_LT(b.after_loss_us(), 1000000u);
    EXPECT_EQ(b.after_failure_us(), 1000000u);  // so does a lost link

    // Even near the top of the spread, the wait after a loss stays under a second and no failure
    // wait goes past kMostUs.
    retry_jitter::set_source([] { return 0.999; });  // the longest the spread gives
    LinkBackoff longest;
    EXPECT_LT(longest.after_loss_us(), 1000000u);
    for (int i = 0; i < 10; ++i) EXPECT_LE(longest.after_failure_us(), LinkBackoff::kMostUs);
    // A source of 0.0 makes the wait after a loss zero.
    retry_jitter::set_source([] { return 0.0; });  // the shortest
    LinkBackoff shortest;
    EXPECT_EQ(shortest.after_loss_us(), 0u);
    EXPECT_EQ(shortest.after_failure_us(), LinkBackoff::kLeastUs);  // never below a second
    // Clears the fixed source so it does not reach later tests.
    retry_jitter::set_source(nullptr);
}

}  // namespace
