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

int execute(lua_State *L) {
    const char *command = luaL_optstring(L, 1, nullptr);
    if (!command) {
        lua_pushinteger(L, 1);
        return 1;
    }
    lua_pushinteger(L, plat::shell_run(command));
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
    const int status = f ? plat::shell_pclose(f, pid) : -1;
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
    FILE *f = plat::shell_popen(command, &pid);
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

}  // namespace

void install_script_shell(lua_State *L) {
    lua_getglobal(L, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, execute);
        lua_setfield(L, -2, "execute");
    }
    lua_pop(L, 1);
    lua_getglobal(L, "io");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, open_command);
        lua_setfield(L, -2, "popen");
    }
    lua_pop(L, 1);
}

}  // namespace luacall
