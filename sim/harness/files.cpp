/*
 * Reads whole files or their first line, and counts the lines of a text that equal or contain a
 * given string. Both counters split the text with getline, so a last line without a newline still
 * counts, and an empty text gives 0.
 */
#include "files.h"

#include <fstream>
#include <sstream>

namespace sandbox {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string first_line(const std::string &path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

size_t count_lines(const std::string &text, const std::string &line) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

size_t count_lines_with(const std::string &text, const std::string &what) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += has(l, what);
    return n;
}

}  // namespace sandbox
