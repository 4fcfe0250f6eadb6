// The scripts' own shell commands (os.execute, io.popen) started the way the
// agents start theirs (platform/shell.h): "/bin/sh -c COMMAND" with only
// descriptors 0, 1 and 2, so a command a script leaves running holds none of
// the agent's sockets. Lua's own versions go through the C library, which
// hands every descriptor without close-on-exec to the child (libmosquitto's
// sockets among them).
#pragma once

struct lua_State;

namespace luacall {

// Replaces os.execute and io.popen in `L` (the standard libraries open).
// os.execute with a command gives the wait status as Lua's does (without
// one: 1, a shell is there); io.popen with a command (mode "r", the default)
// gives a file to read the command's output from, closed (and the command
// waited for) by :close() or the collector; other modes give nil and a
// message.
void install_script_shell(lua_State *L);

// A look at the commands a script starts, for a checker that must see them
// without running them: `seen` gets each command text with how it was
// started ("os.execute" or "io.popen"), before it starts, and answers
// whether it runs. One that does not run gives os.execute a status of 0 and
// io.popen a file that reads empty.
struct CommandWatch {
    bool (*seen)(void *ctx, const char *how, const char *command);
    void *ctx;
};

// Installs os.execute and io.popen as install_script_shell does, under
// `watch` (which must outlive the state's use of them). Runs in protected
// mode: false when the state had no memory for it.
bool watch_script_commands(lua_State *L, const CommandWatch *watch);

}  // namespace luacall
