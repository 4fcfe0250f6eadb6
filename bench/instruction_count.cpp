/*
 * Measures an agent's instruction rate under callgrind. count_instructions makes the rig start the
 * agent inside valgrind with a fixed vgdb prefix and a fixed dump file in the sandbox's /tmp.
 * instructions_per_second then zeroes the counters, sleeps for the window, asks for a dump and
 * divides the dump's total by the elapsed wall time. Both control steps run callgrind_control
 * inside the agent's namespaces. The figure is read from the newest callgrind.out file in the
 * sandbox's /tmp.
 */
#include "instruction_count.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "files.h"
#include "process.h"

namespace bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Inside the sandbox: the vgdb pipes, and the dumps (in the rig's folder).
const char *const kPrefix = "/tmp/vgdb";
const char *const kOut = "/tmp/callgrind.out";

// Returns true only when callgrind_control exits with status 0; on any other status its output
// goes to standard error.
bool control(faults::Rig &rig, const std::string &action) {
    // In the agent's mount and PID namespaces, where the pipes' names and
    // the pids in them mean what valgrind meant.
    sandbox::Result r = sandbox::run_program(
        {"/usr/bin/nsenter", "-t", std::to_string(rig.pid()), "-m", "-p",
         "/usr/bin/callgrind_control", std::string("--vgdb-prefix=") + kPrefix, action},
        60, true);
    if (r.status != 0)
        std::fprintf(stderr, "callgrind_control %s: %s\n", action.c_str(), r.out.c_str());
    return r.status == 0;
}

// The newest dump of the run, or "".
std::string newest_dump(faults::Rig &rig) {
    // Keeps the entry with the latest write time among names starting with "callgrind.out"; an
    // unreadable folder or no match gives "".
    std::string best;
    fs::file_time_type when{};
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(rig.box.host("tmp"), ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("callgrind.out", 0) != 0) continue;
        auto t = e.last_write_time(ec);
        if (best.empty() || t > when) best = e.path().string(), when = t;
    }
    return best;
}

// The "summary:" (or "totals:") Ir of a dump, or -1.
double dump_total(const std::string &path) {
    std::string text = sandbox::slurp(path);
    // "summary:" is tried before "totals:", and the number right after the key is read;
    // "\nsummary: 12345" gives 12345.
    for (const char *key : {"\nsummary:", "\ntotals:"}) {
        size_t at = text.find(key);
        if (at != std::string::npos)
            return std::strtod(text.c_str() + at + std::strlen(key), nullptr);
    }
    return -1;
}

}  // namespace

void count_instructions(faults::Rig &rig) {
    rig.wrapper = {"/usr/bin/valgrind",
                   "--tool=callgrind",
                   "--vgdb=yes",
                   std::string("--vgdb-prefix=") + kPrefix,
                   std::string("--callgrind-out-file=") + kOut,
                   "--dump-instr=no"};
    rig.wrapper_comm = "callgrind-amd64";
}

double instructions_per_second(faults::Rig &rig, int seconds, const std::string &keep) {
    if (!control(rig, "--zero")) return -1;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (!control(rig, "--dump")) return -1;
    // The wall time runs from after the zeroing to after the dump returns, so a slow dump request
    // lengthens the divisor.
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::string dump = newest_dump(rig);
    if (dump.empty())
        std::fprintf(stderr, "no callgrind dump in %s\n", rig.box.host("tmp").c_str());
    double total = dump.empty() ? -1 : dump_total(dump);
    if (!keep.empty() && !dump.empty()) {
        std::error_code ec;
        // A failed copy is ignored; the figure is still returned.
        fs::copy_file(dump, keep, fs::copy_options::overwrite_existing, ec);
    }
    // For example, 3e9 instructions over 30.2 s gives about 9.9e7 per second; a missing dump or
    // total gives -1.
    return total < 0 ? -1 : total / wall;
}

}  // namespace bench
