// ostrel's topic lists (the second result of SCHEDULE_ON_MESSAGE): topics
// separated by ';', split as strtok splits them, so that the agent and the
// script checker read a list the same way.
#pragma once

#include <string>
#include <vector>

// The topics of `list` in order: runs of separators count as one, and a
// separator at either end makes no topic. The list is text: a zero byte
// ends it.
std::vector<std::string> split_topics(const std::string &list);
