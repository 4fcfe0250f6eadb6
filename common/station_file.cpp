#include "station_file.h"

#include <cstdio>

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
