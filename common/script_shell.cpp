#include "script_shell.h"

#include <sys/types.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "shell.h"

namespace luacall {
namespace {

// The watch a checker installed (the functions' one upvalue), or null.
const CommandWatch *watch_of(lua_State *L) {
    return static_cast<const CommandWatch *>(lua_touserdata(L, lua_upvalueindex(1)));
}

// Whether the command is to run: always, unless a watch declines it.
bool may_run(lua_State *L, const char *how, const char *command) {
    const CommandWatch *watch = watch_of(L);
    return !watch || watch->seen(watch->ctx, how, command);
}

int execute(lua_State *L) {
    const char *command = luaL_optstring(L, 1, nullptr);
    if (!command) {
        lua_pushinteger(L, 1);
        return 1;
    }
    lua_pushinteger(L, may_run(L, "os.execute", command) ? plat::shell_run(command) : 0);
    return 1;
}

// The file's __close, found through its environment as Lua's own files
// find theirs: closes the stream and waits for the command.
int close_command(lua_State *L) {
    FILE **stream = static_cast<FILE **>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    lua_getfenv(L, 1);
    lua_getfield(L, -1, "pid");
    const pid_t pid = static_cast<pid_t>(lua_tointeger(L, -1));
    lua_pop(L, 2);
    FILE *f = *stream;
    *stream = nullptr;
    // pid 0: a command a watch kept from running, read from /dev/null.
    const int status = !f ? -1 : pid == 0 ? std::fclose(f) : plat::shell_pclose(f, pid);
    if (status != -1) {
        lua_pushboolean(L, 1);
        return 1;
    }
    lua_pushnil(L);
    lua_pushstring(L, "command could not be waited for");
    return 2;
}

int open_command(lua_State *L) {
    const char *command = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");
    if (std::strcmp(mode, "r") != 0) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: io.popen mode '%s' is not supported", command, mode);
        return 2;
    }
    // Everything that allocates comes before the command starts: a raise
    // after it (no memory) would leave the command without a close.
    FILE **stream = static_cast<FILE **>(lua_newuserdata(L, sizeof(FILE *)));
    *stream = nullptr;
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_setmetatable(L, -2);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, close_command);
    lua_setfield(L, -2, "__close");
    lua_pushinteger(L, 0);
    lua_setfield(L, -2, "pid");
    lua_pushvalue(L, -1);
    lua_setfenv(L, -3);  // the table stays on top
    pid_t pid = 0;
    FILE *f = may_run(L, "io.popen", command) ? plat::shell_popen(command, &pid)
                                              : std::fopen("/dev/null", "r");
    if (!f) {
        lua_pop(L, 2);
        lua_pushnil(L);
        lua_pushfstring(L, "%s: cannot be started", command);
        return 2;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(pid));
    lua_setfield(L, -2, "pid");  // an existing key: nothing is allocated
    lua_pop(L, 1);
    *stream = f;
    return 1;
}

// Sets `table`.`field` to `fn` with the watch as its upvalue.
void set_command(lua_State *L, const char *table, const char *field, lua_CFunction fn,
                 const CommandWatch *watch) {
    lua_getglobal(L, table);
    if (lua_istable(L, -1)) {
        lua_pushlightuserdata(L, const_cast<CommandWatch *>(watch));
        lua_pushcclosure(L, fn, 1);
        lua_setfield(L, -2, field);
    }
    lua_pop(L, 1);
}

void install(lua_State *L, const CommandWatch *watch) {
    set_command(L, "os", "execute", execute, watch);
    set_command(L, "io", "popen", open_command, watch);
}

int install_watched(lua_State *L) {
    install(L, static_cast<const CommandWatch *>(lua_touserdata(L, 1)));
    return 0;
}

}  // namespace

void install_script_shell(lua_State *L) {
    install(L, nullptr);
}

bool watch_script_commands(lua_State *L, const CommandWatch *watch) {
    const int top = lua_gettop(L);
    const bool ok = lua_cpcall(L, install_watched, const_cast<CommandWatch *>(watch)) == 0;
    lua_settop(L, top);
    return ok;
}

}  // namespace luacall
