// One agent under its management system, for the fault scenarios and the
// bench: Fenwire under acsim or ostrel under cloudsim, each over a real broker of its own,
// in a sandbox with the fake Wi-Fi driver preloaded. Configure the sandbox
// (box, env) before start().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "files.h"
#include "proc_figures.h"
#include "sandbox.h"

namespace faults {

// What the scenarios read a rig's log and figures with.
using sandbox::count_lines;
using sandbox::count_lines_with;
using sandbox::describe;
using sandbox::Figures;
using sandbox::has;
using sandbox::read_figures;
using sandbox::steady_private_dirty_kb;

extern const std::string kSn;

class Rig {
  public:
    Rig() = default;
    explicit Rig(const sandbox::BrokerOptions &options) : broker(options) {}
    virtual ~Rig() = default;

    virtual std::string name() const = 0;  // "Fenwire" or "ostrel"
    void start();
    // Heartbeats the controller or cloud has heard.
    virtual size_t heartbeats() const = 0;
    // Times the agent came to its run state: Fenwire's "ap enter run" lines,
    // ostrel's "connect" lines.
    virtual size_t runs() const = 0;
    // A request of the controller or cloud answered (sent again until it is,
    // for at most `timeout_ms`).
    virtual bool answers(int timeout_ms = 30000) = 0;
    // Everything the agent wrote to its log: Fenwire's log file, ostrel's
    // standard output (Fenwire's standard output is appended).
    virtual std::string log() const = 0;
    // The topic the agent receives on.
    virtual std::string inbound_topic() const = 0;
    // The controller or cloud stops answering (true) or answers again.
    virtual void silence(bool on) = 0;
    // Station reports (joins) the controller or cloud has heard.
    virtual size_t station_reports(const std::string &mac) const = 0;
    // Messages of this type ("heartbeat", "ack", "get_resp", ...) the
    // controller or cloud has heard from the agent.
    virtual size_t heard(const std::string &kind) const = 0;
    // Request number `n` of a round of the controller's or cloud's kinds,
    // sent without waiting for an answer. Fenwire: run messages with the
    // action codes 0, 1, 3, 4 (a firmware update) and 5; ostrel: get,
    // upload, command, schedule and download (without upgrade).
    virtual void send_request(unsigned n) = 0;

    // In the run state `n` times (counting from the start) within the time.
    bool wait_runs(size_t n, int timeout_ms = 30000) const;
    bool running() { return agent && agent->running(); }
    int pid();  // the agent's host pid (-1 when gone)
    Figures figures();
    // Waits for threads and descriptors to come back to `base` or below (a
    // shell command, a sample's socket or the log writer's file may hold one
    // for a moment, at either reading).
    bool settles_to(const Figures &base, Figures &now, int timeout_ms = 15000);
    // Path on the host of a file inside the running sandbox, through
    // /proc/PID/root (reaches tmpfs mounts the sandbox folder does not hold).
    std::string inside(const std::string &path);
    // Fake driver folder on the host (FAKEWIFI_DIR of the sandbox).
    std::string wifi_dir() const { return box.host(wifi_rel); }

    sandbox::Broker broker;
    sandbox::Sandbox box;
    std::unique_ptr<sandbox::Process> agent;
    std::string wifi_rel = "tmp/fakewifi";  // set to "var/fakewifi" when /tmp is a tmpfs
    std::string script;                     // host path of the script (default: the sample)
    // A program the agent runs under (e.g. valgrind with its options), and
    // the name its process then has; empty: the agent runs as shipped.
    std::vector<std::string> wrapper;
    std::string wrapper_comm;
    // Arguments of the agent (ostrel's reboot flag, say).
    std::vector<std::string> args;
    // The agent's standard output goes to this descriptor (a pipe, say)
    // rather than the file "stdout" of the sandbox folder.
    int stdout_fd = -1;

  protected:
    virtual void launch() = 0;
    // Starts the agent's binary `program`, under the wrapper when there is one.
    void start_agent(const std::string &program);
    int pid_ = -1;
};

std::unique_ptr<Rig> make_rig(const std::string &agent);
// The same over a broker made with `options` (a TLS listener, say); the
// simulator keeps to the plain port.
std::unique_ptr<Rig> make_rig(const std::string &agent, const sandbox::BrokerOptions &options);

}  // namespace faults
