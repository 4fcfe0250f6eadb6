/*
 * Turns a broker log into connect times and client ids: each line with the connect mark gives its
 * leading epoch minus epoch_at_zero and the id from after " as " to the next space or the line
 * end. Lines whose text before the mark is not one whole number, or that lack " as ", are skipped.
 */
#include "fleet_connects.h"

#include <cstdlib>
#include <sstream>

namespace sim {

std::vector<ConnectHeard> broker_connects(const std::string &log, double epoch_at_zero) {
    static const std::string kMark = ": New client connected from ";
    std::vector<ConnectHeard> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t mark = line.find(kMark);
        if (mark == std::string::npos) continue;
        char *end = nullptr;
        double epoch = std::strtod(line.c_str(), &end);
        if (end != line.c_str() + mark) continue;
        size_t as = line.find(" as ", mark + kMark.size());
        if (as == std::string::npos) continue;
        size_t id_end = line.find(' ', as + 4);
        out.push_back({epoch - epoch_at_zero,
                       line.substr(as + 4, id_end == std::string::npos ? std::string::npos
                                                                       : id_end - as - 4)});
    }
    return out;
}

}  // namespace sim
