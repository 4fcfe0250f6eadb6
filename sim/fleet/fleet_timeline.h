// A fleet run second by second: APs per stage, late and ended, heartbeat
// gaps, the broker's connects, and CPU and memory of the agents, the broker
// and the simulators. Written as CSV and drawn as a self-contained SVG chart
// (no script, no outside file) that a browser opens.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Counts are whole numbers; every figure is a double so that one table of
// columns serves the CSV and the chart.
struct TimelineRow {
    double t = 0;  // seconds since the fleet began
    double waiting = 0, join = 0, config = 0, run = 0;
    double late = 0;      // in the run state with a heartbeat overdue
    double ended = 0;     // agents no longer running
    double missed = 0;    // heartbeats missed so far
    double connects = 0;  // connections the broker accepted in this second
    double cpu_agents = 0, cpu_broker = 0, cpu_simulators = 0;  // % of one core
    double mem_agents_mb = 0, mem_broker_mb = 0, mem_simulators_mb = 0;
};

// One series of the chart: its CSV column and field, its colour, its panel.
struct TimelineSeries {
    const char *column;
    double TimelineRow::*field;
    const char *colour;
    int panel;  // 0 APs, 1 connects, 2 CPU, 3 memory
};
const std::vector<TimelineSeries> &timeline_series();

// The CSV: a header line of the column names, then one line per row.
std::string timeline_csv(const std::vector<TimelineRow> &rows);
// Rows of such a CSV (lines that do not parse are skipped).
std::vector<TimelineRow> parse_timeline_csv(const std::string &text);
// The chart: four panels over the same time axis, one polyline per series
// (id "series-COLUMN", its colour as the stroke), restarts as marks.
std::string timeline_svg(const std::vector<TimelineRow> &rows,
                         const std::vector<double> &restarts = {});

}  // namespace sim
