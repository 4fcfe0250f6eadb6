/*
 * Finds an interface by radio and WLAN, and reads the driver's station table into an anonymous
 * mapping that StationTable owns. Per-station figures and MAC lists come from that table. load
 * sets status_, and sample and macs only read the table while it is kFound. The file also derives
 * the agent's netlink port, sends the registration and closes the socket through the driver.
 */
#include "station_probe.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "station_layout.h"
#include "wifi_driver.h"

namespace sl = station_layout;

const char *station_ifname(int32_t radioid, uint8_t wlanid) {
    // Radio 1-2 and WLAN 0-3 index eight names row by row, so radio 2, WLAN 1 gives (2-1)*4+1 = 5.
    if (radioid < 1 || radioid > 2 || wlanid > 3) return nullptr;
    return ifname_list[(radioid - 1) * 4 + wlanid];
}

StationTable::~StationTable() {
    if (table_) munmap(table_, sl::kStationTableSize);
}

SampleRead StationTable::load(const char *ifname) {
    ifname_ = ifname;
    // Cleared before anything can fail, so a failed reload leaves no length of an earlier table
    // for sample or macs.
    filled_ = 0;
    // The first load maps the buffer, later loads reuse it, and the destructor unmaps it.
    if (!table_) {
        void *m = mmap(nullptr, sl::kStationTableSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return status_ = SampleRead::kNoMemory;
        table_ = static_cast<uint8_t *>(m);
    }
    // got_ is kept so that sample can tell which StationTableError the driver returned.
    got_ = wifi_driver().station_table(ifname, table_, sl::kStationTableSize);
    if (got_ < 0) return status_ = SampleRead::kNoTable;
    // A driver that claims more than the buffer holds is read up to its end.
    filled_ = static_cast<std::size_t>(got_);
    if (filled_ > sl::kStationTableSize) filled_ = sl::kStationTableSize;
    return status_ = SampleRead::kFound;
}

SampleRead StationTable::sample(const uint8_t *mac, StationSample *out) const {
    if (status_ == SampleRead::kNoTable) {
        // kTableIoctlFailed and any other negative result share the last message; kNoMemory prints
        // nothing.
        if (got_ == kTableNoSocket)
            std::puts("socket(SOCK_DRAGM)");
        else if (got_ == kTableNameTooLong)
            std::fprintf(stderr, "ifname too long: %s\n", ifname_);
        else
            std::puts("unable to get station information");
    }
    if (status_ != SampleRead::kFound) return status_;
    // The search sees only the filled_ bytes, never the rest of the mapping.
    return find_station_sample(table_, filled_, mac, out) ? SampleRead::kFound
                                                          : SampleRead::kNotFound;
}

std::size_t StationTable::macs(uint8_t (*out)[6], std::size_t max) const {
    // A failed load gives zero MACs and leaves out untouched.
    if (status_ != SampleRead::kFound) return 0;
    return station_table_macs(table_, filled_, out, max);
}

SampleRead read_station_sample(const char *ifname, const uint8_t *mac, StationSample *out) {
    // The table lives for this call only, so its mapping is unmapped on return.
    StationTable table;
    table.load(ifname);
    return table.sample(mac, out);
}

uint32_t own_netlink_port() {
    unsigned long tid = static_cast<unsigned long>(pthread_self());
    unsigned long pid = static_cast<unsigned long>(getpid());
    // Only the low 16 bits of the thread identifier survive the cast to 32 bits: tid 0x3 and pid
    // 0x1F4 give 0x301F4.
    return static_cast<uint32_t>((tid << 16) | pid);
}

void send_registration(int fd, uint32_t port) {
    uint8_t msg[sl::kRegistrationLen];
    build_registration(port, msg);
    // A failed send is only printed; the caller goes on and receives on the socket anyway.
    if (wifi_driver().nl_send(fd, msg, sizeof msg) < 0)
        std::printf("get error sendmsg = %s\n", std::strerror(errno));
}

NetlinkSocket::~NetlinkSocket() {
    // A negative descriptor from a failed open is never passed to nl_close.
    if (fd_ >= 0) wifi_driver().nl_close(fd_);
}
