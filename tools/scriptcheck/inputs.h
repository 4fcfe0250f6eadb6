// The messages a check hands to the script's parsers, by the phase in which
// the agent receives them: the author's own samples (files, or folders of
// files), or without them an empty and a minimal message.
#pragma once

#include <string>
#include <vector>

namespace scriptcheck {

struct Message {
    std::string label;  // "run/02-update.json", or "(empty)"
    std::string bytes;
};

struct Inputs {
    bool samples = false;  // the author's own
    std::vector<Message> join, configure, run;
};

// "" and "{}" for every phase.
Inputs default_inputs();

// Adds the file at `path`, or every regular file of the folder at `path`
// in name order, to `phase` ("join", "configure" or "run").
bool add_inputs(Inputs *in, const std::string &phase, const std::string &path, std::string *error);
// A folder whose subfolders join/, configure/ and run/ hold the messages of
// each phase (any may be absent; one at least must be there).
bool add_message_folder(Inputs *in, const std::string &dir, std::string *error);

}  // namespace scriptcheck
