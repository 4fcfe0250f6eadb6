/*
 * Runs one simulated AP: start builds a sandbox rooted at the AP's folder, sets its binds and
 * environment, and launches the agent through the launcher; churn then adds or removes one fake
 * station per call in the AP's fakewifi folder and delivers the matching event to the agent's
 * socket. associated_ holds station numbers in join order, so the oldest leaves first, while
 * next_station_ only grows, so every joining station gets a fresh number. running, stop, reap and
 * agent work through the launcher process, and the destructor stops a still-running sandbox and
 * gives it 2 s before reap kills it.
 */
#include "fleet_ap.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "files.h"
#include "folder.h"
#include "proc_figures.h"
#include "sandbox.h"
#include "station_table.h"

namespace sim {
namespace {

// Churn joins stations until this many are associated, then removes the oldest on each later call.
constexpr size_t kMaxStations = 3;

// Station `n` of AP `index`: MAC 02:ii:ii:ii:nn:nn, IP 10.x.y.z of both.
fakewifi::Station station(int index, unsigned n) {
    fakewifi::Station s;
    auto ap = static_cast<uint32_t>(index);
    // The MAC keeps the low 24 bits of the index and the low 16 bits of n; index 5, station 3
    // gives 02:00:00:05:00:03.
    s.entry.mac = {0x02,
                   static_cast<uint8_t>(ap >> 16),
                   static_cast<uint8_t>(ap >> 8),
                   static_cast<uint8_t>(ap),
                   static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)};
    s.ip = {10, static_cast<uint8_t>(ap >> 8), static_cast<uint8_t>(ap),
            static_cast<uint8_t>(1 + n % 250)};
    // The value runs from -40 down to -69 and is stored through uint8_t, so station 3's -43 is
    // held as 213.
    s.entry.rssi = static_cast<uint8_t>(-40 - static_cast<int>(n % 30));
    s.entry.uptime = n;
    return s;
}

// Any ASAN_OPTIONS the fleet itself got are kept and this option is appended after a colon; with
// none or an empty one, only this option is set.
std::string asan_options() {
    const char *given = std::getenv("ASAN_OPTIONS");
    std::string options = given && *given ? std::string(given) + ":" : "";
    return options + "verify_asan_link_order=0";
}

// The AP's sandbox: its agent's script, the firmware stubs, the fake
// driver preloaded, its serial number and script settings.
void configure(sandbox::Sandbox &box, const ApSettings &s, const FleetPaths &paths) {
    const std::string stubs = paths.source + "/sim/stubs/";
    const bool fenwire = s.kind == "Fenwire";
    const std::string prefix = fenwire ? "FENWIRE_" : "OSTREL_";
    box.launcher(paths.bin + "/aproot");
    // The kind names the Lua script, so it must match a file under examples/lua.
    box.bind(paths.source + "/examples/lua/" + s.kind + ".lua", "/usr/lib/lua/" + s.kind + ".lua");
    box.bind(stubs + "iface_led.sh", "/sbin/iface_led.sh");
    box.env("LD_PRELOAD", paths.lib + "/libfakewifi.so");
    // The driver's folder inside the sandbox; start makes it on the host as tmp/fakewifi under the
    // AP's folder, where churn writes.
    box.env("FAKEWIFI_DIR", "/tmp/fakewifi");
    box.env(prefix + "SN", s.sn);
    // An agent built with ASan sees the preload library ahead of its
    // runtime; harmless to any other build.
    box.env("ASAN_OPTIONS", asan_options());
    // Fenwire gets the controller address and its heartbeat timeout; ostrel gets the server
    // address, its interval and the disconnect stub.
    if (fenwire) {
        box.env("FENWIRE_AC_ADDR", s.host);
        box.env("FENWIRE_AC_PORT", std::to_string(s.port));
        box.env("FENWIRE_HEARTBEAT_TIMEOUT", std::to_string(s.heartbeat));
    } else {
        box.bind(stubs + "disconnect.sh", "/usr/bin/disconnect.sh");
        box.env("OSTREL_SERVER_IP", s.host);
        box.env("OSTREL_SERVER_PORT", std::to_string(s.port));
        box.env("OSTREL_SERVER_INTERVAL", std::to_string(s.heartbeat));
    }
}

}  // namespace

FleetAp::FleetAp(const ApSettings &settings, const FleetPaths &paths)
    : s_(settings), paths_(paths) {}

FleetAp::~FleetAp() {
    if (running()) {
        stop();
        reap(2000);
    }
}

bool FleetAp::start(std::string &error) {
    try {
        sandbox::Sandbox box(s_.dir);
        // Made on the host before the sandbox starts, so the folder churn writes to exists from
        // the first call.
        std::filesystem::create_directories(box.host("tmp/fakewifi"));
        configure(box, s_, paths_);
        // Both streams to one file, kept across restarts; the launcher stays
        // in the fleet's process group, so that a ^C reaches every AP at once.
        sandbox::Start how;
        how.out = how.err = "out";
        how.append = true;
        how.own_group = false;
        std::vector<std::string> argv = {paths_.bin + "/" + s_.kind};
        // ostrel is given one extra argument, "1"; Fenwire none.
        if (s_.kind != "Fenwire") argv.push_back("1");
        launcher_ = box.start(argv, how);
    } catch (const std::filesystem::filesystem_error &e) {
        error = "cannot make " + e.path1().string() + ": " + e.code().message();
        return false;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    return true;
}

bool FleetAp::churn() {
    const std::string dir = s_.dir + "/tmp/fakewifi";
    // With three associated, the front of associated_, the longest associated, is the one that
    // leaves.
    bool join = associated_.size() < kMaxStations;
    unsigned n = join ? next_station_++ : associated_.front();
    fakewifi::Station st = station(s_.index, n);
    std::string error;
    // The change goes through the station state file first; associated_ changes only after it
    // saved, so a failed save leaves both as they were.
    bool saved = sandbox::update_stations(
        dir,
        [&](std::vector<fakewifi::Station> &stations) {
            if (join) {
                stations.push_back(st);
                return;
            }
            // Every stored station with the leaving MAC goes, duplicates included.
            stations.erase(std::remove_if(stations.begin(), stations.end(),
                                          [&](const fakewifi::Station &s) {
                                              return s.entry.mac == st.entry.mac;
                                          }),
                           stations.end());
        },
        error);
    if (!saved) return false;
    if (join)
        associated_.push_back(n);
    else
        associated_.erase(associated_.begin());
    // Only a join carries an SSID and a hostname; station 7 joins as sta-7.
    fakewifi::StationEvent ev = sandbox::station_event(st, join);
    if (join) {
        ev.ssid = "fleet";
        ev.hostname = "sta-" + std::to_string(n);
    }
    // The tables and associated_ are already changed when delivery fails, so a false return still
    // counts the step for the next churn.
    return fakewifi::deliver(dir, fakewifi::encode_event(ev), error);
}

bool FleetAp::running() {
    return launcher_ && launcher_->running();
}

void FleetAp::stop() {
    if (launcher_) launcher_->terminate();
}

void FleetAp::reap(int ms) {
    if (launcher_) launcher_->end(ms);
}

pid_t FleetAp::agent() {
    // Signal 0 only checks that the cached pid still exists; otherwise the search below the
    // launcher runs again, and gives -1 before start.
    if (agent_ > 0 && kill(agent_, 0) == 0) return agent_;
    agent_ = launcher_ ? sandbox::find_descendant(launcher_->pid(), s_.kind) : -1;
    return agent_;
}

std::string FleetAp::log_text() const {
    using sandbox::slurp;
    // Fenwire's own log files are read old then new; ostrel's output goes to out, which
    // bound_output moves to out.old.
    if (s_.kind == "Fenwire")
        return slurp(s_.dir + "/var/log/mqttlog.old") + slurp(s_.dir + "/var/log/mqttlog.new");
    return slurp(s_.dir + "/out.old") + slurp(s_.dir + "/out");
}

void FleetAp::bound_output(long max) {
    std::string out = s_.dir + "/out";
    struct stat st {};
    // Nothing is done while out is missing or below max bytes.
    if (stat(out.c_str(), &st) != 0 || st.st_size < max) return;
    std::error_code ec;
    std::filesystem::copy_file(out, out + ".old", std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (truncate(out.c_str(), 0) != 0) return;  // kept whole: read again next time
}

}  // namespace sim
