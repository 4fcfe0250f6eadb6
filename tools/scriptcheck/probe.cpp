/*
 * Runs one checked script in a bounded Lua state and turns each global read, global write and
 * function call into a record of what the agents would make of it. Each step clears the shared
 * thread-local last_error before going through the luacall core, which reports failures through
 * keep_error, so a record's error holds the text of its own failure. Shell commands and refusals
 * reach the Probe through two static callbacks. Each callback appends to whichever list its sink
 * pointer names: the load lists outside calls, or the current CallRecord while call runs.
 */
#include "probe.h"

#include <fstream>
#include <iterator>
#include <utility>

extern "C" {
#include <lua.h>
}

#include "lua_call.h"

namespace scriptcheck {
namespace {

// The core reports errors through a plain function: the text of the last
// one is kept here for the record being made.
thread_local std::string last_error;

// Handed to every luacall entry point as its error reporter; a later error overwrites an earlier
// one, so callers clear last_error first.
void keep_error(const char *message) {
    last_error = message;
}

// Reads the value at `index` as the agents would. Runs inside the protected
// call: every Lua call comes before the copies into `out` (owned outside).
void take_value(lua_State *L, int index, Value *out) {
    const int type = lua_type(L, index);
    const int number = luacall::to_int(L, index);
    const bool truth = lua_toboolean(L, index) != 0;
    const bool numeric = lua_isnumber(L, index) != 0;
    std::size_t len = 0;
    // For a value the agents do not read as a string, bytes is null and len stays 0, so text ends
    // up empty and is_bytes false.
    const char *bytes = luacall::to_bytes(L, index, &len);
    out->type = lua_typename(L, type);
    out->number = number;
    out->truth = truth;
    out->numeric = numeric;
    out->is_bytes = bytes != nullptr;
    out->text.assign(bytes ? bytes : "", len);
}

void push_args(lua_State *L, const std::vector<Arg> &args) {
    // is_unsigned is tested before is_int because unsigned_arg sets both flags, and an unsigned
    // figure must take the agents' unsigned push rather than lua_pushinteger.
    for (const Arg &a : args) {
        if (a.is_unsigned)
            luacall::push_unsigned(L, static_cast<uint32_t>(a.number));
        else if (a.is_int)
            lua_pushinteger(L, static_cast<lua_Integer>(a.number));
        else
            lua_pushlstring(L, a.bytes.data(), a.bytes.size());
    }
}

}  // namespace

Arg int_arg(long long n) {
    Arg a;
    a.is_int = true;
    a.number = n;
    return a;
}

Arg unsigned_arg(uint32_t n) {
    Arg a;
    a.is_int = true;
    a.is_unsigned = true;
    a.number = n;
    return a;
}

Arg text_arg(std::string s) {
    Arg a;
    a.bytes = std::move(s);
    return a;
}

// Both sinks start at the load lists, so commands and refusals from the main chunk, run by load,
// land there. If installing the command watch or the confinement fails, the state is closed and L_
// left null; load then reports that no state exists.
Probe::Probe(bool run_commands, const std::vector<std::string> &c_modules)
    : L_(luacall::new_bounded_state()),
      run_commands_(run_commands),
      sink_(&load_commands_),
      refused_sink_(&load_refused_) {
    watch_ = luacall::CommandWatch{on_command, this};
    confine_ = ConfineWatch{on_refused, this};
    if (L_ && (!luacall::watch_script_commands(L_, &watch_) ||
               !confine_script(L_, &confine_, c_modules))) {
        lua_close(L_);
        L_ = nullptr;
    }
}

Probe::~Probe() {
    if (L_) lua_close(L_);
}

// The return value decides whether the command really runs: false unless the Probe was made with
// run_commands.
bool Probe::on_command(void *ctx, const char *how, const char *command) {
    Probe *p = static_cast<Probe *>(ctx);
    p->sink_->push_back(Command{how, command});
    return p->run_commands_;
}

void Probe::on_refused(void *ctx, const char *what, const char *detail) {
    Probe *p = static_cast<Probe *>(ctx);
    try {
        p->refused_sink_->push_back(Command{what, detail});
    } catch (...) {  // called from the interpreter: nothing may be thrown through it
    }
}

// A null L_ means the constructor failed, and nothing else can be done with the Probe.
bool Probe::load(const std::string &path, std::string *error) {
    if (!L_) {
        *error = "cannot create the Lua state";
        return false;
    }
    // Precompiled chunks are turned away before anything is loaded.
    if (precompiled_chunk(path)) {
        *error =
            "a precompiled chunk: scriptcheck checks Lua source only (a precompiled one "
            "can do what native code does)";
        return false;
    }
    last_error.clear();
    if (luacall::load_script(L_, path.c_str(), keep_error)) return true;
    *error = last_error;
    return false;
}

luacall::ScriptLimits Probe::limits() const {
    return luacall::limits_of(L_);
}

GlobalRecord Probe::read(const char *name) {
    GlobalRecord rec;
    rec.name = name;
    last_error.clear();
    // The reader lambda copies the global from the stack top; the core decides whether reading it
    // raised.
    rec.read = luacall::read(
        L_, name,
        [&rec](lua_State *S) {
            take_value(S, -1, &rec.value);
            return true;
        },
        keep_error);
    if (!rec.read) rec.error = last_error;
    return rec;
}

bool Probe::write(const char *name, int value, std::string *error) {
    last_error.clear();
    if (luacall::write(
            L_, name, [value](lua_State *S) { lua_pushinteger(S, value); }, keep_error))
        return true;
    *error = last_error;
    return false;
}

CallRecord Probe::call(const char *name, const std::vector<Arg> &args, int nresults,
                       std::string input) {
    CallRecord rec;
    rec.function = name;
    rec.input = std::move(input);
    rec.args = args;
    std::vector<Value> results(static_cast<std::size_t>(nresults));
    // Commands and refusals made during this call go into the record, and are pointed back at the
    // load lists right after it returns.
    sink_ = &rec.commands;
    refused_sink_ = &rec.refused;
    last_error.clear();
    rec.ran = luacall::call(
        L_, name, static_cast<int>(args.size()), nresults,
        [&args](lua_State *S) { push_args(S, args); },
        [&results, nresults](lua_State *S) {
            // The results sit at the stack top in order: with nresults 2, i 0 reads index -2 (the
            // first result) and i 1 reads -1.
            for (int i = 0; i < nresults; ++i) take_value(S, i - nresults, &results[i]);
            return true;
        },
        keep_error);
    sink_ = &load_commands_;
    refused_sink_ = &load_refused_;
    const luacall::CallFigures figures = luacall::last_call_figures(L_);
    rec.instructions = figures.instructions;
    rec.peak_memory = figures.peak_memory;
    rec.memory = luacall::memory_in_use(L_);
    // Results are kept only for a call that ran; a failed one carries the error text and no
    // results.
    if (rec.ran)
        rec.results = std::move(results);
    else
        rec.error = last_error;
    return rec;
}

// False when the file cannot be opened or a read fails; an empty file gives true and an empty
// string.
bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace scriptcheck
