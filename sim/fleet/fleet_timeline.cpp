/*
 * Turns a list of per-second fleet rows into CSV text, reads such CSV back, and draws the rows as
 * a standalone SVG chart. Everything is driven by the one table from timeline_series(): its order
 * fixes the CSV column order and the legend order, and its member pointers pick each row's value
 * for both formats. The chart puts four panels on one shared time axis, and each series' panel
 * index says which one it goes in. Every value in a panel is scaled against a rounded-up maximum.
 */
#include "fleet_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace sim {
namespace {

// The chart's layout, in pixels: four panels one under the other, the
// legends to the right of the plots.
constexpr int kWidth = 1000;
constexpr int kPlotLeft = 70;
constexpr int kPlotRight = 800;
constexpr int kLegendLeft = 820;
constexpr int kTop = 56;
constexpr int kPanelHeight = 150;
constexpr int kPanelGap = 50;
constexpr int kPanels = 4;
const char *const kPanelTitles[kPanels] = {"APs", "connects per second", "CPU, % of one core",
                                           "memory, MB"};

// The least of 1, 2 or 5 times a power of ten that is at least `v`.
double nice_ceiling(double v) {
    // An all-zero or empty panel still gets a top of 1, so draw_series never divides by zero.
    if (v <= 0) return 1;
    double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v) return m * p;
    return 10 * p;
}

// %g keeps six significant digits, so 1234567 is written as 1.23457e+06 in both the CSV and the
// labels.
std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

struct Axis {
    double t0, t1;
    // Maps a time linearly onto the plot's width. With t0 = 0 and t1 = 100, t = 50 gives 70 + 0.5
    // * 730 = 435. When t1 <= t0 (one row), every point sits at the left edge.
    double x(double t) const {
        return kPlotLeft + (t1 > t0 ? (t - t0) / (t1 - t0) : 0) * (kPlotRight - kPlotLeft);
    }
};

int panel_top(int panel) {
    // Panel 1 starts at 56 + 200 = 256; panel_top(kPanels) is the y just past the last panel and
    // sizes the whole image.
    return kTop + panel * (kPanelHeight + kPanelGap);
}

// The title goes 8 px above the box. The left labels show the panel's top value and 0, and the
// labels under the box show the first and last times, rounded.
void draw_frame(std::ostringstream &svg, int panel, double top_value, const Axis &axis) {
    const int top = panel_top(panel), bottom = top + kPanelHeight;
    svg << "<text x=\"" << kPlotLeft << "\" y=\"" << top - 8 << "\" class=\"title\">"
        << kPanelTitles[panel] << "</text>\n"
        << "<rect x=\"" << kPlotLeft << "\" y=\"" << top << "\" width=\"" << kPlotRight - kPlotLeft
        << "\" height=\"" << kPanelHeight << "\" fill=\"none\" stroke=\"#999999\"/>\n"
        << "<text x=\"" << kPlotLeft - 6 << "\" y=\"" << top + 10 << "\" text-anchor=\"end\">"
        << number(top_value) << "</text>\n"
        << "<text x=\"" << kPlotLeft - 6 << "\" y=\"" << bottom
        << "\" text-anchor=\"end\">0</text>\n"
        << "<text x=\"" << kPlotLeft << "\" y=\"" << bottom + 16 << "\">"
        << number(std::round(axis.t0)) << " s</text>\n"
        << "<text x=\"" << kPlotRight << "\" y=\"" << bottom + 16 << "\" text-anchor=\"end\">"
        << number(std::round(axis.t1)) << " s</text>\n";
}

void draw_series(std::ostringstream &svg, const std::vector<TimelineRow> &rows,
                 const TimelineSeries &s, double top_value, const Axis &axis) {
    const int bottom = panel_top(s.panel) + kPanelHeight;
    svg << "<polyline id=\"series-" << s.column << "\" fill=\"none\" stroke=\"" << s.colour
        << "\" stroke-width=\"2\" points=\"";
    for (const TimelineRow &r : rows) {
        // SVG's y grows downward, so the value is subtracted from the bottom edge; a value equal
        // to top_value lands on the panel's top edge.
        double y = bottom - r.*s.field / top_value * kPanelHeight;
        char point[48];
        std::snprintf(point, sizeof point, "%.1f,%.1f ", axis.x(r.t), y);
        svg << point;
    }
    svg << "\"/>\n";
}

}  // namespace

const std::vector<TimelineSeries> &timeline_series() {
    using R = TimelineRow;
    // Built once on first call and shared; the panel numbers here must stay below kPanels.
    static const std::vector<TimelineSeries> series = {
        {"waiting", &R::waiting, "#7e57c2", 0},
        {"join", &R::join, "#ff9800", 0},
        {"config", &R::config, "#ffd600", 0},
        {"run", &R::run, "#2e7d32", 0},
        {"late", &R::late, "#e91e63", 0},
        {"ended", &R::ended, "#455a64", 0},
        {"missed", &R::missed, "#d50000", 0},
        {"connects", &R::connects, "#1565c0", 1},
        {"cpu_agents", &R::cpu_agents, "#6a1b9a", 2},
        {"cpu_broker", &R::cpu_broker, "#00838f", 2},
        {"cpu_simulators", &R::cpu_simulators, "#8d6e63", 2},
        {"mem_agents_mb", &R::mem_agents_mb, "#3949ab", 3},
        {"mem_broker_mb", &R::mem_broker_mb, "#00bfa5", 3},
        {"mem_simulators_mb", &R::mem_simulators_mb, "#c0ca33", 3},
    };
    return series;
}

std::string timeline_csv(const std::vector<TimelineRow> &rows) {
    std::ostringstream out;
    out << "t";
    // Writes the header from the same table as the rows, so the names always line up with the
    // values.
    for (const auto &s : timeline_series()) out << "," << s.column;
    out << "\n";
    for (const TimelineRow &r : rows) {
        out << number(r.t);
        for (const auto &s : timeline_series()) out << "," << number(r.*s.field);
        out << "\n";
    }
    return out.str();
}

std::vector<TimelineRow> parse_timeline_csv(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    // The field of each column, null for "t" and for columns not known.
    std::vector<double TimelineRow::*> fields;
    std::vector<std::string> columns;
    // Columns are matched by name, so a CSV with another column order still parses. Unknown
    // columns are ignored, and fields with no column stay 0.
    if (std::getline(in, line)) {
        std::istringstream header(line);
        for (std::string c; std::getline(header, c, ',');) {
            columns.push_back(c);
            fields.push_back(nullptr);
            for (const auto &s : timeline_series())
                if (c == s.column) fields.back() = s.field;
        }
    }
    std::vector<TimelineRow> rows;
    while (std::getline(in, line)) {
        std::istringstream cells(line);
        TimelineRow r;
        size_t i = 0;
        // A file with no header yields no rows.
        bool ok = !columns.empty();
        // Stops at the first bad cell or once every header column has a value; cells beyond the
        // header's count are left unread.
        for (std::string cell; ok && std::getline(cells, cell, ',') && i < columns.size(); ++i) {
            char *end = nullptr;
            double v = std::strtod(cell.c_str(), &end);
            ok = !cell.empty() && *end == '\0' && std::isfinite(v);
            if (columns[i] == "t")
                r.t = v;
            else if (fields[i])
                r.*fields[i] = v;
        }
        // A line with fewer cells than the header, or with any empty, non-numeric or non-finite
        // cell, is dropped whole.
        if (ok && i == columns.size()) rows.push_back(r);
    }
    return rows;
}

std::string timeline_svg(const std::vector<TimelineRow> &rows,
                         const std::vector<double> &restarts) {
    // Takes the time range from the first and last rows, so rows must be in time order. With no
    // rows the axis runs from 0 to 1 and the polylines are empty.
    Axis axis{rows.empty() ? 0 : rows.front().t, rows.empty() ? 1 : rows.back().t};
    // Starts each panel's maximum at 0 and raises it over every series of that panel, so series in
    // one panel share a scale.
    double top[kPanels] = {};
    for (const auto &s : timeline_series())
        for (const TimelineRow &r : rows) top[s.panel] = std::max(top[s.panel], r.*s.field);
    const int height = panel_top(kPanels) + 10;
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << height << "\" viewBox=\"0 0 " << kWidth << " " << height
        << "\" font-family=\"sans-serif\""
        << " font-size=\"12\">\n<style>.title { font-weight: bold; }</style>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << "<text x=\"" << kPlotLeft << "\" y=\"18\" class=\"title\">fleet timeline</text>\n";
    for (int p = 0; p < kPanels; ++p) {
        top[p] = nice_ceiling(top[p]);
        draw_frame(svg, p, top[p], axis);
        // Draws each restart time as a dashed vertical line across every panel, before the series
        // so the lines sit on top of it.
        for (double t : restarts)
            svg << "<line class=\"restart\" x1=\"" << axis.x(t) << "\" x2=\"" << axis.x(t)
                << "\" y1=\"" << panel_top(p) << "\" y2=\"" << panel_top(p) + kPanelHeight
                << "\" stroke=\"#777777\" stroke-dasharray=\"4 3\"/>\n";
    }
    int legend_row[kPanels] = {};
    for (const auto &s : timeline_series()) {
        draw_series(svg, rows, s, top[s.panel], axis);
        // Stacks legend entries 16 px apart within their panel. Panel 0's seven series reach 12 +
        // 16 * 6 = 108 px, inside the 150 px panel.
        int y = panel_top(s.panel) + 12 + 16 * legend_row[s.panel]++;
        svg << "<line x1=\"" << kLegendLeft << "\" x2=\"" << kLegendLeft + 20 << "\" y1=\"" << y - 4
            << "\" y2=\"" << y - 4 << "\" stroke=\"" << s.colour << "\" stroke-width=\"2\"/>"
            << "<text x=\"" << kLegendLeft + 26 << "\" y=\"" << y << "\">" << s.column
            << "</text>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace sim
