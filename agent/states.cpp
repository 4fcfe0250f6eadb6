#include "states.h"

#include <algorithm>
#include <cstring>

#include "bridge.h"
#include "clock.h"
#include "debug_log.h"
#include "fenwire.h"
#include "locks.h"
#include "mqtt_link.h"
#include "response_queue.h"
#include "retry_jitter.h"
#include "run_reports.h"
#include "run_state.h"
#include "shell.h"
#include "station_monitor.h"

#define LOG(...) FW_LOG("Fenwire", __VA_ARGS__)

namespace {

// Pacing of the provisioning cycle (Discovery, Join, ..., Reset): a cycle
// starts at most once a second, and after a cycle in which no join was
// accepted the wait doubles, up to 60 s; an accepted join starts the series
// again at 1 s. So a controller that is away, a script that fails or a
// JOIN_TIMES of 0 cannot make the loop spin, connect or light LEDs in a
// tight loop.
constexpr unsigned kMaxCycleWait = 60;
constexpr uint64_t kSecondUs = 1000000;
// A series of paced starts: each waits what is left of its period since
// the previous one. The period is 1 s, or, where it grows, 1, 2, 4, ... up
// to 60 s until a join is accepted, which starts the series again. A grown
// period is spread at random over half to one and a half of its length
// (within 1 s and 60 s, see retry_jitter.h), so that a fleet of APs that
// lost their controller together do not retry together.
struct Pacer {
    bool started = false;
    uint64_t start_us = 0;  // when the previous start was
    unsigned backoff = 1;   // the growing period's next value, seconds

    // The period before the next start, microseconds; `nominal` is its
    // length before the spread, in seconds.
    uint64_t period_us(bool join_accepted, bool grows, unsigned *nominal) {
        if (join_accepted) backoff = 1;
        *nominal = 1;
        if (join_accepted || !grows) return kSecondUs;
        *nominal = backoff;
        backoff = std::min(backoff * 2, kMaxCycleWait);
        return retry_jitter::spread_us(*nominal * kSecondUs, kSecondUs, kMaxCycleWait * kSecondUs);
    }
    // What is left of `period` since the previous start, microseconds.
    uint64_t left_us(uint64_t period) const {
        if (!started) return 0;
        uint64_t spent = plat::monotonic_us() - start_us;
        return spent < period ? period - spent : 0;
    }
    void start() {
        started = true;
        start_us = plat::monotonic_us();
    }
};

unsigned whole_seconds(uint64_t us) {
    return static_cast<unsigned>((us + kSecondUs / 2) / kSecondUs);
}

// The provisioning cycle (Discovery, Join, ..., Reset).
struct CyclePacing {
    Pacer pacer;
    bool answered = false;  // a join was accepted in the current cycle
};
CyclePacing pacing;

// Called as a cycle starts: waits what is left of the cycle's period.
void pace_cycle() {
    unsigned nominal = 1;
    uint64_t period_us =
        pacing.pacer.started ? pacing.pacer.period_us(pacing.answered, true, &nominal) : kSecondUs;
    if (uint64_t left = pacing.pacer.left_us(period_us)) {
        if (!pacing.answered)
            LOG("no join response, next cycle in %us\n", whole_seconds(period_us));
        plat::usleep(static_cast<unsigned long>(left));
    }
    pacing.pacer.start();
    pacing.answered = false;
}

// Pacing of the states that publish or connect (Join, Image, Configure),
// whichever state the script leads to them from: each starts at least a
// second after the previous one started, and while no join is accepted the
// wait doubles, up to 60 s, as the cycle's does. A Discovery in between has
// paced its cycle already, and an accepted join starts the series again at
// 1 s. So a script that answers APEnterImage with 3 (or leads Image to Join,
// Discovery to Image, ...) cannot make the agent publish or connect in a
// tight loop.
struct StepPacing {
    Pacer pacer;
    bool join_accepted = false;  // since the last paced state started
    bool via_discovery = false;  // a Discovery ran since then
};
StepPacing steps;

void pace_step(int state) {
    unsigned period = 1;
    uint64_t period_us = steps.pacer.started ? steps.pacer.period_us(steps.join_accepted,
                                                                     !steps.via_discovery, &period)
                                             : kSecondUs;
    if (uint64_t left = steps.pacer.left_us(period_us)) {
        if (period > 1) LOG("no join accepted, state %d in %us\n", state, whole_seconds(period_us));
        plat::usleep(static_cast<unsigned long>(left));
    }
    steps.pacer.start();
    steps.join_accepted = false;
    steps.via_discovery = false;
}

// Clears send_buffer and has the script assemble one message into it;
// returns its length (0 when the call failed).
int assemble_request(lua_State *L, const char *function) {
    std::memset(send_buffer, 0, SEND_BUFFER_SIZE);
    int len = 0;
    callLuaFunction_GStr(L, function, reinterpret_cast<char *>(send_buffer), SEND_BUFFER_SIZE,
                         &len);
    return len;
}

// Hands the responses waiting in `q` to the script parser, oldest first,
// freeing each, until the parser accepts one (it answers 1); logs "<parser>
// error!" for each it refuses. The caller holds mosq_mutex. True when one
// was accepted: those behind it are still waiting.
bool take_responses(lua_State *L, const char *parser, ResponseQueue &q) {
    while (MosqNode *msg = take_response(q)) {
        int accepted = 0;
        callLuaFunction_Str(L, parser, reinterpret_cast<const char *>(msg->payload), msg->len,
                            &accepted);
        inbound_queue::free_node(msg);
        if (accepted == 1) return true;
        LOG("%s error!\n", parser);
    }
    return false;
}

// One poll of the join queue: true when a response was accepted.
bool poll_join(lua_State *L) {
    MutexLock lock(mosq_mutex);
    if (!take_responses(L, "APParseJoinResponseMessage", join_responses)) return false;
    AP_STATE = workMode.load() ? AP_CONFIGURED : AP_JOINED;
    pass_on_responses(join_responses);
    pacing.answered = true;
    steps.join_accepted = true;
    return true;
}

bool poll_config(lua_State *L) {
    MutexLock lock(mosq_mutex);
    if (!take_responses(L, "APParseConfigureResponseMessage", config_responses)) return false;
    configed = 1;
    AP_STATE = AP_CONFIGURED;
    pass_on_responses(config_responses);
    return true;
}

// Polls once a second, up to `polls` times; true when accepted.
bool wait_response(lua_State *L, int polls, bool (*poll)(lua_State *)) {
    for (int i = 0; i < polls; ++i) {
        if (poll(L)) return true;
        plat::sleep(1);
    }
    return false;
}

void read_heartbeat_settings(lua_State *L) {
    callLuaIntVal(L, "HEARTBEAT_TIMEOUT", &heart_out);
    callLuaIntVal(L, "HEARTBEAT_TIMES", &heart_times);
    LOG("Set heartbeat timeout times = %d\n", heart_times);
    LOG("Set heartbeat interval = %ds\n", heart_out);
}

// The join attempts: each publishes the request and polls for an answer.
void join_attempts(lua_State *L, int len) {
    for (int attempt = 1; attempt <= join_times; ++attempt) {
        mqtt_send_msg(send_buffer, len);
        LOG("send join request\n");
        LOG("waiting join response\n");
        plat::sleep(1);
        wait_response(L, join_timeout, poll_join);
        if (AP_STATE == AP_JOINED) {
            LOG("get join response, goto config\n");
            return;
        }
        if (AP_STATE == AP_CONFIGURED) {
            LOG("get join response, goto run\n");
            return;
        }
        LOG("ap wait join response timeout %d\n", attempt);
    }
}

int join_outcome(lua_State *L) {
    if (AP_STATE == AP_JOINED) {
        int need_image = 0;
        callLuaIntVal(L, "IsNeedImage", &need_image);
        if (need_image == 1) return STATE_IMAGE;
        read_heartbeat_settings(L);
        return STATE_CONFIGURE;
    }
    if (AP_STATE == AP_CONFIGURED && workMode == 1) {
        set_fat_marker();
        read_heartbeat_settings(L);
        return STATE_RUN;
    }
    return STATE_RESET;
}

int enter_join_state(lua_State *L) {
    pace_step(STATE_JOIN);
    callLuaFunction_No(L, "clean_config");
    getMQTTInfo(L);
    if (!mqtt_init(L)) {
        LOG("mqtt connect failed: %s\n", mqtt_init_failure().c_str());
        return STATE_RESET;
    }
    return APEnterJoin(L);
}

int enter_run_state(lua_State *L) {
    plat::shell_run("/sbin/iface_led.sh 6 &");
    return APEnterRun(L);
}

}  // namespace

int FatFitMode() {
    return 0;
}

void states_reset_pacing() {
    pacing = CyclePacing{};
    steps = StepPacing{};
}

int APEnterDiscovery(lua_State *L) {
    pace_cycle();
    steps.via_discovery = true;
    LOG("ap enter discovery\n");
    int next = STATE_DISCOVERY;
    callLuaFunction_GInt(L, "APEnterDiscovery", &next);
    callLuaIntVal(L, "JOIN_TIMES", &join_times);
    callLuaIntVal(L, "JOIN_TIMEOUT", &join_timeout);
    callLuaIntVal(L, "CONFIG_TIMES", &config_times);
    callLuaIntVal(L, "CONFIG_TIMEOUT", &config_timeout);
    AP_STATE = AP_NOT_JOINED;
    LOG("Get discovery response\n");
    LOG("Set join retry times = %d\n", join_times);
    LOG("Set join timeout = %ds\n", join_timeout);
    LOG("Set config retry times = %d\n", config_times);
    LOG("Set config timeout = %ds\n", config_timeout);
    {
        MutexLock lock(mosq_mutex);
        discard_responses();
    }
    return next;
}

int APEnterJoin(lua_State *L) {
    LOG("ap enter join\n");
    callLuaFunction_No(L, "getIp");
    std::memset(send_buffer, 0, SEND_BUFFER_SIZE);
    int len = 0;
    callLuaFunction_IntGStr(L, "AssembleAPJoinMsg", workMode, reinterpret_cast<char *>(send_buffer),
                            SEND_BUFFER_SIZE, &len);
    join_attempts(L, len);
    return join_outcome(L);
}

int APEnterImage(lua_State *L) {
    LOG("ap enter image\n");
    int len = assemble_request(L, "APImageAssembleMsg");
    mqtt_send_msg(send_buffer, len);
    LOG("send image request\n");
    int next = STATE_RESET;
    callLuaFunction_GInt(L, "APEnterImage", &next);
    return next;
}

int APEnterConfigure(lua_State *L) {
    LOG("ap enter config\n");
    int len = assemble_request(L, "APConfigAssembleMsg");
    for (int attempt = 1; attempt <= config_times; ++attempt) {
        mqtt_send_msg(send_buffer, len);
        LOG("send config request\n");
        LOG("waiting config response\n");
        plat::sleep(1);
        wait_response(L, config_timeout, poll_config);
        if (AP_STATE == AP_CONFIGURED) {
            state_msg = 1;
            LOG("get config response\n");
            return STATE_RUN;
        }
        LOG("wait config response timeout (%d)\n", attempt);
    }
    return STATE_RESET;
}

int APEnterReset(lua_State *L) {
    LOG("ap enter reset\n");
    plat::shell_run("/sbin/iface_led.sh 5 &");
    {
        MutexLock lock(netlink_mutex);
        NLlistclear(NLhead);
    }
    mqtt_clean();
    configed = 0;
    return APEnterDiscovery(L);
}

int fenwire_step(lua_State *L, int state) {
    int next;
    switch (state) {
        case STATE_DISCOVERY:
            next = APEnterDiscovery(L);
            break;
        case STATE_JOIN:
            next = enter_join_state(L);
            break;
        case STATE_IMAGE:
            pace_step(state);
            next = APEnterImage(L);
            break;
        case STATE_CONFIGURE:
            pace_step(state);
            next = APEnterConfigure(L);
            break;
        case STATE_RUN:
            next = enter_run_state(L);
            break;
        default:
            next = APEnterReset(L);
            break;
    }
    if (next < STATE_DISCOVERY || next > STATE_RESET) {
        LOG("invalid next state %d, go to reset\n", next);
        next = STATE_RESET;
    }
    return next;
}
