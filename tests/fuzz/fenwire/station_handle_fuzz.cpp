// The station thread's whole handling of driver events, against a fake
// driver whose station table comes from the input, with the station file in
// a temp folder and a shell recorder in place of the shell.
//
// Input: a table header (mode byte, 16-bit little-endian length, that many
// table bytes), then operations: a byte whose value mod 8 picks a received
// message (0-4: a 16-bit little-endian length of at most 1024, then the
// message), a sample round (5), the run state's report of changes (6), a
// recount (7) or a flood (8: a count byte, then the last message again that
// many times with the MAC's last byte counting up, to reach the list's
// bound). The list starts empty for every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug_log.h"
#include "fuzz_driver.h"
#include "fuzz_support.h"
#include "shell_recorder.h"
#include "station_layout.h"
#include "station_monitor.h"

namespace {

namespace sl = station_layout;

using fuzz::Reader;

plat::ShellRecorder *shell = nullptr;
std::string station_file;

// As the run state reports: every change once, then the recount.
void report_changes() {
    int reported = 0;
    station_list_take_changes(NLhead,
                              [&reported](NLnode &) { FUZZ_CHECK(++reported <= 2 * NL_LIST_MAX); });
    get_OnlineStaNum(NLhead);
}

void flood(std::vector<std::uint8_t> msg, int count) {
    constexpr std::size_t kMacLast = sl::kNlHeaderSize + sl::kEvMac + 5;
    for (int i = 0; i < count; ++i) {
        if (msg.size() > kMacLast) msg[kMacLast] = static_cast<std::uint8_t>(i);
        nl_handle_message(msg.data(), msg.size());
    }
}

void check_list() {
    int records = 0;
    for (NLnode *p = NLhead->next; p; p = p->next) {
        FUZZ_CHECK(++records <= NL_LIST_MAX);
        FUZZ_CHECK(p->type <= 2);
        FUZZ_CHECK(p->usrcnt <= USR_RING_MAX);
        FUZZ_CHECK(std::memchr(p->ssid, '\0', sizeof p->ssid));
        FUZZ_CHECK(std::memchr(p->hostname, '\0', sizeof p->hostname));
        int ring = 0;
        if (UsrNode *oldest = p->usrlist) {
            const UsrNode *q = oldest;
            do {
                FUZZ_CHECK(++ring <= USR_RING_MAX);
                q = q->next;
            } while (q != oldest);
        }
        FUZZ_CHECK(ring == p->usrcnt);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string dir = fuzz::make_temp_dir("station-fuzz");
    DebugLogPaths paths;
    paths.control = dir + "/mqtt_debug_enable";
    paths.dir = dir;
    paths.current = dir + "/mqttlog.new";
    paths.previous = dir + "/mqttlog.old";
    if (FILE *fp = std::fopen(paths.control.c_str(), "w")) {
        std::fputs("0\n", fp);  // logging off: the log is fuzzed on its own
        std::fclose(fp);
    }
    debug_log_set_paths(paths);
    shell = new plat::ShellRecorder;  // lives as long as the process
    init_debug_info();
    station_file = dir + "/sta_mac_ip";
    station_file_set_path(station_file.c_str());
    fuzz::install_table_driver();
    initNLlist();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Reader in{data, size};
    fuzz::read_table(in);
    std::vector<std::uint8_t> last;
    while (!in.empty()) {
        std::uint8_t op = in.byte() % 9;
        if (op <= 4) {
            std::size_t len = in.u16() % (sl::kRecvBufferSize + 1);
            last = in.bytes(len);  // exact size
            nl_handle_message(last.data(), last.size());
        } else if (op == 8) {
            flood(last, in.byte());
        } else if (op == 5) {
            NLlistUpdate(NLhead);
        } else if (op == 6) {
            report_changes();
        } else {
            get_OnlineStaNum(NLhead);
        }
        check_list();
    }
    NLlistclear(NLhead);
    FUZZ_CHECK(NLhead->next == nullptr);
    shell->clear();
    if (FILE *fp = std::fopen(station_file.c_str(), "w")) std::fclose(fp);  // empty again
    return 0;
}
