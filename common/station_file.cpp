#include "station_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "safe_file.h"

namespace {

constexpr const char *kDefaultStationFile = "/tmp/sta_mac_ip";
// Never destroyed: the station thread may still use it while the process exits.
std::string &station_file = *new std::string(kDefaultStationFile);

// The file's size that an edit reads at most: far above what 128 stations
// (or the driver's tables) ever leave in it.
constexpr std::size_t kMaxEditBytes = 1 << 20;

std::string line_key(StationLineFormat format, const StationLine &s) {
    std::string key;
    if (format == StationLineFormat::kRadioWlanMacIp) {
        char place[32];
        std::snprintf(place, sizeof place, "R:%d W:%d ", static_cast<int>(s.radioid), s.wlanid);
        key = place;
    }
    return key + "mac:" + mac_text(s.mac).text;
}

// One line per refusal, and again only once the reason changes: a link
// planted for good must not print a line per station event.
void tell_refused(const std::string &why) {
    static std::mutex mu;
    static std::string &last = *new std::string;
    std::lock_guard<std::mutex> lock(mu);
    if (why == last) return;
    last = why;
    if (!why.empty())
        std::printf("station file %s refused: %s\n", station_file.c_str(), why.c_str());
}

// The whole file, read through a descriptor of a plain file of our own;
// false (and nothing to edit) when it is missing, refused or too long.
bool read_own_file(std::string *out) {
    std::string why;
    int fd = plat::open_for_read(station_file, &why);
    if (fd < 0) {
        if (errno != ENOENT) tell_refused(why);
        return false;
    }
    bool ok = plat::is_own_plain_file(fd, &why);
    char buf[4096];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        out->append(buf, static_cast<std::size_t>(n));
        if (out->size() > kMaxEditBytes) {
            ok = false;
            why = "longer than " + std::to_string(kMaxEditBytes) + " bytes";
        }
    }
    close(fd);
    if (!ok && !why.empty()) tell_refused(why);
    return ok;
}

// Drops the lines holding `pattern`, as "sed -i '/pattern/d'" does for a
// pattern made only of formatted numbers, MAC bytes, ':' and spaces: the
// file is rewritten beside itself and renamed over (a link or anything else
// planted at its path is refused, never followed).
void drop_lines_with(const std::string &pattern) {
    std::string text;
    if (!read_own_file(&text)) return;
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + at, next - at);
        if (line.find(pattern) == std::string_view::npos) kept.append(line);
        at = next;
    }
    if (kept.size() == text.size()) return;  // nothing to drop: the file stays as it is
    std::string why;
    tell_refused(plat::replace_file(station_file, kept, plat::kSharedFileMode, &why) ? std::string()
                                                                                     : why);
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
    std::string why;
    int fd =
        plat::open_for_write(station_file, plat::WriteHow::kAppend, plat::kSharedFileMode, &why);
    if (fd < 0) {
        if (errno != ENOENT) tell_refused(why);
        std::fputs(format.write_error, stdout);
        return;
    }
    tell_refused(std::string());
    FILE *fp = fdopen(fd, "a");
    if (!fp) {
        close(fd);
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
    std::string why;
    int fd = plat::open_for_read(station_file, &why);
    FILE *fp = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!fp) {
        if (fd >= 0) close(fd);
        return out;
    }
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
