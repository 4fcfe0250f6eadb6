#include "station_file.h"

#include <cstdio>
#include <cstring>

#include "shell.h"

namespace {

constexpr const char *kDefaultStationFile = "/tmp/sta_mac_ip";
// Never destroyed: the station thread may still use it while the process exits.
std::string &station_file = *new std::string(kDefaultStationFile);

std::string line_key(StationLineFormat format, const StationLine &s) {
    std::string key;
    if (format == StationLineFormat::kRadioWlanMacIp) {
        char place[32];
        std::snprintf(place, sizeof place, "R:%d W:%d ", static_cast<int>(s.radioid), s.wlanid);
        key = place;
    }
    return key + "mac:" + mac_text(s.mac).text;
}

// Drops the lines holding `pattern`, which is made only of formatted numbers
// and MAC bytes.
void drop_lines_with(const std::string &pattern) {
    std::string cmd = "sed -i '/" + pattern + "/d' " + station_file;
    plat::shell_run(cmd.c_str());
}

}  // namespace

void station_file_set_path(const char *path) {
    station_file = path ? path : kDefaultStationFile;
}

std::string station_file_line(StationLineFormat format, const StationLine &s) {
    return line_key(format, s) + " ip:" + s.ip + "\n";
}

void station_file_append(const StationFileFormat &format, const StationLine &s) {
    const std::string line = station_file_line(format.line, s);
    FILE *fp = std::fopen(station_file.c_str(), "a+e");
    if (!fp) {
        std::fputs(format.write_error, stdout);
        return;
    }
    int put = std::fputs(line.c_str(), fp);
    // A full /tmp fails the write or the close, not the open.
    if (std::fclose(fp) != 0 || put == EOF) std::fputs(format.write_error, stdout);
}

void station_file_drop_mac(const uint8_t *mac) {
    drop_lines_with(mac_text(mac).text);
}

void station_file_drop_line(StationLineFormat format, const StationLine &s) {
    drop_lines_with(line_key(format, s));
}

namespace {

// "xx:xx:xx:xx:xx:xx ip:ADDRESS" at `text`.
bool parse_mac_ip(const char *text, StationFileEntry *out) {
    unsigned m[6];
    char ip[sizeof out->ip];
    int used = 0;
    if (std::sscanf(text, "mac:%2x:%2x:%2x:%2x:%2x:%2x ip:%22s%n", &m[0], &m[1], &m[2], &m[3],
                    &m[4], &m[5], ip, &used) != 7)
        return false;
    if (text[used] != '\0') return false;
    for (int i = 0; i < 6; ++i) out->mac[i] = static_cast<uint8_t>(m[i]);
    std::memcpy(out->ip, ip, sizeof ip);
    return true;
}

}  // namespace

bool station_file_parse(const char *line, StationFileEntry *out) {
    StationFileEntry e{-1, -1, {}, {}};
    if (line[0] == 'R') {
        int used = 0;
        if (std::sscanf(line, "R:%d W:%d %n", &e.radioid, &e.wlanid, &used) != 2 || used == 0)
            return false;
        line += used;
    }
    if (!parse_mac_ip(line, &e)) return false;
    *out = e;
    return true;
}

std::vector<StationFileEntry> station_file_read() {
    std::vector<StationFileEntry> out;
    FILE *fp = std::fopen(station_file.c_str(), "re");
    if (!fp) return out;
    char line[128];
    bool whole = true;  // the piece read starts a line
    while (out.size() < kMaxStationFileLines && std::fgets(line, sizeof line, fp)) {
        std::size_t len = std::strlen(line);
        const bool ends = len > 0 && line[len - 1] == '\n';
        if (ends) line[--len] = '\0';
        StationFileEntry e;
        if (whole && ends && station_file_parse(line, &e)) out.push_back(e);
        whole = ends;
    }
    std::fclose(fp);
    return out;
}
