// The station file both agents keep for other firmware programs
// ("/tmp/sta_mac_ip" unless set otherwise): one line per station in the
// agent's own line format. A line is appended; lines are removed as
// "sed -i '/<pattern>/d' <file>" would, by writing the file anew beside itself
// and renaming it over. /tmp is everyone's: the file is written only when it
// is a plain file of the agent's own user with one link (never through a
// link, a FIFO or a directory planted at its path), created with mode 0644;
// a refusal prints "station file PATH refused: REASON" once per reason in a
// row. The path is the process's one station file; the station thread is
// its only writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station_event.h"

// How an agent writes a station's line. The text before " ip:" is the line's
// key, which station_file_drop_line matches.
enum class StationLineFormat {
    kMacIp,           // "mac:%02x:%02x:%02x:%02x:%02x:%02x ip:%s\n"
    kRadioWlanMacIp,  // "R:%d W:%d mac:%02x:%02x:%02x:%02x:%02x:%02x ip:%s\n"
};

struct StationFileFormat {
    StationLineFormat line;
    // Printed to standard output as it is when a line cannot be written.
    const char *write_error;
};

// What a line names: radio, WLAN, the 6 MAC bytes and the dotted IP text.
struct StationLine {
    int32_t radioid;
    uint8_t wlanid;
    const uint8_t *mac;
    const char *ip;
};

inline StationLine station_line_of(const StationEvent &ev) {
    return {ev.radioid, ev.wlanid, ev.mac, ev.staip};
}

// Where the station file lives (nullptr: "/tmp/sta_mac_ip"). Set before the
// station thread starts.
void station_file_set_path(const char *path);

// The station's line in `format`, newline included.
std::string station_file_line(StationLineFormat format, const StationLine &s);

// Appends the station's line; a file that cannot be opened (or is refused),
// written or closed prints `format.write_error`.
void station_file_append(const StationFileFormat &format, const StationLine &s);

// Removes every line that holds the MAC text "%02x:%02x:%02x:%02x:%02x:%02x".
void station_file_drop_mac(const uint8_t *mac);

// Removes every line that holds the station's key in `format` (its line
// without " ip:" and what follows).
void station_file_drop_line(StationLineFormat format, const StationLine &s);

// A line of the station file read back.
struct StationFileEntry {
    int32_t radioid;  // -1 in a line without "R:%d W:%d "
    int32_t wlanid;   // -1 likewise
    uint8_t mac[6];
    char ip[23];      // cut to its field
};

// Lines read back at most: more than any list or queue of stations holds.
constexpr std::size_t kMaxStationFileLines = 1024;

// One line (without its newline) in either format: false when it is not a
// station line.
bool station_file_parse(const char *line, StationFileEntry *out);

// The station lines of the file, in file order, at most kMaxStationFileLines;
// other lines (and lines too long for any station) are passed over. A
// missing file has none.
std::vector<StationFileEntry> station_file_read();
