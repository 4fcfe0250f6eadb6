// What an agent reads of its script: the globals, with how it reads each,
// and the functions, with the results it takes and what it does with each.
// Each agent's table lives beside its run (fenwire_run.cpp, ostrel_run.cpp),
// with the agent's own buffer sizes and codes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace scriptcheck {

// How the agent reads a global or a result.
enum class Read {
    kNumber,   // truncated to a 32-bit integer; anything else reads as 0
    kText,     // a string (a number in its text form); anything else reads as empty
    kBoolean,  // nil and false are 0, anything else 1
};

// What the agent does with a value, which says what is wrong with one.
enum class Use {
    kValue,        // a number or text taken as it is
    kCount,        // a number of attempts or ticks: 0 or less stops the agent's work
    kPort,         // a TCP port, 1 to 65535
    kNextState,    // the next state, 1 to 6
    kAccepted,     // 1 = accepted, anything else not
    kRunType,      // Fenwire's run messages: 1 run message, 2 heartbeat answer, else ignored
    kMessageType,  // ostrel's run messages: 1 to 6 by type, else dropped
    kAction,       // Fenwire's reset code of a run message
    kMessage,      // a message sent as it is, at most `limit` bytes
    kReply,        // Fenwire's run reply: a message, sent for a run message only
    kTopic,        // a topic: a text is needed, or nothing is sent
    kTopicList,    // topics separated by ';'
    kUpgradeFlag,  // 1 = flash /tmp/firmware.img now and end the agent
    kIgnored,      // not read
};

struct ValueRule {
    Read read;
    Use use;
    std::size_t limit = 0;     // most bytes the agent takes (texts); 0 = no bound of its own
    const char *meaning = "";  // for the reader of the report
};

struct GlobalRule {
    const char *name;
    ValueRule value;
    bool optional = false;  // the agent copes with its absence (a default)
};

struct FunctionRule {
    const char *name;
    const char *when;                // when the agent calls it
    std::vector<ValueRule> results;  // as many as the agent takes
    // A message whose zero bytes the agent does not send: ostrel copies its
    // send_buffer messages as strncpy does.
    bool cut_at_zero = false;
};

struct Contract {
    const char *agent;  // "fenwire" or "ostrel"
    std::vector<GlobalRule> globals;
    std::vector<FunctionRule> functions;

    const FunctionRule *function(const std::string &name) const;
    const GlobalRule *global(const std::string &name) const;
};

}  // namespace scriptcheck
