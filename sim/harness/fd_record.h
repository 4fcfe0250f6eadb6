// Reading what the firmware stubs record with STUB_RECORD_FDS set: for each
// call, a line naming it, then "N -> target" for each descriptor of an ls
// the stub started. 0-2 and ls's own listing (/proc/PID/fd) are all a clean
// start shows; anything else came down from the agent.
#pragma once

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace sandbox {

// The "N -> target" lines of `record` with N above 2 that are not the
// listing itself: descriptors a command inherited.
inline std::vector<std::string> inherited_descriptors(const std::string &record) {
    static const std::regex entry(R"(([0-9]+) -> (.*))"), listing(R"(/proc/[0-9]+/fd)");
    std::vector<std::string> found;
    std::istringstream lines(record);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, entry) && std::atoi(m[1].str().c_str()) > 2 &&
            !std::regex_match(m[2].str(), listing))
            found.push_back(line);
    return found;
}

}  // namespace sandbox
