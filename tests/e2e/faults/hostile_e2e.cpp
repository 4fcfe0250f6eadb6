// Whatever a hostile controller or cloud publishes on an agent's topic, the
// agent keeps working. Each agent as shipped, with its sample script, in
// its run state under its simulator, takes a seeded stream of requests for
// HOSTILE_SECONDS (default 60): the request kinds of the sample's protocol
// with hostile fields (wrong types, huge, negative and fractional numbers,
// long strings, many keys, deep nesting, another AP's serial number; for
// ostrel schedules naming wildcards, '$' topics, other APs' topics, empty,
// overlong and malformed topics, thousands of them, a thousand times),
// stale join and configure answers, garbage bytes, invalid UTF-8, a zero
// byte inside, payloads past the agents' 64 KiB bound; live and retained,
// at QoS 0, 1 and 2, at a rate the agent's run loop takes (Fenwire handles
// one message a second). Between them come valid requests whose answers
// the test expects, and once, at 40 % of the run, the broker hands the
// agent a retained message on a new subscription: ostrel gets a retained
// disconnect request (taken live, it drops the link; back, it finds the
// same request retained), Fenwire is pushed off the broker by a client
// with its identifier and provisions again with a retained run message on
// its topic.
//
// It asserts that the agent stays alive (the same process); that its
// heartbeats keep coming (no gap longer than the heartbeat period and a
// small slack after its last heartbeat or, for Fenwire, whose interval
// restarts there, its last sign of life; and no silence of two periods);
// that the gap around the planned reconnect holds at most the time the
// agent took to come back (at most kBackS) and a period, and that it
// leaves its link that once only; that every valid request is answered;
// that everything the agent's client publishes (the broker's log of it)
// goes to the agent's own topics; that a request makes it publish (ostrel:
// hand its link) at most kMaxForOne* messages that carry the request's id,
// and kPerRequest* messages on average beside its heartbeats; and that its
// Private_Dirty grows by at most 1 MB from after a warm-up (one message of
// every kind, the largest included) to the end.
//
// HOSTILE_SEED replays a stream (the default is a fresh seed, printed).
// One line of figures per agent: "[hostile] AGENT seed=N ... valid
// answered=A/V ... heartbeats=N max_gap=..s ... ap_messages=M (bound B)
// ... max_for_one_request=N foreign=F private_dirty ... growth=..kB ...".
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "mqtt_probe.h"
#include "rigs.h"
#include "wait_until.h"

namespace faults {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// --- the bounds ------------------------------------------------------------

// Growth of Private_Dirty from after the warm-up to the end.
constexpr long kMaxGrowthKb = 1024;
// Seconds without a message before each reading of Private_Dirty: the
// last messages handled, and both agents' release of the script's garbage
// and the heap's free pages (every 5 s) come in between, so that no
// message's passing copies count.
constexpr int kQuietS = 8;
// Longest wait for the answer to a valid request (Fenwire takes one
// message a second from its queue).
constexpr double kAnswerWaitS = 20;
// Longest the agent may take to be back in its run state after the planned
// reconnect.
constexpr double kBackS = 30;
// What the agent may publish, beside its heartbeats and its periodic
// reports, per request it receives, on average over the run: Fenwire
// answers a run message with an acknowledgement, a state report and a
// configuration backup (action 0), a due state report or user information
// later; ostrel answers each request once, a download twice, and a
// schedule with its scheduled messages (a few, a few times).
constexpr double kPerRequestFenwire = 4;
constexpr double kPerRequestOstrel = 8;
// The most one request may make it publish (or, for ostrel, try to): the
// messages that carry the request's id. ostrel's schedule repeats a
// message on each of its topics, both bounded by the sample.
constexpr size_t kMaxForOneFenwire = 4;
constexpr size_t kMaxForOneOstrel = 100;
// The ids of the valid requests, and the plain ids of the stream's (each
// request its own, so that what the agent publishes for it can be counted).
constexpr long kValidIdBase = 900000;
constexpr long kStreamIdBase = 100000;
bool valid_id(long id) {
    return id >= kValidIdBase && id < kValidIdBase + 100000;
}
bool stream_id(long id) {
    return id >= kStreamIdBase && id < kStreamIdBase + 100000;
}

int stream_seconds() {
    const char *v = std::getenv("HOSTILE_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 60;
}

uint32_t stream_seed() {
    const char *v = std::getenv("HOSTILE_SEED");
    if (v && *v) return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    return std::random_device{}();
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string tail(const std::string &text, size_t n = 6000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// --- what each agent is ---------------------------------------------------

struct Profile {
    bool fenwire = false;
    std::string inbound;         // the topic it takes requests on
    std::string own;             // Fenwire: its one topic; ostrel: its topics' prefix
    double hostile_every_s = 1;  // one stream message per this many seconds
    double valid_every_s = 1;    // one valid request per this many seconds
    double heartbeat_s = 1;      // its heartbeat period
    double slack_s = 0;          // what a heartbeat may come later than that
    double per_request = 0;
    size_t max_for_one = 0;
};

Profile profile(const std::string &agent) {
    Profile p;
    p.fenwire = agent == "Fenwire";
    if (p.fenwire) {
        p.inbound = "apsub/" + kSn;
        p.own = "config/" + kSn;
        // The stream and the valid requests take about half of its one
        // message a second.
        p.hostile_every_s = 2.5;
        p.valid_every_s = 7;
        // A heartbeat every HEARTBEAT_TIMEOUT + 1 = 6 ticks after the last
        // heartbeat or sign of life (an answer or an accepted run message,
        // which reach the agent up to a tick or two after the broker sees
        // them).
        p.heartbeat_s = 6;
        p.slack_s = 3;
        p.per_request = kPerRequestFenwire;
        p.max_for_one = kMaxForOneFenwire;
    } else {
        p.inbound = "ostrel/" + kSn + "/down";
        p.own = "ostrel/" + kSn + "/";
        p.hostile_every_s = 0.25;
        p.valid_every_s = 2;
        // server_interval 2, read from an uptime of whole seconds: 1 to 3 s.
        p.heartbeat_s = 3;
        p.slack_s = 2;
        p.per_request = kPerRequestOstrel;
        p.max_for_one = kMaxForOneOstrel;
    }
    return p;
}

bool own_topic(const Profile &p, const std::string &topic) {
    if (p.fenwire) return topic == p.own;
    return topic.compare(0, p.own.size(), p.own) == 0;
}

// --- the stream -------------------------------------------------------------

// A placeholder that the serialised message gets replaced by invalid UTF-8
// (the JSON library writes only valid text).
const std::string kBadMark = "@@BAD-UTF8@@";
const std::vector<std::string> kBadBytes = {"\xff",        "\xc3\x28", "\xed\xa0\x80",
                                            "\xc0\xaf",    "\xe2\x82", "\xf8\x88\x80\x80\x80",
                                            "\xfe\xfe\xff"};
// The most a stream message holds: past the agents' 64 KiB bound, within the
// broker's packet bound (which drops the sender of a larger one).
constexpr size_t kMaxPayload = 120 * 1024;

// Numbers of every kind: the action codes and request types, the int32
// edges and past them, past 2^53 and 2^64, huge, tiny, fractional, -0.
const json kNumbers = json::parse(
    "[0, -1, 1, 2, 3, 4, 5, 6, 7, -2147483648, -2147483649, 2147483647, 2147483648, 4294967296,"
    " 9007199254740993, 18446744073709551615, 1e308, -1e308, 1.5, -0.5, 2.9999999, 1e-300, -0.0]");

struct Outgoing {
    std::string payload;
    std::string kind;  // its category, for the figures
    bool retain = false;
    int qos = 1;
};

class Stream {
  public:
    Stream(const Profile &p, uint32_t seed) : p_(p), rng_(seed) {}

    // The next message: with `allow_retain` false never retained.
    Outgoing next(bool allow_retain) {
        Outgoing o;
        for (int attempt = 0; attempt < 5; ++attempt) {
            o = make(pick_kind());
            if (o.payload.size() <= kMaxPayload) break;
        }
        if (o.payload.size() > kMaxPayload) o = {"{", "garbage"};
        o.qos = uniform(0, 2);
        // Drawn whether it counts or not, so that a seed gives the same
        // stream whenever the hold falls.
        const bool retain = chance(0.15);
        o.retain = allow_retain && retain;
        return o;
    }

    // One message of every kind, the largest of each, for the warm-up.
    std::vector<Outgoing> one_of_each() {
        std::vector<Outgoing> all;
        large_ = true;
        for (const std::string &k : kinds()) {
            Outgoing o = make(k);
            if (o.payload.size() > kMaxPayload) o.payload.resize(kMaxPayload);
            all.push_back(o);
        }
        large_ = false;
        return all;
    }

  private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <typename T>
    T one(const std::vector<T> &v) {
        return v[static_cast<size_t>(uniform(0, static_cast<int>(v.size()) - 1))];
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> k = {"request",   "stale_answer", "garbage", "bad_utf8",
                                      "oversized", "many_keys",    "deep",    "foreign_sn",
                                      "zero_byte", "truncated",    "empty",   "odd_type"};
        if (p_.fenwire) {
            k.push_back("heartbeat_answer");
        } else {
            k.push_back("schedule");
            k.push_back("config_keys");
        }
        return k;
    }

    std::string pick_kind() {
        // Requests of the protocol's kinds with hostile fields most often.
        if (chance(0.45)) {
            if (p_.fenwire) return chance(0.8) ? "request" : "heartbeat_answer";
            return one<std::string>({"request", "request", "schedule", "config_keys"});
        }
        return one(kinds());
    }

    size_t long_length() {
        if (large_) return 60000;
        return one<size_t>({0, 1, 255, 1024, 2047, 2048, 4096, 8191, 8192, 20000, 60000});
    }

    std::string long_text() {
        size_t n = long_length();
        std::string s(n, 'x');
        if (n > 2 && chance(0.3))
            s = std::string(n / 2, 'y') + "%s%n%x$(id)`id`;|&'\"\\" + std::string(n / 2, 'z');
        return s;
    }

    json number() {
        return kNumbers[static_cast<size_t>(uniform(0, static_cast<int>(kNumbers.size()) - 1))];
    }

    json many_keys(size_t n, const std::string &prefix) {
        json o = json::object();
        for (size_t i = 0; i < n; ++i) o[prefix + std::to_string(i)] = i;
        return o;
    }

    json deep(int depth) {
        json v = 1;
        for (int i = 0; i < depth; ++i) v = chance(0.5) ? json::array({v}) : json{{"a", v}};
        return v;
    }

    // A value of any type, hostile or plain.
    json odd(int depth = 0) {
        switch (uniform(0, 10)) {
            case 0:
                return nullptr;
            case 1:
                return chance(0.5);
            case 2:
            case 3:
                return number();
            case 4:
                return long_text();
            case 5:
                return one<std::string>({"", "AB12", "ostrel/AP0003/down", "#", "+", "$SYS/x",
                                         std::string("a\0b", 3), kBadMark, "\n\r\t"});
            case 6:
                return json::array();
            case 7:
                return json::object();
            case 8: {
                json a = json::array();
                size_t n = large_ ? 5000 : static_cast<size_t>(uniform(1, 3000));
                for (size_t i = 0; i < n; ++i) a.push_back(static_cast<int>(i));
                return a;
            }
            case 9:
                return many_keys(large_ ? 3000 : static_cast<size_t>(uniform(1, 2000)), "k");
            default:
                return depth < 3 ? json::array({odd(depth + 1), odd(depth + 1)}) : json(7);
        }
    }

    // A field of a request: hostile most of the time, else `plain`.
    json field(const json &plain) { return chance(0.7) ? odd() : plain; }

    // A request of one of the protocol's kinds with hostile fields.
    json request() {
        json m;
        if (p_.fenwire) {
            m = {{"type", "run"}, {"sn", kSn}};
            m["id"] = field(next_id_++);
            m["reset"] = field(one<int>({0, 1, 3, 4, 5, 2, 6, -1, 99}));
        } else {
            // Every kind but 2, the disconnect, which the planned reconnect
            // sends; a schedule has a kind of its own below.
            const int type = one<int>({1, 3, 4, 5, 6});
            m = {{"type", type}, {"sn", kSn}};
            m["id"] = field(next_id_++);
            switch (type) {
                case 1:
                    m["config"] = field(json::object());
                    break;
                case 3:
                    m["keys"] = chance(0.5) ? odd() : json::array({odd(), odd(), "uptime"});
                    break;
                case 4:
                    m["upgrade"] = field(false);
                    break;
                case 5:
                    m["what"] = field(one<std::string>({"status", "config", "stations"}));
                    break;
                case 6:
                    m["command"] = chance(0.5) ? odd() : json("echo " + long_text());
                    break;
            }
        }
        for (int i = uniform(0, 3); i > 0; --i) m["x" + std::to_string(uniform(0, 9))] = odd();
        if (chance(0.2)) m.erase("sn");
        return m;
    }

    std::vector<std::string> hostile_topics() {
        std::vector<std::string> pool = {"bad/+",
                                         "#",
                                         "+",
                                         "a/#/b",
                                         "$SYS/x",
                                         "$foo/bar",
                                         "ostrel/AP0003/down",
                                         "ostrel/AP0003/config",
                                         "ostrel/" + kSn,
                                         "config/" + kSn,
                                         "apsub/" + kSn,
                                         "elsewhere/topic",
                                         "",
                                         "/",
                                         "ostrel/" + kSn + "/" + kBadMark,
                                         std::string("ostrel/") + kSn + "/a\0b",
                                         "ostrel/" + kSn + "/sched",
                                         "ostrel/" + kSn + "/a;b",
                                         "ostrel/" + kSn + "/+"};
        std::vector<std::string> topics;
        const int shape = uniform(0, 3);
        if (shape == 0 || large_) {
            // Thousands of topics, most of them other APs'.
            size_t n = large_ ? 3000 : static_cast<size_t>(uniform(500, 3000));
            for (size_t i = 0; i < n; ++i)
                topics.push_back(chance(0.9) ? "ostrel/AP" + std::to_string(i) + "/down"
                                             : one(pool));
        } else if (shape == 1) {
            topics.push_back(std::string(70000, 't'));  // past MQTT's 65535 bytes
        } else {
            for (int i = uniform(1, 8); i > 0; --i) topics.push_back(one(pool));
        }
        return topics;
    }

    json schedule() {
        json s = json::object();
        s["times"] = large_ ? json(1000) : field(one<json>({1000, 2, 1e9, -5, 0}));
        s["topics"] = chance(0.85) ? json(hostile_topics()) : odd();
        if (chance(0.1)) s = odd();
        return {{"type", 1}, {"sn", kSn}, {"id", next_id_++}, {"schedule", s}};
    }

    std::string serialise(const json &m) {
        std::string text = m.dump();
        for (size_t at; (at = text.find(kBadMark)) != std::string::npos;)
            text.replace(at, kBadMark.size(), one(kBadBytes));
        return text;
    }

    Outgoing make(const std::string &kind) {
        Outgoing o;
        o.kind = kind;
        if (kind == "request") {
            o.payload = serialise(request());
        } else if (kind == "heartbeat_answer") {
            json m = {{"type", "heartbeat_resp"}, {"sn", kSn}};
            for (int i = uniform(0, 4); i > 0; --i) m["x" + std::to_string(i)] = odd();
            o.payload = serialise(m);
        } else if (kind == "schedule") {
            o.payload = serialise(schedule());
        } else if (kind == "config_keys") {
            // Distinct keys every time, with long values: what a script
            // that keeps them all grows by.
            json cfg = json::object();
            const size_t n = large_ ? 2000 : static_cast<size_t>(uniform(100, 2000));
            const std::string value(large_ ? 20 : static_cast<size_t>(uniform(1, 20)), 'v');
            for (size_t i = 0; i < n; ++i) cfg["key" + std::to_string(next_key_++)] = value;
            o.payload = serialise({{"type", 1}, {"sn", kSn}, {"id", 1}, {"config", cfg}});
        } else if (kind == "stale_answer") {
            json m = {{"type", one<std::string>({"join_resp", "config_resp"})}, {"sn", kSn}};
            m["result"] = field(0);
            m["image"] = field(0);
            m["config"] = field(json::object());
            o.payload = serialise(m);
        } else if (kind == "garbage") {
            const size_t n = large_ ? 60000 : static_cast<size_t>(uniform(1, 4000));
            o.payload.resize(n);
            for (char &c : o.payload) c = static_cast<char>(uniform(0, 255));
        } else if (kind == "bad_utf8") {
            json m = request();
            m["text"] = kBadMark + "x" + kBadMark;
            m[kBadMark] = kBadMark;
            o.payload = serialise(m);
        } else if (kind == "oversized") {
            json m = request();
            m["pad"] =
                std::string(large_ ? 110000 : static_cast<size_t>(uniform(65537, 110000)), 'p');
            o.payload = serialise(m);
        } else if (kind == "many_keys") {
            json m = request();
            json keys = many_keys(large_ ? 3000 : static_cast<size_t>(uniform(100, 3000)), "m");
            m.update(keys);
            o.payload = serialise(m);
        } else if (kind == "deep") {
            if (chance(0.5) || large_) {
                const size_t d = large_ ? 20000 : static_cast<size_t>(uniform(100, 20000));
                o.payload = std::string(d, '[') + std::string(d, ']');
            } else {
                json m = request();
                m[p_.fenwire ? "reset" : "config"] = deep(uniform(10, 900));
                o.payload = serialise(m);
            }
        } else if (kind == "foreign_sn") {
            json m = request();
            m["sn"] = one<json>({"AP0003", "", "ab12", 12, json::array({kSn})});
            o.payload = serialise(m);
        } else if (kind == "zero_byte") {
            std::string valid = serialise(request());
            o.payload = valid + std::string(1, '\0') + "garbage after the zero";
            if (chance(0.5)) o.payload = std::string(1, '\0') + valid;
        } else if (kind == "truncated") {
            std::string valid = serialise(request());
            o.payload = valid.substr(
                0, static_cast<size_t>(uniform(0, static_cast<int>(valid.size()) - 1)));
        } else if (kind == "empty") {
            o.payload.clear();
        } else {  // odd_type: the kind itself is wrong
            json m = request();
            m["type"] = one<json>({0, 7, -1, 2147483648LL, 1.5, 3.0000001, "3", "run ", "RUN",
                                   nullptr, json::array({1}), json::object(), true, 1e308});
            o.payload = serialise(m);
        }
        return o;
    }

    const Profile &p_;
    std::mt19937 rng_;
    bool large_ = false;
    size_t next_key_ = 0;
    long next_id_ = kStreamIdBase;  // a plain id is the request's own
};

// --- watching the broker ----------------------------------------------------

// Everything the broker delivers on '#' (and on the '$' topics the stream
// names, which '#' does not match), each with the moment it came.
class Watcher {
  public:
    struct Seen {
        double t;  // seconds since the watcher started
        std::string topic;
        std::string type;   // the "type" field when the payload is a JSON object
        long id = -1;       // the "id" field when it is a whole number
        bool sn_ok = true;  // no "sn", or this AP's
    };

    Watcher(int port, std::string inbound) : start_(Clock::now()), inbound_(std::move(inbound)) {
        mosquitto_lib_init();
        m_ = mosquitto_new("hostile-watcher", true, this);
        if (!m_) throw std::runtime_error("mosquitto_new failed");
        mosquitto_subscribe_callback_set(m_,
                                         [](struct mosquitto *, void *self, int, int, const int *) {
                                             ++static_cast<Watcher *>(self)->granted_;
                                         });
        mosquitto_message_callback_set(
            m_, [](struct mosquitto *, void *self, const struct mosquitto_message *msg) {
                static_cast<Watcher *>(self)->record(msg);
            });
        if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("watcher cannot connect");
        for (const char *t : {"#", "$SYS/x", "$foo/bar"}) mosquitto_subscribe(m_, nullptr, t, 0);
        if (!sandbox::wait_until([this] { return granted_.load() >= 3; }))
            throw std::runtime_error("watcher not subscribed");
    }
    ~Watcher() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    double now() const { return seconds_between(start_, Clock::now()); }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mu_);
        return seen_;
    }
    // When the first answer carrying `id` came; -1: none yet.
    double answer_time(long id) const {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = answered_.find(id);
        return it == answered_.end() ? -1 : it->second;
    }
    bool has_answer(long id) const { return answer_time(id) >= 0; }

  private:
    void record(const struct mosquitto_message *msg) {
        Seen s;
        s.t = now();
        s.topic = msg->topic ? msg->topic : "";
        const char *p = static_cast<const char *>(msg->payload);
        // Objects only: a deep array of the stream is no answer, and its
        // parse would cost the watcher's stack.
        if (msg->payloadlen > 0 && msg->payloadlen <= 64 * 1024 && p[0] == '{') {
            json j = json::parse(p, p + msg->payloadlen, nullptr, false);
            if (j.is_object()) {
                auto type = j.find("type");
                if (type != j.end() && type->is_string()) s.type = type->get<std::string>();
                auto id = j.find("id");
                if (id != j.end() && id->is_number_integer()) s.id = id->get<long>();
                auto sn = j.find("sn");
                s.sn_ok = sn == j.end() || (sn->is_string() && sn->get<std::string>() == kSn);
            }
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (valid_id(s.id) && !s.type.empty() && s.topic != inbound_) answered_.emplace(s.id, s.t);
        if (seen_.size() < 500000) seen_.push_back(std::move(s));
    }
    const Clock::time_point start_;
    const std::string inbound_;
    struct mosquitto *m_ = nullptr;
    std::atomic<int> granted_{0};
    mutable std::mutex mu_;
    std::vector<Seen> seen_;
    std::map<long, double> answered_;
};

// What the broker's log says the agent's client published from `offset` on:
// each topic.
std::vector<std::string> agent_publish_topics(const std::string &log, size_t offset) {
    const std::string mark = "Received PUBLISH from tavrin_" + kSn + " (";
    std::vector<std::string> topics;
    std::istringstream in(log.size() > offset ? log.substr(offset) : std::string());
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        size_t open = line.find('\'', at + mark.size());
        size_t close = line.rfind("', ");
        if (open == std::string::npos || close == std::string::npos || close <= open)
            topics.push_back(line.substr(at));
        else
            topics.push_back(line.substr(open + 1, close - open - 1));
    }
    return topics;
}

// ostrel's "ap send : MESSAGE" lines in `text`, by the id of the request
// the message carries (-1: none of the test's).
std::map<long, size_t> attempts_by_id(const std::string &text) {
    const std::string mark = "ap send : ", id_key = "\"id\":";
    std::map<long, size_t> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, mark.size(), mark) != 0) continue;
        long id = -1;
        size_t at = line.find(id_key);
        if (at != std::string::npos) {
            id = std::strtol(line.c_str() + at + id_key.size(), nullptr, 10);
            if (!valid_id(id) && !stream_id(id)) id = -1;
        }
        ++out[id];
    }
    return out;
}

long vm_rss_kb(int pid) {
    std::istringstream in(sandbox::slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The time the agent was away after the planned reconnect (from < 0: none).
struct Away {
    double from = -1, to = -1;
};

struct Gap {
    double from = 0, to = 0, allowed = 0;
};

struct Lateness {
    double max_gap = 0;
    std::vector<Gap> late;
    Gap worst;  // the one most over its allowance
};

// Each of `checks` after `begin`, and `end`, against the last of `anchors`
// before it: the gap may be `allowed` seconds long; one that meets the time
// the agent was away may hold that time and a `period` more (what it takes
// to come back, and its first heartbeat back).
Lateness lateness(const std::vector<double> &checks, std::vector<double> anchors, double begin,
                  double end, double allowed, double period, const Away &away) {
    std::sort(anchors.begin(), anchors.end());
    std::vector<double> points;
    for (double c : checks)
        if (c > begin) points.push_back(c);
    points.push_back(end);
    Lateness out;
    for (double c : points) {
        auto it = std::lower_bound(anchors.begin(), anchors.end(), c);
        if (it == anchors.begin()) continue;
        Gap g{*std::prev(it), c, allowed};
        if (away.from >= 0 && c >= away.from && g.from <= away.to + period)
            g.allowed += away.to - away.from + period;
        out.max_gap = std::max(out.max_gap, c - g.from);
        if (c - g.from > g.allowed) {
            out.late.push_back(g);
            if (out.late.size() == 1 ||
                c - g.from - g.allowed > out.worst.to - out.worst.from - out.worst.allowed)
                out.worst = g;
        }
    }
    return out;
}

// --- the scenario -------------------------------------------------------------

// A valid request the test expects answered: its id and when it went.
struct Valid {
    long id;
    double sent_at;
};

std::string valid_request(const Profile &p, long id, unsigned n) {
    json m;
    if (p.fenwire) {
        m = {{"type", "run"}, {"sn", kSn}, {"id", id}, {"reset", n % 2 ? 3 : 0}};
    } else {
        switch (n % 5) {
            case 0:
                m = {{"type", 3}, {"id", id}, {"keys", json::array({"uptime", "model"})}};
                break;
            case 1:
                m = {{"type", 6}, {"id", id}, {"command", "echo valid " + std::to_string(id)}};
                break;
            case 2:
                m = {{"type", 5}, {"id", id}, {"what", "status"}};
                break;
            case 3:
                m = {{"type", 1},
                     {"id", id},
                     {"schedule",
                      {{"times", 2}, {"topics", json::array({"ostrel/" + kSn + "/sched"})}}}};
                break;
            default:
                m = {{"type", 4}, {"id", id}, {"upgrade", false}};
                break;
        }
        m["sn"] = kSn;
    }
    return m.dump();
}

// The request that makes the broker hand the agent a retained message on a
// new subscription (see the top of the file).
std::string planned_retained(const Profile &p) {
    if (p.fenwire) return json{{"type", "run"}, {"sn", kSn}, {"id", 777}, {"reset", 0}}.dump();
    return json{{"type", 2}, {"sn", kSn}, {"id", 777}}.dump();
}

class HostileMessages : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileMessages, AgentKeepsAnsweringWithinItsTopicsAndBounds) {
    const std::string agent = GetParam();
    const Profile p = profile(agent);
    const uint32_t seed = stream_seed();
    const int seconds = stream_seconds();
    std::cout << "[hostile] " << agent << " seed=" << seed << " (HOSTILE_SEED=" << seed
              << " replays it)" << std::endl;
    SCOPED_TRACE("HOSTILE_SEED=" + std::to_string(seed));

    auto rig = make_rig(agent);
    Rig &r = *rig;
    if (p.fenwire) {
        r.box.env("FENWIRE_HEARTBEAT_TIMEOUT", "5");
        r.box.env("FENWIRE_HEARTBEAT_TIMES", "6");
    }
    Watcher watch(r.broker.port(), p.inbound);
    r.start();
    const int pid = r.pid();
    ASSERT_GT(pid, 0) << r.log();
    ASSERT_TRUE(r.wait_runs(1)) << tail(r.log());
    ASSERT_TRUE(r.answers()) << tail(r.log());

    sandbox::MqttProbe peer(r.broker.port(), "hostile-peer");
    Stream stream(p, seed);
    std::map<std::string, size_t> sent_by_kind;
    size_t sent = 0, retained = 0;
    // When the stream's heartbeat answers went: each may restart Fenwire's
    // heartbeat interval, also when the watcher cannot read it (invalid
    // UTF-8 that the script's decoder takes).
    std::vector<double> stream_answers;
    auto publish = [&](const Outgoing &o) {
        if (o.kind == "heartbeat_answer") stream_answers.push_back(watch.now());
        peer.publish(p.inbound, o.payload, o.qos, o.retain);
        ++sent;
        ++sent_by_kind[o.kind];
        if (o.retain) ++retained;
    };

    // Warm-up: one message of every kind at the stream's pace, then time to
    // take them.
    for (const Outgoing &o : stream.one_of_each()) {
        publish(o);
        std::this_thread::sleep_for(std::chrono::milliseconds(p.fenwire ? 1200 : 250));
    }
    std::this_thread::sleep_for(std::chrono::seconds(kQuietS));
    const long first_kb = steady_private_dirty_kb(pid);
    const long first_rss = vm_rss_kb(pid);
    ASSERT_GE(first_kb, 0) << "gone in the warm-up\n" << tail(r.log());

    const size_t log_offset = r.broker.log().size();
    // ostrel prints each message it hands to its link ("ap send : "): what
    // it tried to publish, the ones its library refused or its outbox
    // dropped too.
    const size_t log_before = r.log().size();
    const size_t sent_before = sent;
    const double begin = watch.now();
    const double planned_at = begin + 0.4 * seconds;
    const double end = begin + seconds;
    // After the planned reconnect: no retained message for this long, so
    // that the planned one stays the one the broker keeps.
    constexpr double kHoldS = 10;

    std::vector<Valid> valid;
    size_t valid_skipped = 0;
    double next_hostile = begin, next_valid = begin + 1;
    bool planned_done = false;
    double planned_sent = -1, back_at = -1;
    size_t runs_before_planned = 0;
    long max_kb = first_kb;
    unsigned valid_n = 0;
    int died_at = -1;
    double last_alive_check = begin;

    for (double now = watch.now(); now < end; now = watch.now()) {
        if (!planned_done && now >= planned_at) {
            planned_done = true;
            runs_before_planned = r.runs();
            planned_sent = now;
            peer.publish(p.inbound, planned_retained(p), 1, true);
            ++sent;
            ++retained;
            ++sent_by_kind["planned_retained"];
            if (p.fenwire) {
                // The broker ends the older of two sessions with one
                // identifier: the agent's.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                sandbox::MqttProbe thief(r.broker.port(), "tavrin_" + kSn);
            }
        }
        const bool away = planned_done && back_at < 0;
        if (away && r.runs() > runs_before_planned) back_at = watch.now();
        if (away && watch.now() - planned_sent > kBackS) break;
        if (now >= next_hostile) {
            const bool hold = planned_done && now - planned_sent < kHoldS;
            publish(stream.next(!hold));
            next_hostile += p.hostile_every_s;
        }
        if (now >= next_valid) {
            const long id = kValidIdBase + valid_n;
            // While the agent is away (and a second more for its
            // subscription), a request is lost by design.
            if (planned_done && (back_at < 0 || now - back_at < 1)) {
                ++valid_skipped;
            } else {
                peer.publish(p.inbound, valid_request(p, id, valid_n), 1, false);
                valid.push_back({id, now});
                ++sent;
                ++sent_by_kind["valid"];
            }
            ++valid_n;
            next_valid += p.valid_every_s;
        }
        if (now - last_alive_check >= 1) {
            last_alive_check = now;
            Figures f;
            if (!read_figures(pid, f)) {
                died_at = static_cast<int>(now - begin);
                break;
            }
            max_kb = std::max(max_kb, f.private_dirty_kb);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double stream_end = watch.now();
    // The answers still on their way.
    sandbox::wait_until(
        [&] {
            return std::all_of(valid.begin(), valid.end(),
                               [&](const Valid &v) { return watch.has_answer(v.id); });
        },
        static_cast<int>(kAnswerWaitS * 1000));
    // Quiet again, as before the first reading.
    std::this_thread::sleep_for(std::chrono::seconds(kQuietS));
    const double finished = watch.now();
    const long last_kb = steady_private_dirty_kb(pid);
    const long last_rss = vm_rss_kb(pid);
    const bool alive = died_at < 0 && last_kb >= 0 && r.pid() == pid;
    const size_t reconnects = planned_done ? r.runs() - runs_before_planned : 0;

    // Answers.
    size_t answered = 0;
    double answer_wait = 0;
    std::vector<long> unanswered;
    for (const Valid &v : valid) {
        const double at = watch.answer_time(v.id);
        if (at >= 0) {
            ++answered;
            answer_wait = std::max(answer_wait, at - v.sent_at);
        } else {
            unanswered.push_back(v.id);
        }
    }

    // Heartbeats, and for Fenwire the signs of life that restart its
    // interval: answers to its heartbeats (the stream's too) and run
    // messages it took (seen as its acknowledgements; a run message that
    // its script refuses is acknowledged too, which only makes the check
    // looser).
    const std::vector<Watcher::Seen> seen = watch.seen();
    std::vector<double> heartbeats, restarts = stream_answers, output;
    std::map<long, size_t> per_id;
    for (const auto &s : seen) {
        const bool inbound = s.topic == p.inbound;
        if (inbound) {
            if (p.fenwire && s.type == "heartbeat_resp" && s.sn_ok) restarts.push_back(s.t);
            continue;
        }
        if (s.t > begin && (valid_id(s.id) || stream_id(s.id))) ++per_id[s.id];
        if (!own_topic(p, s.topic)) continue;
        output.push_back(s.t);
        if (s.type == "heartbeat") {
            heartbeats.push_back(s.t);
            restarts.push_back(s.t);
        }
        if (p.fenwire && s.type == "ack") restarts.push_back(s.t);
    }
    std::sort(restarts.begin(), restarts.end());
    const Away away{planned_sent, back_at >= 0 ? back_at : planned_sent + kBackS};
    // Each heartbeat from the stream on, and the end, against the last
    // heartbeat or sign of life before it.
    const Lateness beats = lateness(heartbeats, restarts, begin, finished,
                                    p.heartbeat_s + p.slack_s, p.heartbeat_s, away);
    // Since the stream's heartbeat answers restart Fenwire's interval
    // without a trace of its own, its silence is bounded too: at most two
    // periods without any message of its own.
    const Lateness silence = lateness(output, output, begin, finished,
                                      2 * (p.heartbeat_s + p.slack_s), p.heartbeat_s, away);

    // What the agent's client published, by the broker's log.
    const std::vector<std::string> topics = agent_publish_topics(r.broker.log(), log_offset);
    std::map<std::string, size_t> foreign;
    size_t foreign_total = 0;
    for (const auto &t : topics) {
        if (own_topic(p, t)) continue;
        ++foreign[t.size() > 80 ? t.substr(0, 80) + "..." : t];
        ++foreign_total;
    }
    const double elapsed = finished - begin;
    const size_t requests = sent - sent_before;
    // Heartbeats at twice their rate, a periodic report a minute (ostrel),
    // and the provisioning of the planned reconnect.
    const double periodic = 2 * elapsed / p.heartbeat_s + elapsed / 60 + 2 + 12;
    const double bound = periodic + p.per_request * static_cast<double>(requests);
    const std::string log = r.log();
    const std::map<long, size_t> tried =
        p.fenwire ? std::map<long, size_t>() : attempts_by_id(log.substr(log_before));
    size_t attempts = 0, max_for_one = 0;
    for (const auto &kv : tried) {
        attempts += kv.second;
        if (kv.first >= 0) max_for_one = std::max(max_for_one, kv.second);
    }
    for (const auto &kv : per_id) max_for_one = std::max(max_for_one, kv.second);

    std::ostringstream kinds;
    for (const auto &kv : sent_by_kind) kinds << kv.first << "=" << kv.second << " ";
    std::ostringstream figures;
    figures << std::fixed << std::setprecision(1) << "[hostile] " << agent << " seed=" << seed
            << " seconds=" << elapsed << " alive=" << alive << " sent=" << sent << " (stream "
            << requests << ", retained " << retained << "; " << kinds.str()
            << ") stream_end=" << stream_end - begin << "s valid answered=" << answered << "/"
            << valid.size() << " (longest wait " << answer_wait << "s; skipped while away "
            << valid_skipped << ")"
            << " heartbeats=" << heartbeats.size() << " max_gap=" << beats.max_gap << "s"
            << " late=" << beats.late.size() << " max_silence=" << silence.max_gap
            << "s back=" << (back_at >= 0 ? back_at - planned_sent : -1) << "s"
            << " ap_messages=" << topics.size() << " (bound " << bound << ")";
    if (!p.fenwire) figures << " attempts=" << attempts;
    figures << " reconnects=" << reconnects << " max_for_one_request=" << max_for_one
            << " foreign=" << foreign_total << " private_dirty first=" << first_kb
            << "kB max=" << max_kb << "kB last=" << last_kb << "kB growth=" << last_kb - first_kb
            << "kB rss first=" << first_rss << "kB last=" << last_rss << "kB";
    // The agent's log, kept beside the test for a failing seed.
    namespace fs = std::filesystem;
    fs::create_directories("hostile_logs");
    const std::string kept =
        fs::absolute("hostile_logs/" + agent + "-seed" + std::to_string(seed) + ".log").string();
    std::ofstream(kept) << log;
    std::cout << figures.str() << " log=" << kept << std::endl;

    ASSERT_TRUE(alive) << "the agent ended " << died_at << " s into the stream\n" << tail(log);
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " valid requests unanswered, first id "
                                    << (unanswered.empty() ? 0 : unanswered.front());
    auto describe_late = [&](const Lateness &l, const char *what) {
        std::ostringstream o;
        o << l.late.size() << " " << what << "; the worst: none from " << l.worst.from - begin
          << " s to " << l.worst.to - begin << " s into the stream (allowed " << l.worst.allowed
          << " s)";
        return o.str();
    };
    EXPECT_TRUE(beats.late.empty()) << describe_late(beats, "heartbeats late");
    EXPECT_TRUE(silence.late.empty()) << describe_late(silence, "silences too long");
    if (planned_done) {
        EXPECT_GE(back_at, 0) << "not back in the run state within " << kBackS
                              << " s of the planned reconnect";
    }
    std::ostringstream foreign_list;
    size_t listed = 0;
    for (const auto &kv : foreign)
        if (++listed <= 20) foreign_list << "  " << kv.second << " x '" << kv.first << "'\n";
    if (listed > 20) foreign_list << "  and " << listed - 20 << " topics more\n";
    EXPECT_TRUE(foreign.empty()) << "published outside its own topics:\n" << foreign_list.str();
    EXPECT_LE(static_cast<double>(topics.size()), bound)
        << "messages published for " << requests << " requests";
    if (!p.fenwire) {
        EXPECT_LE(static_cast<double>(attempts), bound)
            << "messages handed to the link for " << requests << " requests";
    }
    EXPECT_LE(max_for_one, p.max_for_one) << "messages for one request";
    // The planned reconnect, and no other: no request, retained or live,
    // makes the agent leave its link again.
    EXPECT_LE(reconnects, 1u) << "times back in the run state after the planned reconnect";
    EXPECT_LE(last_kb - first_kb, kMaxGrowthKb) << "kB of Private_Dirty grown";
    if (HasFailure())
        std::cout << "[hostile] the end of " << kept << ":\n" << tail(log) << std::endl;
}

std::string agent_name(const ::testing::TestParamInfo<std::string> &p) {
    return p.param;
}

INSTANTIATE_TEST_SUITE_P(Agents, HostileMessages, ::testing::Values("Fenwire", "ostrel"),
                         agent_name);

}  // namespace
}  // namespace faults
