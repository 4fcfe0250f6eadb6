/*
 * Runs the fleet from setup to exit status: run prepares the folder and broker, starts the two
 * simulators, builds every AP, starts the churn thread, then launches APs at the set rate until
 * all are up or the ramp time passes, holds them (restarting broker and simulators when asked),
 * prints the summary and shuts everything down. The simulators' event callbacks feed view_, which
 * decides each AP's stage, lateness and missed heartbeats. started_ is shared with the churn
 * thread, which only touches APs below it, and churning_ ends that thread. stop_requested, set
 * from the signal handler, cuts both loops short.
 */
#include "fleet_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "acsim.h"
#include "broker.h"
#include "cloudsim.h"
#include "files.h"
#include "fleet_ap.h"
#include "fleet_connects.h"
#include "fleet_timeline.h"
#include "fleet_view.h"
#include "proc_figures.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;
using sandbox::children_of;
using sandbox::count_lines_with;
using sandbox::cpu_ns;
using sandbox::private_dirty_kb;
using sandbox::process_cpu_ns;
using sandbox::thread_cpu_ns;

// Written only by request_fleet_stop from SIGINT or SIGTERM; volatile sig_atomic_t is the type a
// handler may set.
volatile std::sig_atomic_t stop_requested = 0;

// CPU times at one instant, in nanoseconds.
struct Snapshot {
    double at = 0;  // seconds since the fleet began
    // agents sums each found agent, sandboxes each launcher plus its direct children, broker the
    // fleet's own broker.
    double agents = 0, sandboxes = 0, broker = 0;
    std::map<std::string, double> own;  // this process's threads by name
    // Unlike the fields above these are /proc/stat clock ticks, used only as a ratio of each
    // other.
    double machine_busy = 0, machine_all = 0;
};

// Busy and total time of all cores, from the first line of /proc/stat.
void machine_times(double &busy, double &all) {
    std::ifstream f("/proc/stat");
    std::string cpu;
    f >> cpu;
    // Ten numbers after the "cpu" label; fields an older kernel lacks stay 0.
    double v[10] = {};
    for (double &x : v) f >> x;
    all = 0;
    // user, nice, system, idle, iowait, irq, softirq and steal; guest and guest_nice are left out.
    for (int i = 0; i < 8; ++i) all += v[i];  // guest time is counted in user already
    busy = all - v[3] - v[4];                 // idle, iowait
}

// Percent of one core: 2e9 ns over 4 s is 50; a zero-length window gives 0.
double share(double ns, double seconds) {
    return seconds > 0 ? 100.0 * ns / (seconds * 1e9) : 0;
}

void figure(const char *name, double value, const char *unit) {
    std::printf("summary %-28s %10.6g %s\n", name, value, unit);
}

// What a simulator hears comes on its network thread (libmosquitto's,
// named "mosquitto loop"); it is renamed after the simulator, once, so that
// its CPU shows apart in the summary.
void name_network_thread(bool heard, std::atomic<bool> &named, const char *name) {
    // exchange lets only the first event from an AP rename; PR_SET_NAME renames the calling
    // thread, the one running the callback.
    if (heard && !named.exchange(true)) prctl(PR_SET_NAME, name);
}

// Where the fleet's folder goes: $TMPDIR when set, otherwise a tmpfs
// (/dev/shm) when there is one. The churn rewrites each AP's station tables
// at every event, which costs many times more on a disk file system.
std::string default_parent() {
    const char *tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    // /dev/shm only when it is writable and searchable.
    return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

// Attempts to start the broker again after a restart's stop.
constexpr int kBrokerStarts = 6;

// Each AP's output (ostrel's log) is kept within twice this.
constexpr long kOutputBound = 1L << 20;

class Fleet {
  public:
    // now() counts from t0_ on the steady clock; epoch_at_zero_ is the wall clock at the same
    // moment, which puts broker log epochs on now()'s scale.
    explicit Fleet(const FleetOptions &o)
        : o_(o),
          t0_(Clock::now()),
          epoch_at_zero_(
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count()) {}
    ~Fleet() { shut_down(); }
    int run();

  private:
    double now() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    bool prepare();
    bool start_simulators();
    void make_aps();
    void start_due();
    void churn_loop();
    bool all_up() const;
    void progress();
    Snapshot snapshot();
    void summary(const Snapshot &a, const Snapshot &b, double all_run);
    void shut_down();
    pid_t broker_pid() const { return broker_ ? broker_->pid() : -1; }
    bool restarts_wanted() const { return o_.restart_at >= 0; }
    void restart();
    void sample_timeline();
    void restart_figures();
    void write_report();

    FleetOptions o_;
    Clock::time_point t0_;
    FleetPaths paths_;
    std::string dir_;
    std::unique_ptr<sandbox::Broker> broker_;
    FleetView view_;
    std::unique_ptr<AcSim> ac_;
    std::unique_ptr<CloudSim> cloud_;
    std::vector<std::unique_ptr<FleetAp>> aps_;
    std::atomic<bool> ac_named_{false}, cloud_named_{false};
    std::atomic<size_t> started_{0};
    double launch_began_ = -1, started_all_at_ = -1;
    int ended_ = 0;
    std::atomic<bool> churning_{false};
    std::thread churn_;
    std::atomic<long> churn_sent_{0}, churn_lost_{0};
    // The timeline (with --report) and the restarts.
    double epoch_at_zero_;
    std::vector<TimelineRow> timeline_;
    TimelineRow last_row_;
    // -1 means no sample yet, so the first row gets no CPU share.
    double last_cpu_[3] = {-1, -1, -1};  // agents, broker, simulators: ns at the last row
    std::vector<double> restarts_;
    int restarts_done_ = 0;
};

bool Fleet::prepare() {
    std::error_code ec;
    // bin is the running executable's folder, or "." when /proc/self/exe cannot be read; lib is
    // its sibling lib folder.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    paths_.bin = ec ? "." : exe.parent_path().string();
    paths_.lib = paths_.bin + "/../lib";
    paths_.source = APM_SOURCE_DIR;
    if (o_.dir.empty()) {
        std::string tmpl = default_parent() + "/fleet-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the new folder's path.
        if (!mkdtemp(tmpl.data())) {
            std::perror("fleet: mkdtemp");
            return false;
        }
        dir_ = tmpl;
    } else {
        dir_ = o_.dir;
        fs::create_directories(dir_, ec);
    }
    // The broker holds a descriptor per agent; the children inherit the limit.
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    // The soft limit is raised to the hard one; the warning concerns the fleet's own broker only,
    // e.g. a limit of 1024 warns at 1000 agents.
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    if (o_.port == 0 && r.rlim_cur < static_cast<rlim_t>(o_.agents) + 64)
        std::printf(
            "fleet: the descriptor limit %lu is below %d agents: the broker will refuse some\n",
            static_cast<unsigned long>(r.rlim_cur), o_.agents);
    // Port 0 means no -b was given; the own broker's port then replaces it, so the port is set in
    // both cases after prepare.
    if (o_.port == 0) {
        fs::create_directories(dir_ + "/broker", ec);
        sandbox::BrokerOptions options;
        options.dir = dir_ + "/broker";
        options.log_all = false;
        // Connection lines are logged only when the restart figures or the timeline will read them
        // back.
        options.log_connections = restarts_wanted() || !o_.report.empty();
        options.unlimited_connections = true;
        try {
            broker_ = std::make_unique<sandbox::Broker>(options);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "fleet: %s\n", e.what());
            return false;
        }
        o_.port = broker_->port();
        std::printf("fleet: broker on 127.0.0.1:%d, folder %s\n", o_.port, dir_.c_str());
    } else {
        std::printf("fleet: broker %s:%d, folder %s\n", o_.host.c_str(), o_.port, dir_.c_str());
    }
    return true;
}

bool Fleet::start_simulators() {
    if (!o_.simulators) return true;
    AcSettings ac;
    ac.host = o_.host;
    ac.port = o_.port;
    ac.keep_events = false;
    ac_ = std::make_unique<AcSim>(ac);
    // Fenwire's stages from the controller simulator: join and config from the AP, config_resp the
    // simulator's reply accepting it, heartbeat or state keeping it alive; the callback runs on
    // the simulator's thread and times with now().
    ac_->on_event([this](const SimEvent &e) {
        name_network_thread(e.from_ap, ac_named_, "acsim");
        double t = now();
        if (e.from_ap && e.kind == "join") view_.join_heard(e.sn, "Fenwire", t);
        if (e.from_ap && e.kind == "config") view_.config_heard(e.sn, "Fenwire", t);
        if (!e.from_ap && e.kind == "config_resp") view_.config_accepted(e.sn, "Fenwire", t);
        if (e.from_ap && (e.kind == "heartbeat" || e.kind == "state"))
            view_.life_heard(e.sn, "Fenwire", t);
    });
    ac_->start();
    CloudSettings cs;
    cs.host = o_.host;
    cs.port = o_.port;
    cs.keep_events = false;
    cloud_ = std::make_unique<CloudSim>(cs);
    cloud_->on_event([this](const SimEvent &e) {
        name_network_thread(e.from_ap, cloud_named_, "cloudsim");
        double t = now();
        if (e.from_ap && e.kind == "join") view_.join_heard(e.sn, "ostrel", t);
        if (e.from_ap && e.kind == "config") view_.config_heard(e.sn, "ostrel", t);
        if (!e.from_ap && e.kind == "config_resp") view_.config_accepted(e.sn, "ostrel", t);
        if (e.from_ap && e.kind == "heartbeat") view_.life_heard(e.sn, "ostrel", t);
    });
    cloud_->start();
    // Up to about 10 s for both simulators to subscribe.
    for (int i = 0; i < 100 && !(ac_->ready() && cloud_->ready()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!ac_->ready() || !cloud_->ready()) {
        std::fprintf(stderr, "fleet: the simulators could not subscribe on %s:%d\n",
                     o_.host.c_str(), o_.port);
        return false;
    }
    return true;
}

void Fleet::make_aps() {
    // Fenwire sends a heartbeat on every (timeout + 1)th tick of a second.
    view_.set_default_period("Fenwire", o_.fenwire_heartbeat + 1);
    view_.set_default_period("ostrel", o_.ostrel_interval);
    for (int i = 0; i < o_.agents; ++i) {
        ApSettings s;
        // With mix, even positions run Fenwire and odd ones ostrel.
        s.kind = o_.kind == "mix" ? (i % 2 ? "ostrel" : "Fenwire") : o_.kind;
        char sn[64];
        // Prefix FL, first 0, AP 12 gives FL0012; numbers past 9999 just take more digits.
        std::snprintf(sn, sizeof sn, "%s%04d", o_.prefix.c_str(), o_.first + i);
        s.sn = sn;
        s.dir = dir_ + "/" + s.sn;
        s.host = o_.host;
        s.port = o_.port;
        s.heartbeat = s.kind == "Fenwire" ? o_.fenwire_heartbeat : o_.ostrel_interval;
        // The station MACs follow the serial number's number, not the position in this fleet.
        s.index = o_.first + i;
        view_.add(s.sn, s.kind,
                  s.kind == "Fenwire" ? o_.fenwire_heartbeat + 1 : o_.ostrel_interval);
        aps_.push_back(std::make_unique<FleetAp>(s, paths_));
    }
}

// Starts the APs whose turn has come at the fleet's rate.
void Fleet::start_due() {
    if (launch_began_ < 0) launch_began_ = now();
    // With rate 50, 0.5 s after launching began 26 APs are due; the +1 starts the first at once. A
    // failed start is still counted and never retried.
    size_t due = static_cast<size_t>((now() - launch_began_) * o_.rate) + 1;
    while (started_ < aps_.size() && started_ < due) {
        std::string error;
        if (!aps_[started_]->start(error)) std::fprintf(stderr, "fleet: %s\n", error.c_str());
        ++started_;
        if (started_ == aps_.size()) started_all_at_ = now();
    }
}

// Every AP gets a station event every churn_s seconds, the APs spread over
// that time.
void Fleet::churn_loop() {
    // 100 ms slots; churn_s 10 gives 100, and AP i fires when tick + i is a multiple of it, so AP
    // 3 fires at ticks 97, 197 and so on.
    const long slots = o_.churn_s * 10L;
    for (long tick = 0; churning_; ++tick) {
        // Read once per tick, so an AP started meanwhile waits for the next tick.
        size_t n = started_;
        for (size_t i = 0; i < n && churning_; ++i) {
            if ((tick + static_cast<long>(i)) % slots != 0) continue;
            FleetAp &ap = *aps_[i];
            // Without simulators no stage is known, so every started AP churns.
            bool in_run = !o_.simulators || view_.stage(ap.settings().sn) == Stage::Run;
            if (!in_run) continue;
            ++churn_sent_;
            // sent counts attempts; lost counts those whose save or delivery failed.
            if (!ap.churn()) ++churn_lost_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool Fleet::all_up() const {
    if (started_ < aps_.size()) return false;
    return o_.simulators ? view_.all_run_at() >= 0 : true;
}

void Fleet::progress() {
    ended_ = 0;
    for (size_t i = 0; i < started_; ++i) {
        // running() also reaps a sandbox that ended; ended_ is recounted on each call, and output
        // is bounded at the same pace, every second while ramping and every 10 s while holding.
        ended_ += !aps_[i]->running();
        aps_[i]->bound_output(kOutputBound);
    }
    double t = now();
    // count[0..3] are waiting, join, config and run, as printed.
    StageCounts c = view_.counts(t);
    if (o_.simulators) {
        std::printf(
            "fleet %6.0f s  started %zu/%zu  waiting %d  join %d  config %d  run %d"
            "  late %d  ended %d\n",
            t, started_.load(), aps_.size(), c.count[0], c.count[1], c.count[2], c.count[3], c.late,
            ended_);
    } else {
        std::printf("fleet %6.0f s  started %zu/%zu  ended %d\n", t, started_.load(), aps_.size(),
                    ended_);
    }
    std::fflush(stdout);
}

Snapshot Fleet::snapshot() {
    Snapshot s;
    s.at = now();
    for (auto &ap : aps_) {
        // agent() searches below the launcher again on each call until it finds the agent.
        pid_t a = ap->agent();
        if (a > 0) s.agents += cpu_ns(a);
        if (ap->launcher() > 0) {
            s.sandboxes += cpu_ns(ap->launcher(), false);
            for (pid_t init : children_of(ap->launcher())) s.sandboxes += cpu_ns(init, false);
        }
    }
    if (broker_pid() > 0) s.broker = cpu_ns(broker_pid(), false);
    s.own = thread_cpu_ns(getpid());
    machine_times(s.machine_busy, s.machine_all);
    return s;
}

void Fleet::summary(const Snapshot &a, const Snapshot &b, double all_run) {
    double window = b.at - a.at;
    int fenwire = 0, ostrel = 0, in_run = 0, logged_misses = 0;
    long agent_kb = 0, agent_max_kb = 0, sandbox_kb = 0;
    int measured = 0;
    for (auto &ap : aps_) {
        bool is_fenwire = ap->settings().kind == "Fenwire";
        (is_fenwire ? fenwire : ostrel)++;
        in_run += view_.stage(ap->settings().sn) == Stage::Run;
        // Fenwire's misses come from its own log lines, apart from the view's count.
        if (is_fenwire)
            logged_misses += static_cast<int>(count_lines_with(ap->log_text(), "Heartbeat miss"));
        pid_t pid = ap->agent();
        long kb = pid > 0 ? private_dirty_kb(pid) : -1;
        // APs with no agent pid or unreadable memory are left out; measured counts the rest and
        // divides the means and the per-agent CPU.
        if (kb < 0) continue;
        ++measured;
        agent_kb += kb;
        if (kb > agent_max_kb) agent_max_kb = kb;
        sandbox_kb += std::max(0L, private_dirty_kb(ap->launcher()));
        for (pid_t init : children_of(ap->launcher()))
            sandbox_kb += std::max(0L, private_dirty_kb(init));
    }
    int rejoins = 0;
    for (const auto &kv : view_.records()) rejoins += kv.second.rejoins;
    // A thread that a restart of the simulators ended takes its time with
    // it: the figure is then at least 0.
    auto own = [&](const char *name) {
        // A thread name missing from a snapshot counts as 0 ns.
        auto at = b.own.find(name), aa = a.own.find(name);
        return share(std::max(0.0, (at == b.own.end() ? 0 : at->second) -
                                       (aa == a.own.end() ? 0 : aa->second)),
                     window);
    };
    std::printf("\n");
    figure("agents", static_cast<double>(aps_.size()), "");
    figure("agents_fenwire", fenwire, "");
    figure("agents_ostrel", ostrel, "");
    figure("started_all_s", started_all_at_, "s");
    figure("all_run_s", all_run, "s");
    figure("held_s", window, "s");
    figure("in_run_at_end", in_run, "");
    figure("ended", ended_, "");
    // Counted at this moment, not at the second snapshot.
    figure("missed_heartbeats", view_.missed(now()), "");
    figure("fenwire_logged_misses", logged_misses, "");
    figure("rejoins", rejoins, "");
    figure("churn_events", static_cast<double>(churn_sent_), "");
    figure("churn_events_lost", static_cast<double>(churn_lost_), "");
    // Integer division: the mean is whole kB.
    figure("agent_private_dirty_mean", measured ? agent_kb / measured : 0, "kB");
    figure("agent_private_dirty_max", agent_max_kb, "kB");
    figure("sandbox_private_dirty_mean", measured ? sandbox_kb / measured : 0, "kB");
    figure("broker_private_dirty", broker_pid() > 0 ? private_dirty_kb(broker_pid()) : 0, "kB");
    figure("simulators_private_dirty", private_dirty_kb(getpid()), "kB");
    figure("cpu_agents", share(b.agents - a.agents, window), "%");
    figure("cpu_per_agent", measured ? share(b.agents - a.agents, window) / measured : 0, "%");
    figure("cpu_sandboxes", share(b.sandboxes - a.sandboxes, window), "%");
    figure("cpu_broker", share(b.broker - a.broker, window), "%");
    figure("cpu_acsim", own("acsim"), "%");
    figure("cpu_cloudsim", own("cloudsim"), "%");
    figure("cpu_churn", own("churn"), "%");
    figure("cpu_fleet", own("fleet"), "%");
    double all = b.machine_all - a.machine_all;
    figure("machine_busy", all > 0 ? 100.0 * (b.machine_busy - a.machine_busy) / all : 0,
           "% of all cores");
    std::fflush(stdout);
}

void Fleet::shut_down() {
    // The churn thread ends first so it no longer touches aps_; every AP gets SIGTERM before any
    // is reaped so they end side by side, then the simulators, the broker and the folder (kept
    // with -k). dir_ is cleared so the destructor's second call removes nothing.
    churning_ = false;
    if (churn_.joinable()) churn_.join();
    for (auto &ap : aps_) ap->stop();
    for (auto &ap : aps_) ap->reap(5000);
    aps_.clear();
    if (cloud_) cloud_->stop();
    if (ac_) ac_->stop();
    broker_.reset();
    if (!dir_.empty() && !o_.keep) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    dir_.clear();
}

// The broker and both simulators go and come back, as a vendor's restart
// of the controller would: the simulators stop first, the broker restarts
// on its port, the simulators start again. The APs find their own way back.
void Fleet::restart() {
    // Recorded before anything stops, so restart_figures measures from this moment.
    double t = now();
    restarts_.push_back(t);
    ++restarts_done_;
    std::printf("fleet %6.0f s  restart %d of the broker and the simulators\n", t, restarts_done_);
    std::fflush(stdout);
    if (cloud_) cloud_->stop();
    if (ac_) ac_->stop();
    // broker_ is set here, since a restart is scheduled only with the fleet's own broker.
    broker_->stop();
    // The moment the broker goes, every AP reacts at once (resets, recovery
    // commands): on one machine with thousands of them the new broker may
    // take longer than its 10 s to listen, so it is asked again.
    for (int attempt = 1; attempt <= kBrokerStarts; ++attempt) {
        try {
            broker_->start();
            break;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "fleet: %s (attempt %d of %d)\n", e.what(), attempt,
                         kBrokerStarts);
        }
    }
    if (ac_) ac_->start();
    if (cloud_) cloud_->start();
}

// One row a second: stages from the simulators' view, ended agents, CPU
// since the last row, memory (every tenth row; the rows between repeat it).
void Fleet::sample_timeline() {
    TimelineRow r;
    r.t = now();
    StageCounts c = view_.counts(r.t);
    r.waiting = c.count[0];
    r.join = c.count[1];
    r.config = c.count[2];
    r.run = c.count[3];
    r.late = c.late;
    r.ended = ended_;
    r.missed = view_.missed(r.t);
    double cpu[3] = {0, 0, 0};
    for (size_t i = 0; i < started_; ++i)
        if (pid_t a = aps_[i]->agent(); a > 0) cpu[0] += std::max(0.0, process_cpu_ns(a));
    if (broker_pid() > 0) cpu[1] = std::max(0.0, process_cpu_ns(broker_pid()));
    cpu[2] = std::max(0.0, process_cpu_ns(getpid()));
    // The first row has no interval, and its share stays 0.
    double seconds = timeline_.empty() ? 0 : r.t - timeline_.back().t;
    double *shares[3] = {&r.cpu_agents, &r.cpu_broker, &r.cpu_simulators};
    for (int k = 0; k < 3; ++k) {
        // A sum that dropped, as when an agent ended and its time left it, gives no share for this
        // row and only resets the baseline.
        if (last_cpu_[k] >= 0 && cpu[k] >= last_cpu_[k])
            *shares[k] = share(cpu[k] - last_cpu_[k], seconds);
        last_cpu_[k] = cpu[k];
    }
    // Memory is read on rows 0, 10, 20 and so on; rows between copy the previous row.
    if (timeline_.size() % 10 == 0) {
        long agents_kb = 0;
        for (size_t i = 0; i < started_; ++i)
            if (pid_t a = aps_[i]->agent(); a > 0) agents_kb += std::max(0L, private_dirty_kb(a));
        r.mem_agents_mb = agents_kb / 1024.0;
        r.mem_broker_mb =
            broker_pid() > 0 ? std::max(0L, private_dirty_kb(broker_pid())) / 1024.0 : 0;
        r.mem_simulators_mb = std::max(0L, private_dirty_kb(getpid())) / 1024.0;
    } else if (!timeline_.empty()) {
        r.mem_agents_mb = timeline_.back().mem_agents_mb;
        r.mem_broker_mb = timeline_.back().mem_broker_mb;
        r.mem_simulators_mb = timeline_.back().mem_simulators_mb;
    }
    timeline_.push_back(r);
}

// After each restart: how long until every AP was back in the run state
// (ostrel: connected again, it never leaves the run state; Fenwire: its
// configuration accepted again), and the most connects the broker took in
// one second.
void Fleet::restart_figures() {
    if (!broker_) return;
    std::vector<ConnectHeard> connects = broker_connects(broker_->log(), epoch_at_zero_);
    for (TimelineRow &r : timeline_) r.connects = 0;
    // Each connect goes to the row whose second (t - 1, t] holds it; connects outside every row
    // are not counted.
    for (const ConnectHeard &c : connects)
        for (TimelineRow &r : timeline_)
            if (c.t > r.t - 1 && c.t <= r.t) {
                ++r.connects;
                break;
            }
    if (restarts_.empty()) return;
    double worst = 0, peak = 0;
    int not_back = 0;
    const auto records = view_.records();
    for (size_t k = 0; k < restarts_.size(); ++k) {
        double from = restarts_[k];
        double to = k + 1 < restarts_.size() ? restarts_[k + 1] : now();
        std::map<long, int> per_second;
        std::map<std::string, double> first;  // client id -> first connect after the restart
        for (const ConnectHeard &c : connects) {
            // From the restart's whole second, so connects in its own second count, up to the next
            // restart or now.
            if (c.t < std::floor(from) || c.t >= to) continue;
            ++per_second[static_cast<long>(c.t)];
            // The log's order is kept, so the first connect seen after the restart is the one
            // stored.
            if (!first.count(c.id)) first[c.id] = c.t;
        }
        for (const auto &kv : per_second) peak = std::max(peak, static_cast<double>(kv.second));
        for (const auto &kv : records) {
            double back = -1;
            if (kv.second.kind == "ostrel") {
                // An ostrel AP is back at its first connect as tavrin_ followed by its serial
                // number; a Fenwire AP when its last run time falls inside this restart's window.
                auto f = first.find("tavrin_" + kv.first);
                if (f != first.end()) back = f->second;
            } else if (kv.second.last_run >= from && kv.second.last_run < to) {
                back = kv.second.last_run;
            }
            // Summed over all restarts, so one AP can count once per restart.
            if (back < 0)
                ++not_back;
            else
                worst = std::max(worst, back - from);
        }
    }
    figure("restarts", static_cast<double>(restarts_.size()), "");
    figure("restart_all_back_s", worst, "s (the slowest restart)");
    figure("restart_not_back", not_back, "APs (all restarts)");
    figure("restart_peak_connects", peak, "per second");
}

void Fleet::write_report() {
    if (o_.report.empty()) return;
    std::error_code ec;
    fs::create_directories(o_.report, ec);
    std::ofstream(o_.report + "/timeline.csv") << timeline_csv(timeline_);
    std::ofstream(o_.report + "/timeline.svg") << timeline_svg(timeline_, restarts_);
    std::printf("fleet: timeline in %s/timeline.csv and timeline.svg\n", o_.report.c_str());
}

int Fleet::run() {
    // 2 for a setup failure, apart from 1 for an unsound run.
    if (!prepare() || !start_simulators()) return 2;
    make_aps();
    churning_ = true;
    // The churn thread takes this thread's name at creation, then this thread becomes fleet, the
    // two names the summary looks up.
    prctl(PR_SET_NAME, "churn");
    churn_ = std::thread([this] { churn_loop(); });
    prctl(PR_SET_NAME, "fleet");

    double last_print = -1, last_sample = -1;
    // Only with --report, and at most once a second.
    auto sample_due = [&] {
        if (o_.report.empty() || now() - last_sample < 1) return;
        last_sample = now();
        sample_timeline();
    };
    // 50 ms steps until a stop, every AP up, or ramp_s since the fleet began.
    while (!stop_requested && !all_up() && now() < o_.ramp_s) {
        start_due();
        sample_due();
        if (now() - last_print >= 1) {
            progress();
            last_print = now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    progress();
    double all_run = o_.simulators ? view_.all_run_at() : -1;
    bool reached = all_up();
    if (reached)
        std::printf("fleet: all %zu agents in the run state after %.1f s; held for %d s\n",
                    aps_.size(), all_run, o_.hold_s);
    else
        std::printf("fleet: not all agents reached the run state\n");

    Snapshot a = snapshot();
    const double hold_began = now();
    // A fleet that did not get up holds for 0 s, so the summary covers an almost empty window.
    double hold_until = hold_began + (reached ? o_.hold_s : 0);
    // Counted from the start of the hold; -E adds its interval after each restart, otherwise there
    // is one.
    double next_restart = restarts_wanted() && broker_ ? hold_began + o_.restart_at : -1;
    while (!stop_requested && now() < hold_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sample_due();
        if (next_restart >= 0 && now() >= next_restart) {
            restart();
            next_restart = o_.restart_every > 0 ? next_restart + o_.restart_every : -1;
        }
        if (now() - last_print >= 10) {
            progress();
            last_print = now();
        }
    }
    progress();
    Snapshot b = snapshot();
    summary(a, b, all_run);
    restart_figures();
    write_report();
    // 0 only when all got up, none ended, no stop was asked, and with simulators no heartbeat was
    // missed by now.
    bool sound =
        reached && ended_ == 0 && !stop_requested && (!o_.simulators || view_.missed(now()) == 0);
    shut_down();
    return sound ? 0 : 1;
}

}  // namespace

// Only sets the flag, which both of run's loops test.
void request_fleet_stop(int) {
    stop_requested = 1;
}

int run_fleet(const FleetOptions &options) {
    Fleet fleet(options);
    return fleet.run();
}

}  // namespace sim
