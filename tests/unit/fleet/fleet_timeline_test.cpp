// The fleet's timeline: the CSV reads back as written, the chart holds one
// line per series in its colour, and the broker's connects are found in its
// log.
#include "fleet_timeline.h"

#include <gtest/gtest.h>

#include "fleet_connects.h"

namespace sim {
namespace {

// Row b carries fractional cpu and memory figures, so the round trip shows that fractions survive.
// Fields not set keep TimelineRow's defaults.
std::vector<TimelineRow> two_rows() {
    TimelineRow a, b;
    a.t = 0;
    a.waiting = 10;
    b.t = 1.5;
    b.run = 10;
    b.connects = 7;
    b.cpu_agents = 12.25;
    b.mem_broker_mb = 3.5;
    return {a, b};
}

TEST(FleetTimeline, TheCsvReadsBackAndBadLinesAreSkipped) {
    std::string csv = timeline_csv(two_rows());
    // The header's column order is fixed; only the first line is compared.
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "t,waiting,join,config,run,late,ended,missed,connects,cpu_agents,cpu_broker,"
              "cpu_simulators,mem_agents_mb,mem_broker_mb,mem_simulators_mb");
    // A line with two fields and a line with three are appended. Both are dropped, leaving only
    // the two written rows.
    auto rows = parse_timeline_csv(csv + "2,oops\n3,1,2\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].waiting, 10);
    EXPECT_EQ(rows[1].run, 10);
    EXPECT_EQ(rows[1].connects, 7);
    EXPECT_DOUBLE_EQ(rows[1].cpu_agents, 12.25);
    EXPECT_DOUBLE_EQ(rows[1].mem_broker_mb, 3.5);
    // Empty input yields no rows.
    EXPECT_TRUE(parse_timeline_csv("").empty());
}

TEST(FleetTimeline, TheChartHasALineForEverySeriesAndMarksTheRestarts) {
    // One restart at t = 1.0, which falls between the rows' times of 0 and 1.5.
    std::string svg = timeline_svg(two_rows(), {1.0});
    for (const auto &s : timeline_series()) {
        size_t at = svg.find(std::string("id=\"series-") + s.column + "\"");
        ASSERT_NE(at, std::string::npos) << s.column;
        // The colour is searched from that series' id onward, so it must come after that series'
        // element.
        EXPECT_NE(svg.find(std::string("stroke=\"") + s.colour + "\"", at), std::string::npos);
    }
    EXPECT_NE(svg.find("class=\"restart\""), std::string::npos);
    // "</svg>\n" is 7 characters long, so the document must end with it.
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
    EXPECT_NE(timeline_svg({}).find("</svg>"), std::string::npos) << "an empty run still draws";
}

TEST(BrokerLog, ConnectsAreTheNewClientLinesWithTheirTimeAndId) {
    const std::string log =
        "1700000010: New connection from 127.0.0.1:4000 on port 1883.\n"
        "1700000010: New client connected from 127.0.0.1:4000 as tavrin_FL0001 (p2, c1, k60).\n"
        "1700000012: Client tavrin_FL0001 disconnected.\n"
        "garbage: New client connected from x as y\n"
        "1700000013: New client connected from 127.0.0.1:4001 as tavrin_FL0002 (p2, c1, k5).\n";
    // The base 1700000000 is subtracted, so 1700000010 becomes t = 10. Only "New client connected"
    // lines with a numeric time count; the id is the word after "as".
    auto c = broker_connects(log, 1700000000);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_DOUBLE_EQ(c[0].t, 10);
    EXPECT_EQ(c[0].id, "tavrin_FL0001");
    EXPECT_DOUBLE_EQ(c[1].t, 13);
    EXPECT_EQ(c[1].id, "tavrin_FL0002");
}

}  // namespace
}  // namespace sim
