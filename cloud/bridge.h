// ostrel's side of the Lua script: read or write a script global, or call a
// script function by name with a fixed shape of arguments and results; some
// members publish the script's result through the MQTT link.
//
// Every member returns 1 when the script part went through and 0 when it
// failed ("error %s\n" on standard output: a missing function, a runtime
// error, a strict script's unknown global, a result too big for its
// buffer). On 0 the outputs keep their values and nothing is published. The
// Lua stack is always left as it was.
//
// Threads: the main thread and, during join and configure, the network
// thread use the script. Every member holds lua_mutex while it is in the
// script and releases it before it publishes; the rest of the agent does not
// touch the state directly (except start-up, before any thread runs).
//
// Numbers are truncated toward zero to a 32-bit int (NaN 0, out of range
// saturates); a value that is not a number reads as 0. Strings are copied
// out of the interpreter before the lock is released, so no pointer into a
// script value outlives the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "station_monitor.h"

struct lua_State;

// The script lock: recursive, and it can tell whether the calling thread
// holds it, so that every use of the state can be checked against it.
class ScriptMutex {
  public:
    void lock() {
        mu_.lock();
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        if (depth_++ == 0) owner_.store(std::this_thread::get_id());
        return true;
    }
    void unlock() {
        if (--depth_ == 0) owner_.store(std::thread::id());
        mu_.unlock();
    }
    bool held_by_caller() const { return owner_.load() == std::this_thread::get_id(); }

  private:
    std::recursive_mutex mu_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;  // guarded by mu_
};
using ScriptLock = std::lock_guard<ScriptMutex>;

extern ScriptMutex lua_mutex;

// From now on every allocation or release of `ls` checks that the calling
// thread holds lua_mutex, and counts those that do not
// (luacall::unguarded_uses).
void guard_script_state(lua_State *ls);
// Between two script calls: the script's garbage and the heap's free pages
// go back, under lua_mutex (see luacall::release_idle_memory).
void release_script_memory(lua_State *ls);

int Set_luaVar_number(lua_State *ls, const char *name, int value);
int callback_luaVar_number(lua_State *ls, const char *name, int *out);
// A number in its text form; any other non-string gives the empty text.
int callback_luaVar_string(lua_State *ls, const char *name, std::string *out);
// Copies at most size - 1 bytes of the global's text into `out` (always
// terminated); the rest of the text is cut.
int callback_luaVar_string(lua_State *ls, const char *name, char *out, std::size_t size);
// 0 for nil and false, 1 for anything else.
int callback_luaVar_boolean(lua_State *ls, const char *name, unsigned char *out);

// n results, the top one read.
int callback_luafunction_number(lua_State *ls, const char *name, int n, int *out);
// The top result's bytes into `dest` (of `size` bytes) as strncpy copies
// them: up to the first zero byte, the rest of its length zero-filled. A
// result of `size` bytes or more is refused, so the buffer keeps a
// terminator. *length gets the result's length.
int callback_luafunction_string(lua_State *ls, const char *name, int n, char *dest,
                                std::size_t size, int *length);
// One string argument, one number result; 0 when the call fails.
int callback_luafunctionStrNum(lua_State *ls, const char *name, const char *in, std::size_t len);
// One string argument, no result.
int callback_luafunction_insert_string(lua_State *ls, const char *name, const char *in,
                                       std::size_t len);
// Results (message, topic): the message is published on the topic.
int callback_luafuncStr_sendmsg(lua_State *ls, const char *name, const char *in, std::size_t len);
// Results (message, topic list): published once on each ';'-separated topic.
int callback_luafuncStr_sendsched(lua_State *ls, const char *name);
// Results (message, topic, flag): published on the topic; a flag of 1 runs
// the firmware upgrade and ends the process (ostrel_exit). The upgrade
// first takes the image out of everyone's reach and checks it
// (common/firmware_stage.h) and flashes the moved image; a refused image
// prints "firmware upgrade refused: REASON", is not flashed, and the reply
// (which announces the upgrade) is not published.
int callback_luafuncStr_sendownload(lua_State *ls, const char *name, const char *in,
                                    std::size_t len);
// The 15 values of the station record in; the message result is published
// under the topic name "event".
int callback_luafunction_insert_clientinfo(lua_State *ls, const char *name, const NLnode *rec);
// A diagnostic hook; does nothing.
void stackDump(lua_State *ls);

// sysupgrade's options for the flash (flash_command of firmware_stage.h).
extern const char *const kUpgradeOptions;
// Ends the process after an upgrade: flushes standard output, then _exit.
// Tests replace it to catch the exit; a replacement may return.
extern void (*ostrel_exit)(int status);
