// Whole files and the lines of a text: what the harness, the tests, the
// bench and the fleet read back from the programs they run.
#pragma once

#include <cstddef>
#include <string>

namespace sandbox {

// The whole file, bytes as they are; empty when it cannot be read.
std::string slurp(const std::string &path);
// Its first line without the newline; empty when it cannot be read.
std::string first_line(const std::string &path);

bool has(const std::string &text, const std::string &what);
// Lines equal to `line` (without its newline).
size_t count_lines(const std::string &text, const std::string &line);
// Lines holding `what`.
size_t count_lines_with(const std::string &text, const std::string &what);

}  // namespace sandbox
