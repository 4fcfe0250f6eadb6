/*
 * Connects the C side to the Lua scripts. Each entry point takes lua_mutex through ScriptLock and
 * calls a script function, or reads or writes a global, through luacall. String results are copied
 * out while the lock is held. Once the lock is released, the publishing callbacks check the
 * message size against the session's outbound limit and publish through mqtt_send_msg. Interpreter
 * errors are printed as "error ..." lines, and most entry points return 1 when the call went
 * through and 0 otherwise. The download callback can also stage a firmware image, run the flash
 * command and end the process through ostrel_exit.
 */
#include "bridge.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "firmware_stage.h"
#include "link.h"
#include "lua_call.h"
#include "lua_state.h"
#include "mqtt_session.h"
#include "output_forward.h"
#include "shell.h"
#include "topic_list.h"

// Serialises every use of the shared interpreter; guard_script_state lets luacall check that the
// caller holds it.
ScriptMutex lua_mutex;

const char *const kUpgradeOptions = "-F";

namespace {

// Flushes forwarded standard output first, because _exit skips atexit handlers and stdio flushing.
void exit_process(int status) {
    outfwd::flush_standard_output(1000);
    _exit(status);
}

}  // namespace

// Held as a pointer so the exit path can be swapped; by default it flushes output and then calls
// _exit.
void (*ostrel_exit)(int status) = exit_process;

namespace {

void print_error(const char *message) {
    std::printf("error %s\n", message);
}

int result_int(lua_State *ls, int index) {
    return luacall::to_int(ls, index);
}

// A string result copied out of the interpreter; `none` when the value is
// neither a string nor a number.
struct Text {
    std::string bytes;
    // Separates a missing or non-text result from an empty string; both leave bytes empty.
    bool none = true;
};

// When to_bytes returns null, the bytes are set empty and none is true.
void take_text(lua_State *ls, int index, Text *out) {
    std::size_t len = 0;
    const char *data = luacall::to_bytes(ls, index, &len);
    out->none = data == nullptr;
    out->bytes.assign(data ? data : "", len);
}

// Runs one script call under lua_mutex; 1 when it went through.
template <class Push, class Take>
int call(lua_State *ls, const char *name, int nargs, int nresults, Push &&push, Take &&take) {
    // The lock covers the call and the take step, so results are copied before another thread can
    // run the interpreter.
    ScriptLock lock(lua_mutex);
    return luacall::call(ls, name, nargs, nresults, push, take, print_error) ? 1 : 0;
}

auto no_args() {
    return [](lua_State *) {};
}
auto one_string(const char *in, std::size_t len) {
    return [in, len](lua_State *ls) { lua_pushlstring(ls, in, len); };
}

// Takes (message, topic) from the two results on top.
auto message_and_topic(Text *msg, Text *topic) {
    // With two results, -2 is the first (the message) and -1 the second (the topic).
    return [msg, topic](lua_State *ls) {
        take_text(ls, -2, msg);
        take_text(ls, -1, topic);
        return true;
    };
}

void publish_on(const Text &msg, const char *topic) {
    // A missing message is passed as a null payload of length 0.
    mqtt_send_msg(msg.none ? nullptr : msg.bytes.data(), nullptr, topic,
                  static_cast<int>(msg.bytes.size()));
}

// A reply without a topic is printed and not sent (the link knows no
// topic for it).
void publish_reply(const Text &msg, const Text &topic) {
    // A missing topic is passed as null.
    publish_on(msg, topic.none ? nullptr : topic.bytes.c_str());
}

// Whether a message may be published at all: larger ones are refused by
// the session (mqtt_session::kMaxOutboundPayload), so they are refused here
// with a line.
bool publishable(const char *name, std::size_t len) {
    // A message of exactly kMaxOutboundPayload bytes passes; one byte more is refused.
    if (len <= static_cast<std::size_t>(mqtt_session::kMaxOutboundPayload)) return true;
    std::printf("error %s result of %lu bytes is too long\n", name, static_cast<unsigned long>(len));
    return false;
}

template <std::size_t N>
void push_text(lua_State *ls, const char (&field)[N]) {
    // strnlen stops at N, so a field that fills its array with no terminator is pushed as N bytes.
    lua_pushlstring(ls, field, strnlen(field, N));
}

// Pushes 15 values in this order, matching the 15 arguments passed by
// callback_luafunction_insert_clientinfo; the byte counters are cut to 32 bits.
void push_clientinfo(lua_State *ls, const NLnode &r) {
    luacall::push_unsigned(ls, r.type);
    push_text(ls, r.mac);
    push_text(ls, r.hostname);
    push_text(ls, r.extra);
    lua_pushinteger(ls, r.radioid);
    push_text(ls, r.staip);
    luacall::push_unsigned(ls, static_cast<uint32_t>(r.txbytes));
    luacall::push_unsigned(ls, static_cast<uint32_t>(r.rxbytes));
    luacall::push_unsigned(ls, r.txrate);
    luacall::push_unsigned(ls, r.rxrate);
    lua_pushinteger(ls, r.rssi);
    luacall::push_unsigned(ls, r.uptime);
    push_text(ls, r.ssid);
    lua_pushinteger(ls, r.phyrate);
    lua_pushinteger(ls, r.wlanid);
}

}  // namespace

int Set_luaVar_number(lua_State *ls, const char *name, int value) {
    ScriptLock lock(lua_mutex);
    return luacall::write(
               ls, name, [value](lua_State *s) { lua_pushinteger(s, value); }, print_error)
               ? 1
               : 0;
}

namespace {

// Reads the global `name` under the script lock, handing it to `take`: 1
// when the read went through.
template <class Take>
int read_global(lua_State *ls, const char *name, Take &&take) {
    ScriptLock lock(lua_mutex);
    return luacall::read(ls, name, take, print_error) ? 1 : 0;
}

}  // namespace

int callback_luaVar_number(lua_State *ls, const char *name, int *out) {
    return read_global(ls, name, [out](lua_State *s) {
        *out = result_int(s, -1);
        return true;
    });
}

int callback_luaVar_string(lua_State *ls, const char *name, std::string *out) {
    Text text;
    int ok = read_global(ls, name, [&text](lua_State *s) {
        take_text(s, -1, &text);
        return true;
    });
    // out changes only on success; on failure it keeps its old contents.
    if (ok) out->swap(text.bytes);
    return ok;
}

int callback_luaVar_string(lua_State *ls, const char *name, char *out, std::size_t size) {
    // A zero size leaves no room for the terminator, so nothing is read.
    if (size == 0) return 0;
    std::string text;
    if (!callback_luaVar_string(ls, name, &text)) return 0;
    // Truncates to size-1; with size 8, a 10-byte text copies 7 bytes and then the terminator.
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return 1;
}

int callback_luaVar_boolean(lua_State *ls, const char *name, unsigned char *out) {
    return read_global(ls, name, [out](lua_State *s) {
        *out = lua_toboolean(s, -1) ? 1 : 0;
        return true;
    });
}

int callback_luafunction_number(lua_State *ls, const char *name, int n, int *out) {
    // n results are requested, but only the top one is read.
    return call(ls, name, 0, n, no_args(), [out](lua_State *s) {
        *out = result_int(s, -1);
        return true;
    });
}

int callback_luafunction_string(lua_State *ls, const char *name, int n, char *dest,
                                std::size_t size, int *length) {
    return call(ls, name, 0, n, no_args(), [=](lua_State *s) {
        // No object with a destructor here: lua_tolstring may raise.
        std::size_t got = 0;
        const char *data = nullptr;
        int type = lua_type(s, -1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER) data = lua_tolstring(s, -1, &got);
        // Refusing got >= size keeps the copy within dest; a non-string result leaves data null
        // and got 0, so length becomes 0.
        if (got >= size) {
            std::printf("error %s result of %lu bytes does not fit %lu\n", name,
                        static_cast<unsigned long>(got), static_cast<unsigned long>(size));
            return false;
        }
        // No terminator is written; callers must use *length.
        if (data) std::strncpy(dest, data, got);
        *length = static_cast<int>(got);
        return true;
    });
}

int callback_luafunctionStrNum(lua_State *ls, const char *name, const char *in, std::size_t len) {
    int result = 0;
    // A failed call leaves result at 0, the same value a script returning 0 gives.
    call(ls, name, 1, 1, one_string(in, len), [&result](lua_State *s) {
        result = result_int(s, -1);
        return true;
    });
    return result;
}

int callback_luafunction_insert_string(lua_State *ls, const char *name, const char *in,
                                       std::size_t len) {
    return call(ls, name, 1, 0, one_string(in, len), [](lua_State *) { return true; });
}

int callback_luafuncStr_sendmsg(lua_State *ls, const char *name, const char *in, std::size_t len) {
    Text msg, topic;
    if (!call(ls, name, 1, 2, one_string(in, len), message_and_topic(&msg, &topic))) return 0;
    if (!publishable(name, msg.bytes.size())) return 0;
    publish_reply(msg, topic);
    return 1;
}

int callback_luafuncStr_sendsched(lua_State *ls, const char *name) {
    Text msg, topics;
    if (!call(ls, name, 0, 2, no_args(), message_and_topic(&msg, &topics))) return 0;
    // stackDump does nothing (defined below).
    stackDump(ls);
    if (!publishable(name, msg.bytes.size())) return 0;
    // With no topics the call counts as done without publishing; otherwise the same message goes
    // to each topic split_topics yields.
    if (topics.none) return 1;
    for (const std::string &topic : split_topics(topics.bytes)) publish_on(msg, topic.c_str());
    return 1;
}

int callback_luafuncStr_sendownload(lua_State *ls, const char *name, const char *in,
                                    std::size_t len) {
    Text msg, topic;
    int flag = 0;
    // Marked before the script runs, so stage_image receives the state from before the script's
    // check.
    const ImageMark before_check = mark_image();
    if (!call(ls, name, 1, 3, one_string(in, len), [&](lua_State *s) {
            take_text(s, -3, &msg);
            take_text(s, -2, &topic);
            flag = result_int(s, -1);
            return true;
        }))
        return 0;
    stackDump(ls);
    if (!publishable(name, msg.bytes.size())) return 0;
    std::string image;
    // Only a flag of 1 requests an upgrade; any other value just publishes the reply.
    if (flag == 1) {
        // Before the reply, which announces the upgrade.
        std::string why;
        image = stage_image(before_check, &why);
        if (image.empty()) {
            std::printf("firmware upgrade refused: %s\n", why.c_str());
            // A refused image returns 1 without publishing the reply.
            return 1;
        }
    }
    publish_reply(msg, topic);
    if (flag == 1) {
        // Flashing runs only after the reply is published; ostrel_exit then ends the process with
        // status 1.
        plat::shell_run(flash_command(kUpgradeOptions, image).c_str());
        ostrel_exit(1);
    }
    return 1;
}

int callback_luafunction_insert_clientinfo(lua_State *ls, const char *name, const NLnode *rec) {
    Text msg;
    if (!call(
            ls, name, 15, 1, [rec](lua_State *s) { push_clientinfo(s, *rec); },
            [&msg](lua_State *s) {
                take_text(s, -1, &msg);
                return true;
            }))
        return 0;
    if (!publishable(name, msg.bytes.size())) return 0;
    // Sent with "event" as the second argument and no topic.
    mqtt_send_msg(msg.none ? nullptr : msg.bytes.data(), "event", nullptr,
                  static_cast<int>(msg.bytes.size()));
    return 1;
}

void stackDump(lua_State *) {}

namespace {
bool script_lock_held() {
    return lua_mutex.held_by_caller();
}
}  // namespace

void guard_script_state(lua_State *ls) {
    // Installs the check luacall uses to confirm that the caller holds lua_mutex.
    luacall::set_use_check(ls, script_lock_held);
}

void release_script_memory(lua_State *ls) {
    // Under the script lock, like every other use of the interpreter.
    ScriptLock lock(lua_mutex);
    luacall::release_idle_memory(ls);
}
