// fakewifi: drives the fake wireless driver of libfakewifi.so from the
// command line: sends station events to the agent and keeps the station
// tables the agent's ioctl reads.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encode.h"
#include "fakewifi_abi.h"
#include "folder.h"
#include "station_layout.h"
#include "text.h"

namespace {

using fakewifi::Station;

// Printed whole by -h or --help, and after the message of each usage error.
const char kUsage[] =
    "usage: fakewifi [-d DIR] COMMAND ...\n"
    "  join MAC IP [-r RADIO] [-w WLAN] [-s SSID] [-n HOSTNAME] [-x EXTRA]\n"
    "  leave MAC [-r RADIO] [-w WLAN] [-i IP]\n"
    "  set MAC [-r RADIO] [-w WLAN] [--rssi N] [--rxbytes N] [--txbytes N] [--rxrate N]\n"
    "      [--txrate N] [--uptime N] [--txkbps N] [--rate-index N] [--rate-byte N]\n"
    "      [--aux32 N] [--aux16 N] [--len N]\n"
    "  raw FILE        send the bytes of FILE as one message\n"
    "  queue [LIMIT]   bound the agent's event queue to LIMIT messages (0: no bound,\n"
    "                  a sender waits for room); print the bound, the messages\n"
    "                  queued and those lost. A full queue loses an event and the\n"
    "                  agent's next receive fails with ENOBUFS, as a netlink\n"
    "                  socket's does; up to 10 the socket beneath never makes a\n"
    "                  sender wait.\n"
    "  list            print the stations\n"
    "  clear           forget every station\n"
    "DIR defaults to $FAKEWIFI_DIR or /tmp/fakewifi. RADIO 1 or 2 (default 1), WLAN 0-3\n"
    "(default 0): the station's table is DIR/table.<ifname>.\n";

// Filled by parse_args. The first word not starting with '-' is the command and later such words
// go to words. -d goes to dir, and every other option's value lands in opts under the option as
// typed, so a repeated option keeps its last value.
struct Args {
    std::string dir = fakewifi::default_dir();
    std::string command;
    std::vector<std::string> words;
    std::map<std::string, std::string> opts;
};

// One row of kCommands. main rejects more than `words` arguments, and fewer unless `fewer` is set.
// opts are the options allowed besides those allowed() adds for set. run's return value becomes
// the exit status.
struct Command {
    size_t words;  // at most; at least `words` unless `fewer`
    bool fewer;
    std::set<std::string> opts;
    int (*run)(const Args &);
};

// Options only set accepts, one for each figure apply_figures writes. allowed() consults this set,
// so a new figure must be added both here and in apply_figures.
const std::set<std::string> kFigures = {"--rssi",   "--rxbytes", "--txbytes",    "--rxrate",
                                        "--txrate", "--uptime",  "--txkbps",     "--rate-byte",
                                        "--aux32",  "--aux16",   "--rate-index", "--len"};

// Exit status 2 marks a command line that was not understood, as against failure's 1 for one that
// was understood but could not be carried out.
int usage_error(const std::string &what) {
    fprintf(stderr, "fakewifi: %s\n%s", what.c_str(), kUsage);
    return 2;
}

int failure(const std::string &what) {
    fprintf(stderr, "fakewifi: %s\n", what.c_str());
    return 1;
}

// A word shorter than two characters, or not starting with '-', is a plain word. Anything else is
// an option that takes the next word as its value, so no option stands alone. Example: "join MAC
// IP -r 2" gives command join, words [MAC, IP] and opts {-r: 2}.
bool parse_args(int argc, char **argv, Args &a, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w.size() < 2 || w[0] != '-') {
            (a.command.empty() ? a.command : a.words.emplace_back()) = w;
            continue;
        }
        if (i + 1 >= argc) {
            error = "option " + w + " needs a value";
            return false;
        }
        (w == "-d" ? a.dir : a.opts[w]) = argv[++i];
    }
    return true;
}

// The number given for `opt`, or `fallback`; false if it is not a number <= max.
template <typename T>
bool number_opt(const Args &a, const std::string &opt, uint64_t max, T &out) {
    auto it = a.opts.find(opt);
    // An absent option leaves out as it was and counts as success, so callers preset out with its
    // default.
    if (it == a.opts.end()) return true;
    auto v = fakewifi::parse_number(it->second, max);
    // out changes only when the value parses within max; a bad value leaves it as it was and
    // returns false.
    if (v) out = static_cast<T>(*v);
    return v.has_value();
}

std::string text_opt(const Args &a, const std::string &opt) {
    auto it = a.opts.find(opt);
    // An absent option reads as the empty string.
    return it == a.opts.end() ? "" : it->second;
}

// Stations of the folder that `fn` changes, saved afterwards.
template <typename Fn>
int change_stations(const Args &a, Fn fn) {
    // The lock is held from load to save, so two fakewifi commands changing stations at once
    // cannot lose each other's edits. It is released when lock leaves scope, after every table has
    // been written.
    fakewifi::FolderLock lock(a.dir);
    if (!lock.held()) return failure("cannot lock " + a.dir + "/lock");
    std::vector<Station> stations;
    std::string error;
    if (!fakewifi::load_stations(a.dir, stations, error)) return failure(error);
    // A nonzero return from fn becomes the exit status, and nothing is saved.
    if (int rc = fn(stations)) return rc;
    if (!fakewifi::save_stations(a.dir, stations, error)) return failure(error);
    return 0;
}

int send_event(const Args &a, const fakewifi::StationEvent &ev, const Station &s) {
    std::string error;
    // A negative index means the radio and WLAN name no interface; the line then says so instead
    // of indexing ifname_list.
    int i = fakewifi::interface_index(s);
    printf("%s %s %s radio %d wlan %u (%s)\n",
           ev.type == station_layout::kEventJoin ? "join" : "leave",
           fakewifi::format_mac(ev.mac).c_str(), fakewifi::format_ipv4(ev.ip).c_str(), ev.radio,
           ev.wlan, i >= 0 ? ifname_list[i] : "no interface");
    // The line is printed before delivery, so it appears even when delivery then fails.
    bool lost = false;
    if (!fakewifi::deliver(a.dir, fakewifi::encode_event(ev), error, &lost))
        return failure("event not delivered: " + error);
    // A full queue is not a failure: the event is dropped as a kernel would drop it, and the
    // command still exits 0.
    if (lost) printf("lost: the agent's event queue is full\n");
    return 0;
}

// MAC, and -r/-w into `s` (radio_given/wlan_given tell whether they were).
bool station_key(const Args &a, Station &s, bool &radio_given, bool &wlan_given) {
    // words[0] exists here, because main only runs join, leave and set with at least one word.
    auto mac = fakewifi::parse_mac(a.words[0]);
    if (!mac) return false;
    s.entry.mac = *mac;
    radio_given = a.opts.count("-r") > 0;
    wlan_given = a.opts.count("-w") > 0;
    // Without -r or -w, radio and wlan keep the values a fresh Station holds.
    return number_opt(a, "-r", INT32_MAX, s.radio) && number_opt(a, "-w", 0xFF, s.wlan);
}

// Radio and WLAN narrow the match only when given. leave MAC without -r or -w therefore takes the
// first station with that MAC on any radio and WLAN.
bool matches(const Station &s, const Station &key, bool radio_given, bool wlan_given) {
    return s.entry.mac == key.entry.mac && (!radio_given || s.radio == key.radio) &&
           (!wlan_given || s.wlan == key.wlan);
}

int cmd_join(const Args &a) {
    Station key;
    bool r, w;
    // words[1] exists because main runs join only with exactly two words.
    auto ip = fakewifi::parse_ipv4(a.words[1]);
    if (!station_key(a, key, r, w) || !ip) return usage_error("bad MAC, IP, radio or WLAN");
    key.ip = *ip;
    int rc = change_stations(a, [&](std::vector<Station> &stations) {
        // Join always compares MAC, radio and WLAN, so the same MAC on another WLAN becomes a
        // second station. Rejoining an existing station only updates its IP.
        auto same = [&](const Station &s) { return matches(s, key, true, true); };
        auto it = std::find_if(stations.begin(), stations.end(), same);
        if (it == stations.end())
            stations.push_back(key);
        else
            it->ip = key.ip;  // figures stay
        return 0;
    });
    // The table is saved before the event is sent, so the station is already in the table when the
    // agent hears of it.
    if (rc) return rc;
    fakewifi::StationEvent ev{
        station_layout::kEventJoin, key.radio,         key.wlan,         key.entry.mac, key.ip,
        text_opt(a, "-s"),          text_opt(a, "-x"), text_opt(a, "-n")};
    return send_event(a, ev, key);
}

int cmd_leave(const Args &a) {
    Station key;
    bool r, w;
    if (!station_key(a, key, r, w)) return usage_error("bad MAC, radio or WLAN");
    auto ip = fakewifi::parse_ipv4(text_opt(a, "-i"));
    if (a.opts.count("-i") && !ip) return usage_error("bad IP");
    int rc = change_stations(a, [&](std::vector<Station> &stations) {
        for (auto it = stations.begin(); it != stations.end(); ++it) {
            // Only the first match is removed, and its radio, WLAN and IP go into the event. The
            // break is needed because erase invalidates it.
            if (!matches(*it, key, r, w)) continue;
            key.radio = it->radio;
            key.wlan = it->wlan;
            key.ip = it->ip;
            stations.erase(it);
            break;
        }
        return 0;
    });
    if (rc) return rc;
    // -i overrides the IP found in the table. It also supplies one when no station matched, in
    // which case a leave event is still sent, built from the key.
    if (ip) key.ip = *ip;
    fakewifi::StationEvent ev{
        station_layout::kEventLeave, key.radio, key.wlan, key.entry.mac, key.ip, "", "", ""};
    return send_event(a, ev, key);
}

// The figures given on the command line, over those of `e`.
bool apply_figures(const Args &a, fakewifi::StationEntry &e) {
    // && stops at the first bad figure, leaving the figures before it already written into e.
    return number_opt(a, "--rssi", 0xFF, e.rssi) &&
           number_opt(a, "--rxbytes", UINT64_MAX, e.rxbytes) &&
           number_opt(a, "--txbytes", UINT64_MAX, e.txbytes) &&
           number_opt(a, "--rxrate", UINT32_MAX, e.rxrate) &&
           number_opt(a, "--txrate", UINT32_MAX, e.txrate) &&
           number_opt(a, "--uptime", UINT32_MAX, e.uptime) &&
           number_opt(a, "--txkbps", UINT32_MAX, e.tx_kbps) &&
           number_opt(a, "--rate-index", 0xFF, e.rate_index) &&
           number_opt(a, "--rate-byte", 0xFF, e.rate_byte) &&
           number_opt(a, "--aux32", UINT32_MAX, e.aux32) &&
           number_opt(a, "--aux16", 0xFFFF, e.aux16) && number_opt(a, "--len", 0xFFFF, e.length);
}

int cmd_set(const Args &a) {
    Station key;
    bool r, w;
    if (!station_key(a, key, r, w)) return usage_error("bad MAC, radio or WLAN");
    // The figures are first tried on a scratch entry, so a bad one is a usage error before the
    // folder is locked or any station is changed.
    fakewifi::StationEntry probe;
    if (!apply_figures(a, probe)) return usage_error("bad figure");
    return change_stations(a, [&](std::vector<Station> &stations) {
        int found = 0;
        for (auto &s : stations)
            if (matches(s, key, r, w)) found += apply_figures(a, s.entry);
        // With no match nothing is saved, since change_stations skips saving on a nonzero return.
        return found ? 0 : failure("no station " + a.words[0] + " in " + a.dir);
    });
}

int cmd_raw(const Args &a) {
    std::string bytes, error;
    // The file's bytes, up to 65536, are sent as they are, without touching the station tables.
    if (!fakewifi::read_file(a.words[0], bytes, 65536)) return failure("cannot read " + a.words[0]);
    // No lost flag is passed, so a message a full queue drops still counts as delivered, silently.
    if (!fakewifi::deliver(a.dir, bytes, error)) return failure("message not delivered: " + error);
    return 0;
}

int cmd_queue(const Args &a) {
    // The queue file is created only when a limit is given. A bare "queue" on a folder without one
    // prints zeros, because the getters read 0 when nothing is mapped.
    fakewifi::EventQueue queue(a.dir, !a.words.empty());
    if (!a.words.empty()) {
        auto limit = fakewifi::parse_number(a.words[0], UINT32_MAX);
        if (!limit) return usage_error("bad queue limit");
        // set_limit fails only when the queue file could not be mapped.
        if (!queue.set_limit(static_cast<uint32_t>(*limit)))
            return failure("cannot map " + a.dir + "/" FAKEWIFI_QUEUE_FILE);
    }
    printf("limit %u, queued %u, lost %u\n", queue.limit(), queue.queued(), queue.lost());
    return 0;
}

int cmd_list(const Args &a) {
    std::vector<Station> stations;
    std::string error;
    if (!fakewifi::load_stations(a.dir, stations, error)) return failure(error);
    fputs(fakewifi::format_state(stations).c_str(), stdout);
    return 0;
}

int cmd_clear(const Args &a) {
    return change_stations(a, [](std::vector<Station> &stations) {
        stations.clear();
        return 0;
    });
}

// join takes exactly two words, queue zero or one, list and clear none, and the rest exactly one.
// set lists no options because allowed() adds -r, -w and the figures for it.
const std::map<std::string, Command> kCommands = {
    {"join", {2, false, {"-r", "-w", "-s", "-n", "-x"}, cmd_join}},
    {"leave", {1, false, {"-r", "-w", "-i"}, cmd_leave}},
    {"set", {1, false, {}, cmd_set}},
    {"raw", {1, false, {}, cmd_raw}},
    {"queue", {1, true, {}, cmd_queue}},
    {"list", {0, false, {}, cmd_list}},
    {"clear", {0, false, {}, cmd_clear}},
};

// The options `cmd` accepts.
bool allowed(const std::string &name, const Command &cmd, const std::string &opt) {
    if (cmd.opts.count(opt)) return true;
    // -r and -w are allowed for set only here, since its row in kCommands lists no options.
    return name == "set" && (opt == "-r" || opt == "-w" || kFigures.count(opt));
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    std::string error;
    // Help is recognised only as the sole argument; anywhere else parse_args treats -h as an
    // option wanting a value.
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (!parse_args(argc, argv, a, error)) return usage_error(error);
    if (a.command.empty()) return usage_error("no command");
    auto it = kCommands.find(a.command);
    if (it == kCommands.end()) return usage_error("unknown command '" + a.command + "'");
    const Command &cmd = it->second;
    // The argument count is checked before the options, so a wrong count is reported first.
    if (a.words.size() > cmd.words || (a.words.size() < cmd.words && !cmd.fewer))
        return usage_error("wrong number of arguments");
    for (const auto &kv : a.opts)
        if (!allowed(a.command, it->second, kv.first))
            return usage_error("option " + kv.first + " does not go with " + a.command);
    return it->second.run(a);
}
