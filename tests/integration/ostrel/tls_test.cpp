// ostrel's TLS session against a real mosquitto TLS listener, with
// certificates made for each test. The virtual clock stays installed: the
// pauses between connect attempts take no time, the handshake is real.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "broker.h"
#include "clock.h"
#include "files.h"
#include "locks.h"
#include "mqtt_lib.h"
#include "mqtt_probe.h"
#include "mqtt_session.h"
#include "ostrel_fixture.h"
#include "states.h"
#include "test_certs.h"

namespace ostrel_test {
namespace {

using sandbox::Broker;
using sandbox::MqttProbe;
using sandbox::TlsListener;
using sandbox::wait_until;
using testcerts::CertPair;
using testcerts::TestCa;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Whether the linked libmosquitto was built with TLS: without, its TLS call
// answers "not supported" before looking at a file.
bool library_has_tls() {
    static const bool has = [] {
        mosquitto_lib_init();
        struct mosquitto *m = mosquitto_new("tls-probe", true, nullptr);
        const int rc = m ? mosquitto_tls_set(m, nullptr, "/", nullptr, nullptr, nullptr)
                         : int{MOSQ_ERR_NOMEM};
        if (m) mosquitto_destroy(m);
        return rc != MOSQ_ERR_NOT_SUPPORTED;
    }();
    return has;
}

// A build whose libmosquitto is meant to have TLS (the target's) runs every
// TLS test: a skip there would hide a library that lost it.
#ifdef APM_MOSQUITTO_WITH_TLS
#define NEEDS_TLS() ASSERT_TRUE(library_has_tls()) << "this build's libmosquitto was to have TLS"
#else
#define NEEDS_TLS() \
    if (!library_has_tls()) GTEST_SKIP() << "libmosquitto built without TLS"
#endif

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class TlsLink : public OstrelTest {
  protected:
    void SetUp() override {
        OstrelTest::SetUp();
        mqtt_set_transport(nullptr);  // publish through the session
        mqtt_connect = 0;
    }
    void TearDown() override {
        mqtt_session::close(false);
        mqtt_set_lib(nullptr);
        OstrelTest::TearDown();
    }
    // The script's TLS settings: broker port and files.
    void settings(int port, const std::string &cafile, const CertPair &client = {}) {
        lua("server_tls = true server_port = " + std::to_string(port) + " server_cafile = '" +
            cafile + "' server_certfile = '" + client.cert + "' server_keyfile = '" + client.key +
            "'");
    }
    // What the join state reads before mqtt_init.
    void read_tls_settings() {
        read_settings();
        server_tls_init(L);
    }
    // The join state's entry (settings, mqtt_init, ...), its output kept.
    int enter_join(std::string *out) {
        CaptureStdout();
        int next = ostrel_step(STATE_JOIN);
        *out = GetCapturedStdout();
        return next;
    }
    // A session that was refused after `attempts` (3, a second apart, or 1
    // when refused before any): the reset path, one line for the reason
    // however many attempts failed, and the broker never saw the agent's
    // MQTT connect.
    void expect_refused(const Broker &broker, int attempts, const std::string &line) {
        std::string out;
        forget_connect_failures();
        const double before = clock.elapsed();
        EXPECT_EQ(enter_join(&out), STATE_RESET);
        EXPECT_EQ(count(out, line), 1) << out;
        EXPECT_EQ(mqtt_connect.load(), 0);
        EXPECT_EQ(clock.elapsed() - before, attempts - 1);
        EXPECT_EQ(count(broker.log(), "as tavrin_AB12"), 0) << broker.log();
    }

    TestCa ca{"Cloud CA"};
    CertPair server = ca.issue("127.0.0.1", "IP:127.0.0.1");
};

TEST_F(TlsLink, VerifiedBrokerCarriesTheSessionBothWays) {
    NEEDS_TLS();
    Broker broker(TlsListener{"", server.cert, server.key});
    settings(broker.tls_port(), ca.cafile());
    read_tls_settings();
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
    EXPECT_NE(broker.log().find("on port " + std::to_string(broker.tls_port())), std::string::npos);
    EXPECT_EQ(count(broker.log(), "as tavrin_AB12"), 1) << broker.log();

    MqttProbe cloud(broker.port(), "cloud");  // the broker's plain listener
    cloud.subscribe("t/#");
    // Retained: it reaches the agent whether its subscription is in place yet or not.
    cloud.publish("t/sub", "join-ok", 1, true);
    ASSERT_TRUE(wait_until([] { return AP_STATE.load() == 1; }));
    {
        ScriptLock lock(lua_mutex);
        EXPECT_EQ(lua_strings("calls"), std::vector<std::string>{"join:join-ok"});
    }
    mqtt_send_msg("hb", "logger", nullptr, 2);
    ASSERT_TRUE(cloud.wait_heard(2));
    EXPECT_EQ(cloud.heard()[1].topic, "t/logger");
    EXPECT_EQ(cloud.heard()[1].payload, "hb");
}

// A broker killed in the middle of a TLS session, then back with a
// certificate that fails the check, then with the right one again: the
// session comes back by itself (the library's own reconnects ended for good
// after the first TLS error), with one line for the failed check.
TEST_F(TlsLink, TheLinkComesBackAfterTheBrokerIsKilledAndAfterAFailedCheck) {
    NEEDS_TLS();
    plat::set_clock(nullptr);  // the network thread's waits are real ones
    TestCa other("Other CA");
    const CertPair wrong = other.issue("127.0.0.1", "IP:127.0.0.1");
    // The broker's files, which the test swaps between its runs.
    const CertPair files{ca.file("broker.pem", sandbox::slurp(server.cert)),
                         ca.file("broker.key", sandbox::slurp(server.key))};
    auto use = [&](const CertPair &pair) {
        ca.file("broker.pem", sandbox::slurp(pair.cert));
        ca.file("broker.key", sandbox::slurp(pair.key));
    };
    Broker broker(TlsListener{"", files.cert, files.key});
    settings(broker.tls_port(), ca.cafile());
    read_tls_settings();
    CaptureStdout();
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));

    ::kill(broker.pid(), SIGKILL);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 0; }, 15000));
    broker.stop();
    use(wrong);
    broker.start();
    std::this_thread::sleep_for(std::chrono::seconds(4));  // a pause, then tries at 1 and 2 s
    EXPECT_EQ(mqtt_connect.load(), 0);
    broker.stop();
    use(server);
    broker.start();
    EXPECT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }, 20000));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(count(out, "tls connect failed: unable to get local issuer certificate\n"), 1) << out;
}

TEST_F(TlsLink, BrokerThatFailsTheChecksIsAFailedConnectAndTheResetPath) {
    NEEDS_TLS();
    TestCa other("Other CA");
    const struct {
        const char *what;
        CertPair cert;
        std::string cafile;
        const char *reason;  // the certificate check's own
    } cases[] = {
        {"CA other than the broker's", server, other.cafile(),
         "unable to get local issuer certificate"},
        {"expired certificate", ca.issue("127.0.0.1", "IP:127.0.0.1", -1), ca.cafile(),
         "certificate has expired: is the clock set?"},
        {"certificate for another name", ca.issue("other.example", "DNS:other.example"),
         ca.cafile(), "the broker's certificate is not for this host name"},
        {"no CA given: the system's, which know no test CA", server, "",
         "unable to get local issuer certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Broker broker(TlsListener{"", c.cert.cert, c.cert.key});
        settings(broker.tls_port(), c.cafile);
        expect_refused(broker, 3, "tls connect failed: " + std::string(c.reason) + "\n");
    }
}

TEST_F(TlsLink, BrokerAskingForAClientCertificateTakesOnlyOneItsCaSigned) {
    NEEDS_TLS();
    Broker broker(TlsListener{ca.cafile(), server.cert, server.key, true});
    TestCa other("Other CA");
    const struct {
        const char *what;
        CertPair client;
    } refused[] = {
        {"withheld", {}},
        {"signed by another CA", other.issue("AB12", "DNS:ap.example")},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        settings(broker.tls_port(), ca.cafile(), c.client);
        expect_refused(broker, 3, "tls connect failed: ");
    }

    settings(broker.tls_port(), ca.cafile(), ca.issue("AB12", "DNS:ap.example"));
    read_tls_settings();
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
    EXPECT_EQ(count(broker.log(), "as tavrin_AB12"), 1) << broker.log();
}

// The agent is pointed at the plain listener here: a session that went on
// without TLS would connect there.
TEST_F(TlsLink, FilesTheLibraryCannotUseRefuseTheSessionInsteadOfGoingPlain) {
    NEEDS_TLS();
    Broker broker(TlsListener{"", server.cert, server.key});
    const std::string junk = ca.file("junk.pem", "not a certificate\n");
    const struct {
        const char *what;
        std::string cafile;
        CertPair client;
        int attempts;  // refused at once, or after every attempt
    } cases[] = {
        {"CA file missing", "/nonexistent/ca.pem", {}, 1},
        {"certificate without its key", ca.cafile(), {server.cert, ""}, 1},
        {"CA file not a certificate", junk, {}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        settings(broker.port(), c.cafile, c.client);
        expect_refused(broker, c.attempts, "tls connect failed: ");
    }
}

TEST_F(TlsLink, BuildWithoutTlsRefusesTheSessionThatAsksForIt) {
    Broker broker;
    static MqttLib lib = mqtt_real_lib();
    lib.tls_set = [](struct mosquitto *, const char *, const char *, const char *, const char *,
                     int (*)(char *, int, int, void *)) { return int{MOSQ_ERR_NOT_SUPPORTED}; };
    mqtt_set_lib(&lib);
    settings(broker.port(), ca.cafile());
    std::string out;
    EXPECT_EQ(enter_join(&out), STATE_RESET);
    EXPECT_EQ(out, "tls not supported by this build, session refused\n");
    EXPECT_EQ(count(broker.log(), "as tavrin_AB12"), 0) << broker.log();
}

// The real library of a build without TLS (the target's second libmosquitto,
// ostrel_notls_integration): its refusal is the session's, and nothing
// reaches the broker.
TEST_F(TlsLink, LibraryWithoutTlsRefusesTheSessionThatAsksForIt) {
#ifdef APM_MOSQUITTO_WITHOUT_TLS
    ASSERT_FALSE(library_has_tls()) << "this build's libmosquitto was to have no TLS";
#else
    if (library_has_tls()) GTEST_SKIP() << "libmosquitto built with TLS";
#endif
    Broker broker;
    settings(broker.port(), ca.cafile());
    std::string out;
    EXPECT_EQ(enter_join(&out), STATE_RESET);
    EXPECT_EQ(out, "tls not supported by this build, session refused\n");
    EXPECT_EQ(mqtt_connect.load(), 0);
    EXPECT_EQ(count(broker.log(), "as tavrin_AB12"), 0) << broker.log();
}

TEST_F(TlsLink, WithoutServerTlsTheFilesAreIgnoredAndTheLinkIsPlain) {
    Broker broker;
    settings(broker.port(), "/nonexistent/ca.pem");
    lua("server_tls = false");
    read_tls_settings();
    ASSERT_EQ(mqtt_init(), 1);
    ASSERT_TRUE(wait_until([] { return mqtt_connect.load() == 1; }));
}

}  // namespace
}  // namespace ostrel_test
