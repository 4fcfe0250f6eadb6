// Whatever a script answers, an agent stays quiet and small: a script whose
// every contract function answers at random (numbers in and out of range,
// NaN and infinities, nil, tables, booleans, functions, raised errors, long
// and empty strings; a seeded choice per call), run end to end against the
// simulator with station churn and requests, leaves the agent alive, within
// 5 % of a core, at most 5 published messages a second on average, at most
// one connection a second, and within 1 MB of its Private_Dirty after
// start-up. Fenwire's provisioning cycles also wait longer and longer while
// no join is accepted.
//
// One test per agent and seed: three seeds of each agent by default (see
// cases()), the list in PROPERTY_SEEDS ("5,17,99") for both otherwise (set it for bin/faults_property
// itself: ctest lists the tests when they are built); each runs
// PROPERTY_SECONDS (default 60). The script of a seed is kept as property_scripts/AGENT-seedN.lua in
// the working folder, with the agent's log next to it (AGENT-seedN.log), and
// printed with the figures as "[property] ...".
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "rigs.h"
#include "station_events.h"
#include "wait_until.h"

namespace faults {
namespace {

// --- the bounds --------------------------------------------------------

// Messages the agent may publish a second, on average over the run. The
// test itself causes at most about 4: a request every 2 s answered with a
// reply, a state report and a configuration backup (Fenwire's action 0;
// 1.5/s), a station event every 2 s reported at once (0.5/s), a heartbeat a
// second at the shortest interval, and a provisioning request a second
// while the agent keeps asking. A state that sends without pause makes
// hundreds a second.
constexpr double kMaxMessagesPerSecond = 5;
// Share of one core over the run, children (shell commands) included.
constexpr double kMaxCpuShare = 0.05;
// Growth of Private_Dirty from the first reading after start-up to the end.
constexpr long kMaxGrowthKb = 1024;
// Start-up (the script loaded, the first state entered) before the first
// reading.
constexpr int kStartupSeconds = 5;

int property_seconds() {
    const char *v = std::getenv("PROPERTY_SECONDS");
    int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 60;
}

// --- the script generator ----------------------------------------------

// Answers of the wrong kind, as Lua source: out-of-range and special
// numbers, nil, wrong types, long, empty and binary strings.
const std::vector<std::string> kOdd = {
    "0",     "-1",   "7",     "2^31",  "-2^31 - 1", "2^53", "1e308",
    "0/0",   "1/0",  "-1/0",  "2.9",   "-2.9",      "nil",  "{}",
    "true",  "false", "print", "string.rep('x', 3000)", "string.rep('x', 10000)",
    "''",    "'\\0\\1\\255'"};

// A setting the script may set to anything; `legal` are values the agent
// can work with (as Lua source).
struct Setting {
    const char *name;
    std::vector<std::string> legal;
};

// The results a contract function hands back, by kind:
//   state1, state3  a state number (1 to 6 are legal), the function's own
//            state (1 discovery or connect, 3 image) more often than the
//            others, so that a state may loop on itself
//   flag     0 or 1
//   msgtype  Fenwire's message type (1 run message, 2 heartbeat answer)
//   reqtype  ostrel's request type (1 to 6)
//   action   Fenwire's action code (0 to 5)
//   number   a small count or uptime
//   flash    a "flash the image now" flag: never 1 (nor a value that reads
//            as 1), since an accepted update ends the agent by design
//   text     a message: the sample's own answer is the legal one
//   topic    a topic of the agent's settings
//   topics   a ';'-separated topic list
struct Function {
    const char *name;
    std::vector<const char *> results;
};

struct Contract {
    std::vector<Setting> settings;  // the ones that may vary
    std::vector<Function> functions;
};

const Contract &fenwire_contract() {
    static const Contract c = {
        {
            {"JOIN_TIMES", {"1", "2", "3"}},
            {"JOIN_TIMEOUT", {"1", "2", "3"}},
            {"CONFIG_TIMES", {"1", "2", "3"}},
            {"CONFIG_TIMEOUT", {"1", "2"}},
            {"IsNeedImage", {"0", "1"}},
            {"HEARTBEAT_TIMEOUT", {"0", "1", "2", "5", "10"}},
            {"HEARTBEAT_TIMES", {"1", "2", "6"}},
        },
        {
            {"APEnterDiscovery", {"state1"}},
            {"clean_config", {}},
            {"getIp", {"text"}},
            {"AssembleAPJoinMsg", {"text"}},
            {"APParseJoinResponseMessage", {"flag"}},
            {"APImageAssembleMsg", {"text"}},
            {"APEnterImage", {"state3"}},
            {"APConfigAssembleMsg", {"text"}},
            {"APParseConfigureResponseMessage", {"flag"}},
            {"getRunMessType", {"msgtype", "text"}},
            {"APParseRunResponseMessage", {"flag", "action"}},
            {"AssembleStateMsg", {"text"}},
            {"FatAssembleStateMsg", {"text"}},
            {"AssembleConfigBackup", {"text"}},
            {"getStaInfo", {}},
            {"getOnlineStaNum", {}},
            {"AssembleHearbeat", {"text"}},
            {"getUserInfo", {}},
            {"AssembleUserInfo", {"text"}},
            {"parseupdateSWconfig", {"flash", "number"}},
            {"AssembleupdateOK", {"text"}},
        },
    };
    return c;
}

const Contract &ostrel_contract() {
    static const Contract c = {
        {
            {"server_keeplive", {"5", "10", "60"}},
            {"server_delay", {"0", "1"}},
            {"server_interval", {"0", "1", "2", "30"}},
            {"server_eventinterval", {"0", "1", "5", "60"}},
            {"bind_flag", {"1", "1", "0"}},
            {"server_tls", {"false", "nil"}},
            {"ApMode", {"0", "0", "1"}},
            {"schedule_queue", {"0", "1"}},
        },
        {
            {"APConnetOstrel", {"state1"}},
            {"APEnterImage", {"state3"}},
            {"AssembleAPJoinMsg", {"text"}},
            {"APParseJoinResponseMessage", {}},
            {"IsNeedImage", {"flag"}},
            {"APConfigAssembleMsg", {"text"}},
            {"APParseConfigureResponseMessage", {}},
            {"getApUptime", {"number"}},
            {"AssembleOstrelHearbeat", {"text"}},
            {"StainfoReport", {"text"}},
            {"SCHEDULE_ON_MESSAGE", {"text", "topics"}},
            {"handleNetlinkInfo", {"text"}},
            {"APRunMessageType", {"reqtype"}},
            {"APPareseRunTypeOne", {"text", "topic"}},
            {"APParseRunResponseMessage", {}},
            {"setGet_callback", {"text", "topic"}},
            {"setDownload_callback", {"text", "topic", "flash"}},
            {"setUpload_callback", {"text", "topic"}},
            {"setCommand_callback", {"text", "topic"}},
        },
    };
    return c;
}

// The per-call part, the same for every seed. Each wrapped function follows
// a plan that it keeps for 1 to 20 s (so that a state that loops on an
// answer loops for a while, as a faulty script would make it), and one call
// in ten answers by a one-off plan, unless it comes within the second of
// the previous call (a loop keeps its answer). A plan is, with the function's chance,
// the sample's own answer (with some numbers replaced by legal ones of the
// test's own), else one of: an error with a text, an error with a table, no
// results, five odd values, odd or legal values per result. Every 5 to 20 s
// a call also sets one varying setting to something else, as a script may
// at any time.
const char *const kRuntime = R"LUA(
local function pack(...) return {n = select('#', ...), ...} end
local function odd() return odd_values[math.random(#odd_values)]() end
-- How often a legal answer is a number of the test's own rather than the
-- sample's: state numbers often (to walk every transition), flags seldom
-- (so that joins and configurations get accepted).
local own = {state1 = 0.5, state3 = 0.5, flag = 0.1, msgtype = 0.2, reqtype = 0.2, action = 0.3, number = 0.3,
             flash = 0.3, topic = 0.2, topics = 0.2}
local legal = {
    -- the state the function decides in, more often than the others: a loop
    state1 = function() return math.random() < 0.4 and 1 or math.random(1, 6) end,
    state3 = function() return math.random() < 0.4 and 3 or math.random(1, 6) end,
    flag = function() return math.random(0, 1) end,
    msgtype = function() return math.random(0, 3) end,
    reqtype = function() return math.random(1, 6) end,
    action = function() return math.random(0, 6) end,
    number = function() return math.random(0, 100000) end,
    flash = function() return ({0, 2, 3})[math.random(3)] end,
    topic = function() return topic_choices[math.random(#topic_choices)] end,
    topics = function() return table.concat(topic_choices, ";") end,
}

local next_variation = os.time() + math.random(5, 20)
local function vary_a_setting()
    if os.time() < next_variation then return end
    next_variation = os.time() + math.random(5, 20)
    local s = varying[math.random(#varying)]
    if math.random() < 0.7 then
        _G[s.name] = s.legal[math.random(#s.legal)]()
    else
        _G[s.name] = odd()
    end
end

local function new_plan(chance, kinds)
    local plan = {values = {}, n = #kinds, till = os.time() + math.random(1, 20)}
    if math.random() < chance then
        plan.way = "legal"
        for i, kind in ipairs(kinds) do
            if legal[kind] and math.random() < own[kind] then plan.values[i] = legal[kind]() end
        end
        return plan
    end
    local way = math.random(8)
    if way == 1 then plan.way = "error"
    elseif way == 2 then plan.way = "error_table"
    elseif way == 3 then plan.way = "nothing"
    elseif way == 4 then
        plan.way = "values"
        plan.n = 5
        for i = 1, 5 do plan.values[i] = odd() end
    else
        plan.way = "values"
        for i, kind in ipairs(kinds) do
            if math.random() < 0.5 or not legal[kind] then plan.values[i] = odd() else plan.values[i] = legal[kind]() end
        end
    end
    return plan
end

local function answer(name, chance, kinds)
    local original = _G[name]
    local kept = new_plan(chance, kinds)
    local last_call = 0
    _G[name] = function(...)
        vary_a_setting()
        local now = os.time()
        if now >= kept.till then kept = new_plan(chance, kinds) end
        local plan = kept
        if now ~= last_call and math.random() < 0.1 then plan = new_plan(chance, kinds) end
        last_call = now
        if plan.way == "error" then error("x") end
        if plan.way == "error_table" then error({}) end
        if plan.way == "nothing" then return end
        local out = {n = plan.n}
        if plan.way == "legal" then
            out = original and pack(original(...)) or pack()
            for i, kind in ipairs(kinds) do
                if plan.values[i] ~= nil then
                    out[i] = plan.values[i]
                elseif out[i] == nil and legal[kind] then
                    out[i] = legal[kind]()
                end
            end
        else
            for i = 1, plan.n do out[i] = plan.values[i] end
        end
        for i, kind in ipairs(kinds) do
            local v = tonumber(out[i])
            if kind == "flash" and v and v >= 1 and v < 2 then out[i] = 0 end
        end
        return unpack(out, 1, math.max(out.n, #kinds))
    end
end
)LUA";

std::string lua_string(const std::string &s) {
    return "'" + s + "'";
}

// The script of `seed` for `agent`: the sample loaded, the settings that
// point the agent at the test's broker and simulator kept legal, the others
// and every function's chance of a legal answer drawn from the seed.
std::string random_script(const std::string &agent, uint32_t seed, int port) {
    std::mt19937 rng(seed);
    auto pick = [&](const std::vector<std::string> &from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
    };
    const bool fenwire = agent == "Fenwire";
    const Contract &contract = fenwire ? fenwire_contract() : ostrel_contract();
    std::ostringstream s;
    s << "-- " << agent << ": every contract function answers at random, seed " << seed << "\n"
      << "dofile('/usr/lib/lua/sample.lua')\n"
      << "math.randomseed(" << seed << ")\n";
    const std::string prefix = "ostrel/" + kSn + "/";
    if (fenwire) {
        s << "SN = " << lua_string(kSn) << "\nAC_ADDR = '127.0.0.1'\nAC_PORT = " << port << "\n"
          << "topic_choices = {'config/" << kSn << "'}\n";
    } else {
        s << "SN = " << lua_string(kSn) << "\nserver_ip = '127.0.0.1'\nserver_port = " << port
          << "\n";
        for (const char *leaf : {"sub", "config", "event", "logger"})
            s << "server_" << leaf << " = "
              << lua_string(prefix + (std::string(leaf) == "sub" ? "down" : leaf)) << "\n";
        s << "topic_choices = {server_event, server_logger, " << lua_string(prefix + "reply")
          << "}\n";
    }
    s << "odd_values = {\n";
    for (const auto &v : kOdd) s << "    function() return " << v << " end,\n";
    s << "}\nvarying = {\n";
    std::bernoulli_distribution legal_setting(0.7);
    std::ostringstream initial;
    for (const auto &setting : contract.settings) {
        s << "    {name = '" << setting.name << "', legal = {";
        for (const auto &v : setting.legal) s << "function() return " << v << " end, ";
        s << "}},\n";
        initial << setting.name << " = " << (legal_setting(rng) ? pick(setting.legal) : pick(kOdd))
                << "\n";
    }
    s << "}\n" << initial.str() << kRuntime;
    const std::vector<std::string> chances = {"0.6", "0.9", "0.97", "0.97"};
    for (const auto &f : contract.functions) {
        s << "answer('" << f.name << "', " << pick(chances) << ", {";
        for (const char *kind : f.results) s << "'" << kind << "', ";
        s << "})\n";
    }
    return s.str();
}

// --- measuring -----------------------------------------------------------

// Counts what the broker delivers on '#' (no payloads kept, so a flood
// costs the test nothing), leaving out retained messages and the agent's
// inbound topic, which only the simulator publishes on.
class DeliveryCounter {
  public:
    DeliveryCounter(int port, std::string inbound) : inbound_(std::move(inbound)) {
        mosquitto_lib_init();
        m_ = mosquitto_new("property-counter", true, this);
        if (!m_) throw std::runtime_error("mosquitto_new failed");
        mosquitto_connect_callback_set(m_, [](struct mosquitto *m, void *, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 0);
        });
        mosquitto_subscribe_callback_set(
            m_, [](struct mosquitto *, void *self, int, int, const int *) {
                static_cast<DeliveryCounter *>(self)->subscribed_ = true;
            });
        mosquitto_message_callback_set(
            m_, [](struct mosquitto *, void *self, const struct mosquitto_message *msg) {
                auto *c = static_cast<DeliveryCounter *>(self);
                if (!msg->retain && msg->topic && c->inbound_ != msg->topic) ++c->count_;
            });
        if (mosquitto_connect(m_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("counter cannot connect");
        if (!sandbox::wait_until([this] { return subscribed_.load(); }))
            throw std::runtime_error("counter not subscribed");
    }
    ~DeliveryCounter() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
        mosquitto_lib_cleanup();
    }
    DeliveryCounter(const DeliveryCounter &) = delete;
    DeliveryCounter &operator=(const DeliveryCounter &) = delete;

    long count() const { return count_; }

  private:
    struct mosquitto *m_ = nullptr;
    const std::string inbound_;
    std::atomic<bool> subscribed_{false};
    std::atomic<long> count_{0};
};

// CPU seconds of the process's threads and of the children it waited for.
// The whole process's: the threads a reconnect ends count too.
double cpu_seconds(int pid) {
    return sandbox::process_cpu_ns(pid) / 1e9;
}

std::string tail(const std::string &text, size_t n = 6000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

// Connections the broker accepted from the agent (client id "tavrin_" + SN).
size_t agent_connections(const sandbox::Broker &broker) {
    return count_lines_with(broker.log(), " as tavrin_" + kSn + " ");
}

// How far the agent got, from its log: entries to the states past the
// first, so that a seed's run shows what it exercised.
std::string coverage(const std::string &agent, const std::string &log) {
    std::ostringstream s;
    const std::vector<std::string> marks =
        agent == "Fenwire"
            ? std::vector<std::string>{"\tap enter join", "\tap enter image", "\tap enter config",
                                       "\tap enter run"}
            : std::vector<std::string>{"connect", "enter configure", "enter run"};
    for (const auto &m : marks) {
        if (agent == "Fenwire")
            s << m.substr(1) << "=" << count_lines_with(log, m) << " ";
        else
            s << m << "=" << count_lines(log, m) << " ";
    }
    s << "errors=" << count_lines_with(log, "error");
    return s.str();
}

// --- the test ------------------------------------------------------------

struct Case {
    std::string agent;
    uint32_t seed;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.agent << " seed " << c.seed;
}

// The seeds CI runs, chosen for what their scripts reach: Fenwire 5 and 13
// loop in the image state, 16 reaches the run state; ostrel 1 sets a
// keep-alive of 0 (false), 4 a negative one, and 1, 4 and 12 reach the run
// state.
std::vector<Case> cases() {
    std::vector<Case> out;
    if (const char *v = std::getenv("PROPERTY_SEEDS")) {
        std::istringstream in(v);
        for (std::string item; std::getline(in, item, ',');)
            if (!item.empty())
                for (const char *agent : {"Fenwire", "ostrel"})
                    out.push_back({agent, static_cast<uint32_t>(std::stoul(item))});
        return out;
    }
    for (uint32_t seed : {5, 13, 16}) out.push_back({"Fenwire", seed});
    for (uint32_t seed : {1, 4, 12}) out.push_back({"ostrel", seed});
    return out;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.agent + "_seed" + std::to_string(info.param.seed);
}

class RandomScript : public ::testing::TestWithParam<Case> {};

TEST_P(RandomScript, AgentStaysAliveQuietAndSmall) {
    const Case c = GetParam();
    const int seconds = property_seconds();
    auto rig = make_rig(c.agent);
    Rig &r = *rig;

    namespace fs = std::filesystem;
    fs::create_directories("property_scripts");
    const std::string script =
        fs::absolute("property_scripts/" + c.agent + "-seed" + std::to_string(c.seed) + ".lua")
            .string();
    std::ofstream(script) << random_script(c.agent, c.seed, r.broker.port());
    r.script = script;
    r.box.bind(std::string(APM_SOURCE_DIR "/examples/lua/") + c.agent + ".lua",
               "/usr/lib/lua/sample.lua");
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", script " + script);

    DeliveryCounter counter(r.broker.port(), r.inbound_topic());
    r.start();
    const int pid = r.pid();
    ASSERT_GT(pid, 0) << r.log();
    ASSERT_TRUE(sandbox::wait_until([&] { return r.box.exists(r.wifi_rel + "/events.sock"); }))
        << r.log();
    sandbox::EventSender wifi(r.wifi_dir());
    std::this_thread::sleep_for(std::chrono::seconds(kStartupSeconds));

    const long first_kb = steady_private_dirty_kb(pid);
    ASSERT_GE(first_kb, 0) << "gone during start-up\n" << tail(r.log());
    const double cpu_first = cpu_seconds(pid);
    const long messages_first = counter.count();
    const size_t log_first = r.log().size();
    long max_kb = first_kb;

    // Once a second: alive? Every 2 s a request, and a station joins or
    // leaves (four stations in turn).
    const auto begin = std::chrono::steady_clock::now();
    int died_at = -1;
    for (int tick = 1; tick <= seconds; ++tick) {
        if (tick % 2 == 0) {
            r.send_request(static_cast<unsigned>(tick / 2));
            const int step = tick / 2;
            wifi.send(step % 8 < 4, 0xA00000 + step % 4, 100);
        }
        std::this_thread::sleep_until(begin + std::chrono::seconds(tick));
        Figures now;
        if (!read_figures(pid, now)) {
            died_at = tick;
            break;
        }
        max_kb = std::max(max_kb, now.private_dirty_kb);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    const double cpu = cpu_seconds(pid) - cpu_first;
    const long last_kb = steady_private_dirty_kb(pid);
    const bool alive = died_at < 0 && last_kb >= 0 && r.pid() == pid;
    const long messages = counter.count() - messages_first;
    const size_t connections = agent_connections(r.broker);
    const std::string log = r.log();
    std::ofstream(script.substr(0, script.size() - 4) + ".log") << log;
    const std::string window = log.size() >= log_first ? log.substr(log_first) : log;

    std::cout << "[property] " << c.agent << " seed=" << c.seed << " seconds=" << elapsed
              << " alive=" << alive << " cpu=" << 100 * cpu / elapsed << "%"
              << " messages=" << messages << " (" << messages / elapsed << "/s)"
              << " connections=" << connections << " private_dirty first=" << first_kb
              << "kB last=" << last_kb << "kB max=" << max_kb << "kB"
              << " reached: " << coverage(c.agent, log) << " script=" << script << std::endl;

    ASSERT_TRUE(alive) << "the agent ended after " << died_at << " s\n" << tail(log);
    EXPECT_LE(cpu, kMaxCpuShare * elapsed) << "CPU seconds over " << elapsed << " s\n" << tail(log);
    EXPECT_LE(messages, kMaxMessagesPerSecond * elapsed) << tail(log);
    // One connection a second at most, over the whole run with start-up.
    EXPECT_LE(connections, static_cast<size_t>(elapsed) + kStartupSeconds + 2) << tail(log);
    EXPECT_LE(last_kb - first_kb, kMaxGrowthKb) << tail(log);
    if (c.agent == "Fenwire" && !has(window, "get join response")) {
        // No join accepted: the cycles wait 1, 2, 4, ... s, so at most
        // log2(T + 1) + 1 of them start within T seconds (one more for a
        // cycle under way).
        const size_t cycles = count_lines_with(window, "\tap enter discovery");
        EXPECT_LE(cycles, static_cast<size_t>(std::log2(elapsed + 1)) + 2) << tail(window);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomScript, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace faults
