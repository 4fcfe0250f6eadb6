// fleet_chart CSV SVG: draws the timeline a fleet wrote with --report (its
// timeline.csv) as the fleet's own chart.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "fleet_timeline.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fleet_chart TIMELINE.CSV OUT.SVG\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<sim::TimelineRow> rows = sim::parse_timeline_csv(text.str());
    if (!in || rows.empty()) {
        std::fprintf(stderr, "fleet_chart: no timeline in %s\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2]);
    out << sim::timeline_svg(rows);
    out.close();
    if (!out) {
        std::fprintf(stderr, "fleet_chart: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
