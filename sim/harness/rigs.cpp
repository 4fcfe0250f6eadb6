/*
 * Builds the two rigs the scenarios use. Rig's constructor starts a broker. Each subclass adds a
 * simulator of its agent's controller or cloud on the broker's port, and configures the sandbox
 * with stub scripts, environment variables and the fake Wi-Fi library preloaded. start creates the
 * fake driver folder, lets the subclass bind the script and start the simulator and the agent,
 * then looks up the agent's host pid. Heartbeats, runs and replies are counted from the
 * simulator's recorded events or from the agent's log.
 */
#include "rigs.h"

#include <signal.h>

#include <chrono>

#include "acsim.h"
#include "cloudsim.h"
#include "wait_until.h"

namespace faults {

// Serial number both rigs' agents run under; it appears in topics and is the key for the simulator
// counts.
const std::string kSn = "AB12";

namespace {

// APM_SOURCE_DIR is a macro holding the path of the source tree, where the scripts and stubs live.
const std::string kSource = APM_SOURCE_DIR;

class FenwireRig : public Rig {
  public:
    explicit FenwireRig(const sandbox::BrokerOptions &options) : Rig(options) {
        settings_.port = broker.port();
        ac_ = std::make_unique<sim::AcSim>(settings_);
        box.bind(kSource + "/sim/stubs/iface_led.sh", "/sbin/iface_led.sh");
        box.env("FENWIRE_SN", kSn);
        box.env("FENWIRE_AC_PORT", std::to_string(broker.port()));
        box.env("FENWIRE_JOIN_TIMEOUT", "1");
        box.env("FENWIRE_CONFIG_TIMEOUT", "1");
        box.env("FENWIRE_HEARTBEAT_TIMEOUT", "2");
        box.env("FENWIRE_HEARTBEAT_TIMES", "2");
        box.env("LD_PRELOAD", sandbox::lib("libfakewifi.so"));
        box.env("ASAN_OPTIONS", "verify_asan_link_order=0");
    }
    std::string name() const override { return "Fenwire"; }
    size_t heartbeats() const override { return ac_->count(kSn, "heartbeat"); }
    // Each line the agent logs on entering its run state counts once.
    size_t runs() const override { return count_lines_with(file_log(), "\tap enter run"); }
    bool answers(int timeout_ms) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t before = ac_->count(kSn, "ack");
        while (std::chrono::steady_clock::now() < deadline) {
            // Each attempt sends a new report, then waits up to 4 s for the ack count to rise
            // above its value from before the loop. An ack to an earlier attempt therefore counts
            // as well.
            ac_->send_run(kSn, 3);  // a state report: answered with an ack
            if (sandbox::wait_until([&] { return ac_->count(kSn, "ack") > before; }, 4000))
                return true;
        }
        return false;
    }
    std::string log() const override { return file_log() + box.read("stdout"); }
    std::string inbound_topic() const override { return "apsub/" + kSn; }
    void silence(bool on) override { ac_->set_answer_heartbeats(!on); }
    void send_request(unsigned n) override {
        // Request n cycles through five action codes; n = 7, for example, sends code 3 (7 % 5 =
        // 2).
        static const int kCodes[] = {0, 1, 3, 4, 5};
        ac_->send_run(kSn, kCodes[n % 5]);
    }
    size_t station_reports(const std::string &mac) const override {
        size_t n = 0;
        for (auto &e : ac_->events())
            if (e.kind == "state" && has(e.payload, "\"event\":\"online\"") && has(e.payload, mac))
                ++n;
        return n;
    }
    size_t heard(const std::string &kind) const override { return ac_->count(kSn, kind); }

  protected:
    void launch() override {
        box.bind(script.empty() ? kSource + "/examples/lua/Fenwire.lua" : script,
                 "/usr/lib/lua/Fenwire.lua");
        box.env("FAKEWIFI_DIR", "/" + wifi_rel);
        ac_->start();
        start_agent("Fenwire");
    }

  private:
    // The log, also when /var/log is a tmpfs of the sandbox's own.
    std::string file_log() const {
        // The sandbox folder is tried first. An empty result with a known pid falls back to the
        // file as the agent sees it, under its /proc root.
        std::string text = box.read("var/log/mqttlog.new");
        if (text.empty() && pid_ > 0)
            text = sandbox::slurp("/proc/" + std::to_string(pid_) + "/root/var/log/mqttlog.new");
        return text;
    }
    sim::AcSettings settings_;
    std::unique_ptr<sim::AcSim> ac_;
};

class OstrelRig : public Rig {
  public:
    explicit OstrelRig(const sandbox::BrokerOptions &options) : Rig(options) {
        settings_.port = broker.port();
        cloud_ = std::make_unique<sim::CloudSim>(settings_);
        box.bind(kSource + "/sim/stubs/iface_led.sh", "/sbin/iface_led.sh");
        box.bind(kSource + "/sim/stubs/disconnect.sh", "/usr/bin/disconnect.sh");
        box.env("OSTREL_SN", kSn);
        box.env("OSTREL_SERVER_PORT", std::to_string(broker.port()));
        box.env("OSTREL_SERVER_KEEPLIVE", "5");  // the least libmosquitto takes
        box.env("OSTREL_SERVER_INTERVAL", "2");
        box.env("LD_PRELOAD", sandbox::lib("libfakewifi.so"));
        box.env("ASAN_OPTIONS", "verify_asan_link_order=0");
    }
    std::string name() const override { return "ostrel"; }
    size_t heartbeats() const override { return cloud_->count(kSn, "heartbeat"); }
    size_t runs() const override { return count_lines(log(), "connect"); }
    bool answers(int timeout_ms) override {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        size_t before = cloud_->count(kSn, "get_resp");
        while (std::chrono::steady_clock::now() < deadline) {
            // Commands go out only while the cloud simulator is ready; otherwise the 2 s wait
            // simply passes.
            if (cloud_->ready()) cloud_->command("get " + kSn);
            if (sandbox::wait_until([&] { return cloud_->count(kSn, "get_resp") > before; }, 2000))
                return true;
        }
        return false;
    }
    std::string log() const override { return box.read("stdout") + box.read("stderr"); }
    std::string inbound_topic() const override { return "ostrel/" + kSn + "/down"; }
    void send_request(unsigned n) override {
        static const char *const kVerbs[] = {"get ", "upload ", "command ", "schedule ",
                                             "download "};
        static const char *const kArgs[] = {"", " status", " echo hi", " 2", ""};
        // Verb and argument come from the same slot; n = 2, for example, sends "command AB12 echo
        // hi".
        if (cloud_->ready()) cloud_->command(kVerbs[n % 5] + kSn + kArgs[n % 5]);
    }
    void silence(bool on) override {
        // Here silence stops the cloud simulator outright, and turning it off starts the simulator
        // again.
        if (on)
            cloud_->stop();
        else
            cloud_->start();
    }
    size_t station_reports(const std::string &mac) const override {
        size_t n = 0;
        for (auto &e : cloud_->events())
            if (e.from_ap && e.kind == "station" && has(e.payload, "\"event\":\"join\"") &&
                has(e.payload, mac))
                ++n;
        return n;
    }
    size_t heard(const std::string &kind) const override { return cloud_->count(kSn, kind); }

  protected:
    void launch() override {
        box.bind(script.empty() ? kSource + "/examples/lua/ostrel.lua" : script,
                 "/usr/lib/lua/ostrel.lua");
        box.env("FAKEWIFI_DIR", "/" + wifi_rel);
        cloud_->start();
        start_agent("ostrel");
    }

  private:
    sim::CloudSettings settings_;
    std::unique_ptr<sim::CloudSim> cloud_;
};

}  // namespace

void Rig::start() {
    // Writing a placeholder creates the fake driver folder before the agent starts. The closing
    // pid() call looks up the agent's host pid, for up to 5 s, and caches it.
    box.write(wifi_rel + "/.keep", "");
    launch();
    pid();
}

bool Rig::wait_runs(size_t n, int timeout_ms) const {
    return sandbox::wait_until([&] { return runs() >= n; }, timeout_ms);
}

void Rig::start_agent(const std::string &program) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(sandbox::bin(program));
    // argv is the wrapper, then the agent binary, then the extra arguments; with an empty wrapper
    // the binary runs directly.
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::Start how;
    how.out_fd = stdout_fd;
    agent = box.start(argv, how);
}

int Rig::pid() {
    // kill with signal 0 only checks that the cached pid still exists. A pid that is gone is
    // dropped, and a new search begins.
    if (pid_ > 0 && kill(pid_, 0) == 0) return pid_;
    pid_ = -1;
    if (!agent) return -1;
    // Under a wrapper the process carries the wrapper's name, not the agent's.
    const std::string comm = wrapper.empty() ? name() : wrapper_comm;
    // The search repeats for up to 5 s, because the sandbox may not have started the agent yet.
    // pid_ stays -1 if the agent never appears.
    sandbox::wait_until([&] { return (pid_ = sandbox::find_descendant(agent->pid(), comm)) > 0; },
                        5000);
    return pid_;
}

Figures Rig::figures() {
    Figures f;
    // With no agent pid the reads fail, and every field stays at -1.
    sandbox::read_figures(pid(), f);
    return f;
}

bool Rig::settles_to(const Figures &base, Figures &now, int timeout_ms) {
    return sandbox::wait_until(
        [&] {
            now = figures();
            // At most the base: a base read while the agent briefly held one
            // more (its log writer's file, a command's pipe) is no leak.
            return now.threads <= base.threads && now.fds <= base.fds;
        },
        timeout_ms);
}

std::string Rig::inside(const std::string &path) {
    // With no pid this gives a /proc/-1 path, which does not exist.
    return "/proc/" + std::to_string(pid()) + "/root" + path;
}

std::unique_ptr<Rig> make_rig(const std::string &agent) {
    return make_rig(agent, sandbox::BrokerOptions{});
}

std::unique_ptr<Rig> make_rig(const std::string &agent, const sandbox::BrokerOptions &options) {
    if (agent == "Fenwire") return std::make_unique<FenwireRig>(options);
    // Any name other than Fenwire gets the ostrel rig.
    return std::make_unique<OstrelRig>(options);
}

}  // namespace faults
