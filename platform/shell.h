// Shell commands as the agents run them: "/bin/sh -c COMMAND", waited for as
// system() does, or with its standard output read as popen() does. The
// command starts with descriptors 0, 1 and 2 only (1 is the pipe when its
// output is read): no socket or file of the agent outlives the agent's own
// use of it in a command that keeps running, such as "... &". It starts
// with every signal at its default disposition (the agents ignore SIGPIPE;
// a pipeline must not) and none blocked.
// Tests swap in a recorder (shell_recorder.h) that keeps the exact command
// texts and answers as told.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace plat {

struct ShellOps {
    // As system(): the wait status, or -1 when the command could not be
    // started or waited for. The caller ignores SIGINT and SIGQUIT meanwhile.
    int (*run)(const char *command);
    // As popen()+read+pclose: the command's standard output, at most `limit`
    // bytes of it; *status gets the wait status, or -1 only when the command
    // could not be started.
    std::string (*read)(const char *command, size_t limit, int *status);
};

// A command whose standard output is read as it runs, as popen(command,
// "r") does, with the same descriptor rule: the stream (close-on-exec) and
// the command's pid, or null when it could not be started. Always the real
// shell: these are the agents' scripts' own commands.
FILE *shell_popen(const char *command, pid_t *pid);
// Closes the stream and waits for the command: its wait status, or -1.
int shell_pclose(FILE *stream, pid_t pid);

int shell_run(const char *command);
std::string shell_read(const char *command, size_t limit, int *status = nullptr);

// Replaces the shell for the whole process (nullptr: the real one again).
// Not thread-safe: install before the threads that use it start.
void set_shell(const ShellOps *ops);

}  // namespace plat
