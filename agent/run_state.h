// The run state: entered after configuration, left for Reset.
#pragma once

struct lua_State;

// What the script's getRunMessType makes of an inbound message; any other
// type is no action.
enum RunMessType {
    RUN_MESSAGE = 1,       // answered at once, then parsed for its action
    HEARTBEAT_ANSWER = 2,  // a sign of life
};

// The `recode` of APParseRunResponseMessage for a message it accepted.
constexpr int RECODE_ACCEPTED = 1;

// What an accepted run message asks for: the `reset` result of
// APParseRunResponseMessage. Any other value is no action.
enum RunAction {
    ACTION_REPORT_AND_BACKUP = 0,  // state report, then the configuration backup
    ACTION_REPORT_WHEN_READY = 1,  // state report once the radios are ready; backup now
    ACTION_REPORT = 3,             // state report only
    ACTION_UPDATE = 4,             // firmware update (UpdateSw)
    ACTION_USER_INFO = 5,          // user-information report in the next station step
};

// Runs until the link is lost or the controller stops answering; returns 6.
int APEnterRun(lua_State *L);
