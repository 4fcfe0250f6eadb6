/*
 * Confines a Lua 5.1 state before a checked script runs. confine_script runs install under
 * lua_cpcall, which loads the allowed C modules first and then puts C closures in place of the
 * functions that write files, load chunks, exit, reach the debug library or search for modules.
 * Each closure reports what was tried through the ConfineWatch callback, then refuses, by
 * returning nil and a message or by raising, or passes the call on to the original it keeps. The
 * replaced searchers let require load Lua source only.
 */
#include "confine.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace scriptcheck {

// Required by install before the searchers change; require keeps them in package.loaded, so the
// script's own require finds them there.
const std::vector<std::string> kAllowedCModules = {"cjson"};

namespace {

// Every replacement holds the watch as its first upvalue; the originals a
// guard passes on to are its third (the debug library that could reach
// them is refused).
const ConfineWatch *watch_of(lua_State *L) {
    return static_cast<const ConfineWatch *>(lua_touserdata(L, lua_upvalueindex(1)));
}

const char *name_of(lua_State *L) {
    // Upvalue 2 is the dotted name, e.g. "io.open", used in reports and in refusal_reason.
    return lua_tostring(L, lua_upvalueindex(2));
}

void report(lua_State *L, const char *detail) {
    const ConfineWatch *w = watch_of(L);
    // Without a watch or a callback, the refusal still happens but is not reported.
    if (w && w->refused) w->refused(w->ctx, name_of(L), detail ? detail : "");
}

// nil and the message, as the refused function fails anyway.
int refuse(lua_State *L, const char *detail, int extra_results = 0) {
    report(L, detail);
    // nil and "<name> is refused: <reason>", the way the file functions fail; the extra "absent"
    // stands in for the third result package.loadlib gives on failure.
    lua_pushnil(L);
    lua_pushfstring(L, "%s is refused: %s", name_of(L), refusal_reason(name_of(L)));
    for (int i = 0; i < extra_results; ++i) lua_pushliteral(L, "absent");
    return 2 + extra_results;
}

// Passes the call on to the original, with every argument.
int pass_on(lua_State *L) {
    lua_pushvalue(L, lua_upvalueindex(3));
    lua_insert(L, 1);
    // The original sits under the arguments, so all lua_gettop - 1 of them reach it, its errors
    // propagate unchanged, and all its results are returned.
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int refuse_with_path(lua_State *L) {
    return refuse(L, luaL_optstring(L, 1, ""));
}

int refuse_rename(lua_State *L) {
    // The "old -> new" text stays on the stack below refuse's results, which are the only values
    // returned.
    lua_pushfstring(L, "%s -> %s", luaL_optstring(L, 1, ""), luaL_optstring(L, 2, ""));
    return refuse(L, lua_tostring(L, -1));
}

int refuse_loadlib(lua_State *L) {
    return refuse(L, luaL_optstring(L, 1, ""), 1);  // nil, message, "absent"
}

int refuse_quietly(lua_State *L) {
    // Returns nothing, so the script gets nil from these debug functions.
    report(L, "");
    return 0;
}

int refuse_raising(lua_State *L) {
    report(L, "");
    // Raising stops the script without ending the process.
    return luaL_error(L, "%s is refused: %s", name_of(L), refusal_reason(name_of(L)));
}

// Reported, then the original: the state's own refusal (debug.sethook).
int report_then_pass_on(lua_State *L) {
    report(L, "");
    return pass_on(L);
}

// package.loaders' C searchers: the message of a module not found.
int refuse_c_module(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    report(L, name);
    // A searcher that finds nothing returns a text, which require joins into its error message.
    lua_pushfstring(L, "\n\tno C module '%s': scriptcheck loads only cjson and those of --c-module",
                    name);
    return 1;
}

int guarded_open(lua_State *L) {
    const char *path = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");
    // Any w, a or +, as in "r+" or "wb", means writing; "r" and "rb" go on to io.open.
    if (std::strpbrk(mode, "wa+")) {
        lua_pushfstring(L, "%s (mode %s)", path, mode);
        return refuse(L, lua_tostring(L, -1));
    }
    return pass_on(L);
}

int guarded_output(lua_State *L) {
    // A string names a file to open for writing; a file handle or no argument goes on to
    // io.output.
    if (lua_type(L, 1) == LUA_TSTRING) return refuse_with_path(L);
    return pass_on(L);
}

bool binary(const char *bytes, std::size_t len) {
    // Only the first byte is compared, the same test Lua uses to tell a binary chunk from source.
    return len > 0 && bytes[0] == LUA_SIGNATURE[0];
}

int guarded_loadstring(lua_State *L) {
    std::size_t len = 0;
    const char *s = luaL_checklstring(L, 1, &len);
    if (binary(s, len)) return refuse(L, "a precompiled chunk");
    return pass_on(L);
}

// load(f): the pieces are gathered first, and a precompiled chunk refused.
int guarded_load(lua_State *L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const char *chunkname = luaL_optstring(L, 2, "=(load)");
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // The reader is called until it gives nil or an empty string, as load does, and the pieces are
    // joined, so a binary chunk split over pieces is still seen whole.
    for (;;) {
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        if (!lua_isstring(L, -1)) return luaL_error(L, "reader function must return a string");
        if (lua_objlen(L, -1) == 0) {
            lua_pop(L, 1);
            break;
        }
        luaL_addvalue(&b);
    }
    luaL_pushresult(&b);
    std::size_t len = 0;
    const char *s = lua_tolstring(L, -1, &len);
    if (binary(s, len)) return refuse(L, "a precompiled chunk");
    // Success returns the function; failure returns nil with the message above it, as load does.
    if (luaL_loadbuffer(L, s, len, chunkname) == 0) return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// loadfile and dofile: a file that is a precompiled chunk, or standard
// input (which cannot be looked at first), is refused.
int guarded_file_loader(lua_State *L) {
    const char *path = luaL_optstring(L, 1, nullptr);
    // No path means standard input, which cannot be read once to look and again to load.
    if (!path) return refuse(L, "standard input");
    if (precompiled_chunk(path)) {
        lua_pushfstring(L, "%s (a precompiled chunk)", path);
        return refuse(L, lua_tostring(L, -1));
    }
    return pass_on(L);
}

// package.loaders' Lua searcher, as Lua's own, but a precompiled module is
// not loaded.
int lua_searcher(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    lua_settop(L, 1);
    // Upvalue 3 is the package table itself, so package.path is read on every call and follows
    // changes the script makes to it.
    lua_getfield(L, lua_upvalueindex(3), "path");  // 2: the package table's
    const char *rest = lua_tostring(L, 2);
    if (!rest) return luaL_error(L, "'package.path' must be a string");
    const char *file_name = luaL_gsub(L, name, ".", "/");  // 3
    lua_pushliteral(L, "");                                // 4: the files tried
    // Each ';'-separated template gets the name in place of '?': "./?.lua" with "a.b" gives
    // "./a/b.lua". Empty templates are skipped.
    while (*rest) {
        const char *end = std::strchr(rest, ';');
        if (!end) end = rest + std::strlen(rest);
        if (end > rest) {
            lua_pushlstring(L, rest, static_cast<std::size_t>(end - rest));            // 5
            const char *candidate = luaL_gsub(L, lua_tostring(L, 5), "?", file_name);  // 6
            // Opening the candidate only tests that it exists and can be read, as Lua's own
            // searcher does.
            if (std::FILE *f = std::fopen(candidate, "r")) {
                std::fclose(f);
                if (precompiled_chunk(candidate)) {
                    report(L, candidate);
                    lua_pushfstring(L, "\n\tmodule '%s' at '%s' is precompiled: %s", name,
                                    candidate, refusal_reason("require"));
                    return 1;
                }
                // A file that fails to load raises, instead of moving on to the next template.
                if (luaL_loadfile(L, candidate) != 0)
                    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name,
                                      candidate, lua_tostring(L, -1));
                return 1;
            }
            lua_pushfstring(L, "\n\tno file '%s'", candidate);  // 7
            // Removes the template and the candidate, which moves the "no file" text down next to
            // the list of files tried so that the two can be joined, and four values stay on the
            // stack.
            lua_remove(L, 5);
            lua_remove(L, 5);
            lua_concat(L, 2);
        }
        rest = *end ? end + 1 : end;
    }
    // Nothing was found: the list of files tried is the answer.
    return 1;
}

struct Install {
    const ConfineWatch *watch;
    const std::vector<std::string> *c_modules;
};

// Sets table.field (the table at `t`) to `fn`, with the watch, the name and
// (for a guard that passes calls on) the original field as upvalues; a
// function that only refuses keeps no original.
void replace(lua_State *L, int t, const char *table, const char *field, lua_CFunction fn) {
    // Only these closures read upvalue 3; the others get nil there, so they keep no reference to
    // what they replace.
    const bool passes_on = fn == guarded_open || fn == guarded_output || fn == guarded_loadstring ||
                           fn == guarded_file_loader || fn == report_then_pass_on;
    // install left the watch at stack index 1 for this.
    const ConfineWatch *watch = static_cast<const ConfineWatch *>(lua_touserdata(L, 1));
    lua_pushlightuserdata(L, const_cast<ConfineWatch *>(watch));
    // "io" and "open" give "io.open"; an empty table name gives just the field, e.g. "load".
    lua_pushfstring(L, "%s%s%s", table, *table ? "." : "", field);
    if (passes_on)
        lua_getfield(L, t, field);
    else
        lua_pushnil(L);
    lua_pushcclosure(L, fn, 3);
    lua_setfield(L, t, field);
}

void replace_global(lua_State *L, const char *table, const char *field, lua_CFunction fn) {
    if (!*table) {
        // Global functions are replaced in the globals table itself.
        replace(L, LUA_GLOBALSINDEX, "", field, fn);
        return;
    }
    lua_getglobal(L, table);
    // A library that is not a table is left alone.
    if (lua_istable(L, -1)) replace(L, lua_gettop(L), table, field, fn);
    lua_pop(L, 1);
}

void load_allowed(lua_State *L, const std::vector<std::string> &modules) {
    for (const std::string &m : modules) {
        lua_getglobal(L, "require");
        lua_pushstring(L, m.c_str());
        // The error message is popped and the module skipped.
        if (lua_pcall(L, 1, 0, 0) != 0) lua_pop(L, 1);  // absent: the script's require says so
    }
}

void confine_debug(lua_State *L) {
    lua_getglobal(L, "debug");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int t = lua_gettop(L);
    const char *const quiet[] = {"debug",      "getfenv", "getlocal", "getmetatable", "getregistry",
                                 "getupvalue", "setfenv", "setlocal", "setmetatable", "setupvalue"};
    // Each of these returns nothing, so locals, upvalues, environments, metatables and the
    // registry read as nil through debug.
    for (const char *f : quiet) replace(L, t, "debug", f, refuse_quietly);
    replace(L, t, "debug", "sethook", report_then_pass_on);
    lua_pop(L, 1);
}

void confine_package(lua_State *L) {
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int pkg = lua_gettop(L);
    replace(L, pkg, "package", "loadlib", refuse_loadlib);
    lua_getfield(L, pkg, "loaders");
    if (lua_istable(L, -1)) {
        const int loaders = lua_gettop(L);
        const ConfineWatch *watch = static_cast<const ConfineWatch *>(lua_touserdata(L, 1));
        lua_pushlightuserdata(L, const_cast<ConfineWatch *>(watch));
        lua_pushliteral(L, "require");
        lua_pushvalue(L, pkg);
        lua_pushcclosure(L, lua_searcher, 3);
        // In Lua 5.1's loaders, slot 2 is the Lua searcher and slots 3 and 4 the C searchers; slot
        // 1, the preload searcher, is kept.
        lua_rawseti(L, loaders, 2);
        for (int i : {3, 4}) {
            lua_pushlightuserdata(L, const_cast<ConfineWatch *>(watch));
            lua_pushliteral(L, "require");
            lua_pushcclosure(L, refuse_c_module, 2);
            lua_rawseti(L, loaders, i);
        }
    }
    // Pops the loaders field, whatever it was, and the package table.
    lua_pop(L, 2);
}

int install(lua_State *L) {
    const Install *in = static_cast<const Install *>(lua_touserdata(L, 1));
    // Drops the cpcall argument, so the watch pushed next is at index 1, where replace and
    // confine_package look for it.
    lua_settop(L, 0);
    lua_pushlightuserdata(L, const_cast<ConfineWatch *>(in->watch));  // index 1 for replace()
    // Must come before confine_package, since these modules load through the C searchers that it
    // removes.
    load_allowed(L, *in->c_modules);
    replace_global(L, "io", "open", guarded_open);
    replace_global(L, "io", "output", guarded_output);
    replace_global(L, "os", "remove", refuse_with_path);
    replace_global(L, "os", "rename", refuse_rename);
    replace_global(L, "os", "tmpname", refuse_with_path);
    replace_global(L, "os", "exit", refuse_raising);
    replace_global(L, "", "loadstring", guarded_loadstring);
    replace_global(L, "", "load", guarded_load);
    replace_global(L, "", "loadfile", guarded_file_loader);
    replace_global(L, "", "dofile", guarded_file_loader);
    confine_debug(L);
    confine_package(L);
    return 0;
}

}  // namespace

const char *refusal_reason(const char *what) {
    // The "load" prefix covers load, loadstring, loadfile and package.loaders.
    if (std::strcmp(what, "package.loadlib") == 0 || std::strcmp(what, "require") == 0 ||
        std::strncmp(what, "load", 4) == 0 || std::strcmp(what, "dofile") == 0)
        return "scriptcheck loads no native code for a script";
    if (std::strncmp(what, "debug.", 6) == 0) return "scriptcheck keeps the interpreter to itself";
    if (std::strcmp(what, "os.exit") == 0) return "a checked script may not end scriptcheck";
    // Anything else, e.g. "io.open" or "os.rename", is refused as changing a file.
    return "scriptcheck lets a script change no file";
}

bool precompiled_chunk(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened counts as not precompiled.
    if (!f) return false;
    const int c = std::fgetc(f);
    std::fclose(f);
    return c == LUA_SIGNATURE[0];
}

bool confine_script(lua_State *L, const ConfineWatch *watch,
                    const std::vector<std::string> &c_modules) {
    Install in{watch, &c_modules};
    const int top = lua_gettop(L);
    // An error raised inside install, such as running out of memory, gives false; the stack is put
    // back either way.
    const bool ok = lua_cpcall(L, install, &in) == 0;
    lua_settop(L, top);
    return ok;
}

}  // namespace scriptcheck
