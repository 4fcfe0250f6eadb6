// A fake Wi-Fi driver for the station fuzz targets: no socket traffic, and
// one station table, taken from the input, for every interface.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "station_layout.h"
#include "wifi_driver.h"

namespace fuzz {

struct TableDriver {
    std::vector<std::uint8_t> table;
    long answer = 0;  // < 0: a StationTableError; else the length claimed
    int asks = 0;     // table reads since the target last cleared it
};

inline TableDriver &table_driver() {
    static TableDriver d;
    return d;
}

// Reads the table header of an input: a mode byte, a 16-bit little-endian
// length and that many table bytes. The mode (mod 5) picks the answer: the
// table's own length, one of the three errors, or a length beyond the buffer.
inline void read_table(Reader &in) {
    TableDriver &d = table_driver();
    std::uint8_t mode = in.byte();
    d.table = in.bytes(in.u16());
    switch (mode % 5) {
        case 0:
            d.answer = static_cast<long>(d.table.size());
            break;
        case 1:
            d.answer = kTableNoSocket;
            break;
        case 2:
            d.answer = kTableNameTooLong;
            break;
        case 3:
            d.answer = kTableIoctlFailed;
            break;
        default:
            d.answer = static_cast<long>(station_layout::kStationTableSize) + 4096;
            break;
    }
}

// Installs the fake driver (wifi_set_driver).
inline void install_table_driver() {
    static const WifiDriverOps ops = {
        [](uint32_t) { return 7; },
        [](int, const void *, size_t len) { return static_cast<ssize_t>(len); },
        [](int, void *, size_t, bool) -> ssize_t { return -1; },
        [](int) {},
        [](const char *ifname, uint8_t *buf, size_t size) -> long {
            TableDriver &d = table_driver();
            ++d.asks;
            FUZZ_CHECK(std::strlen(ifname) < 8);
            FUZZ_CHECK(size == station_layout::kStationTableSize);
            if (d.answer < 0) return d.answer;
            std::size_t n = d.table.size() < size ? d.table.size() : size;
            if (n) std::memcpy(buf, d.table.data(), n);
            return d.answer;
        },
    };
    wifi_set_driver(&ops);
}

}  // namespace fuzz
