#include "station_list.h"

#include <cstdlib>
#include <cstring>

#include "debug_log.h"
#include "node_list.h"
#include "station_probe.h"

int staNUM24 = 0;
int staNUM5 = 0;

namespace {

// Whether a read gave figures (the station's, or zeros when it is not in the
// table); a failure is logged here or was printed by the read.
bool usable(SampleRead read) {
    switch (read) {
        case SampleRead::kFound:
        case SampleRead::kNotFound:
            return true;
        case SampleRead::kNoMemory:
            FW_LOG("lnetlink", "usrNode malloc error\n");
            return false;
        case SampleRead::kNoTable:
            break;
    }
    return false;
}

UsrNode *new_usr_node() {
    auto *node = static_cast<UsrNode *>(std::calloc(1, sizeof(UsrNode)));
    if (!node) FW_LOG("lnetlink", "usrNode malloc error\n");
    return node;
}

// The ring node that receives the next sample: a new one while the ring has
// room, else the oldest, which becomes the newest. Null if none can be had.
UsrNode *ring_slot(NLnode *rec) {
    UsrNode *oldest = rec->usrlist;
    if (!oldest) {
        UsrNode *node = new_usr_node();
        if (!node) return nullptr;
        node->next = node;
        rec->usrlist = node;
        rec->usrcnt = 1;
        return node;
    }
    if (rec->usrcnt >= USR_RING_MAX) {
        rec->usrlist = oldest->next;
        return oldest;
    }
    UsrNode *newest = oldest;
    while (newest->next != oldest) newest = newest->next;
    UsrNode *node = new_usr_node();
    if (!node) return nullptr;
    node->next = oldest;
    newest->next = node;
    rec->usrcnt++;
    return node;
}

// The first record after the head that is the same station as `probe`, and
// the record before it.
NLnode *find_station(NLnode *head, const NLnode &probe, NLnode **prev) {
    *prev = head;
    for (NLnode *p = head->next; p; *prev = p, p = p->next)
        if (same_station(*p, probe)) return p;
    return nullptr;
}

// The first record of unknown address on the probe's MAC, radio and WLAN,
// and the record before it.
NLnode *find_unknown_address(NLnode *head, const NLnode &probe, NLnode **prev) {
    *prev = head;
    for (NLnode *p = head->next; p; *prev = p, p = p->next)
        if (p->address_unknown && std::memcmp(p->mac, probe.mac, sizeof p->mac) == 0 &&
            p->radioid == probe.radioid && p->wlanid == probe.wlanid)
            return p;
    return nullptr;
}

// The record of the probe's station, one of unknown address taking the
// probe's; null when there is none.
NLnode *station_of(NLnode *head, const NLnode &probe, NLnode **prev) {
    if (NLnode *found = find_station(head, probe, prev)) return found;
    NLnode *found = find_unknown_address(head, probe, prev);
    if (found) {
        std::memcpy(found->staip, probe.staip, sizeof found->staip);
        found->address_unknown = false;
    }
    return found;
}

}  // namespace

bool same_station(const NLnode &a, const NLnode &b) {
    return std::memcmp(a.mac, b.mac, sizeof a.mac) == 0 &&
           std::strncmp(a.staip, b.staip, sizeof a.staip) == 0 && a.radioid == b.radioid &&
           a.wlanid == b.wlanid;
}

void free_usr_ring(NLnode *rec) {
    UsrNode *oldest = rec->usrlist;
    if (oldest) {
        UsrNode *p = oldest->next;
        while (p != oldest) {
            UsrNode *next = p->next;
            std::free(p);
            p = next;
        }
        std::free(oldest);
    }
    rec->usrlist = nullptr;
    rec->usrcnt = 0;
}

void StationRecordFree::operator()(NLnode *rec) const {
    free_usr_ring(rec);
    std::free(rec);
}

bool station_list_takes(const NLnode *head, const StationEvent &ev) {
    return node_list::length(head) < NL_LIST_MAX || ev.type == kStationLeft;
}

StationRecord station_probe(const StationEvent &ev) {
    StationRecord probe(static_cast<NLnode *>(std::calloc(1, sizeof(NLnode))));
    if (!probe) return probe;
    probe->type = ev.type;
    std::memcpy(probe->mac, ev.mac, sizeof probe->mac);
    std::memcpy(probe->staip, ev.staip, sizeof probe->staip);
    probe->radioid = ev.radioid;
    probe->wlanid = ev.wlanid;
    if (ev.type == kStationJoined) {
        std::memcpy(probe->extra, ev.extra, sizeof probe->extra);
        std::memcpy(probe->hostname, ev.hostname, sizeof probe->hostname);
        std::memcpy(probe->ssid, ev.ssid, sizeof probe->ssid);
        UsrListInsert(ev.mac, probe.get());
    }
    return probe;
}

void station_list_merge(NLnode *head, StationRecord probe) {
    NLnode *prev = nullptr;
    NLnode *found = station_of(head, *probe, &prev);
    if (!found) {
        if (probe->type == kStationJoined) node_list::append(head, probe.release());
        return;
    }
    if (probe->type == kStationLeft) {
        if (found->type == kStationReported) {
            found->type = kStationLeft;
        } else if (found->type == kStationJoined) {
            prev->next = found->next;
            StationRecord gone(found);
        }
    } else if (found->type == kStationLeft) {
        found->type = kStationReported;
    }
}

namespace {

void add_sample(NLnode *rec, const StationSample &sample) {
    UsrNode *node = ring_slot(rec);
    if (node) static_cast<StationSample &>(*node) = sample;
}

}  // namespace

void UsrListInsert(const uint8_t *mac, NLnode *rec) {
    const char *ifname = station_ifname(rec->radioid, rec->wlanid);
    if (!ifname) return;  // no interface exists for this radio and WLAN
    StationSample sample;
    if (usable(read_station_sample(ifname, mac, &sample))) add_sample(rec, sample);
}

// As UsrListInsert for every reported station, with each interface's table
// read once for all its stations rather than once per station.
void NLlistUpdate(NLnode *head) {
    StationTable table;
    for (const char *ifname : ifname_list) {
        bool loaded = false;
        for (NLnode *p = head->next; p; p = p->next) {
            if (p->type != kStationReported) continue;
            const char *own = station_ifname(p->radioid, p->wlanid);
            if (!own || std::strcmp(own, ifname) != 0) continue;
            if (!loaded) table.load(ifname);
            loaded = true;
            StationSample sample;
            if (usable(table.sample(p->mac, &sample))) add_sample(p, sample);
        }
    }
}

NLnode *isNLlistSendStaInfo(NLnode *head) {
    for (NLnode *p = head->next; p; p = p->next)
        if (p->type != kStationReported) return p;
    return nullptr;
}

void get_OnlineStaNum(NLnode *head) {
    staNUM24 = 0;
    staNUM5 = 0;
    FW_LOG("lnetlink", "ONLINE STA:\n");
    for (NLnode *p = head->next; p; p = p->next) {
        if (p->type != kStationReported && p->type != kStationJoined) continue;
        if (p->radioid == 1) staNUM24++;
        if (p->radioid == 2) staNUM5++;
        const uint8_t *m = p->mac;
        FW_LOG("lnetlink", "        mac:%02x:%02x:%02x:%02x:%02x:%02x, radioId:%d\n", m[0], m[1],
               m[2], m[3], m[4], m[5], p->radioid);
    }
}

int NLlistdelete(NLnode *head, NLnode *rec) {
    for (NLnode *prev = head; prev->next; prev = prev->next) {
        NLnode *p = prev->next;
        if (p->type != kStationLeft || !same_station(*p, *rec)) continue;
        prev->next = p->next;
        StationRecord gone(p);
        break;
    }
    return 0;
}

int NLlistclear(NLnode *head) {
    if (!head) return 0;
    NLnode *p = head->next;
    while (p) {
        NLnode *next = p->next;
        StationRecord gone(p);
        p = next;
    }
    head->next = nullptr;
    return 0;
}
