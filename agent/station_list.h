// The station list: one record per wireless station, each with a ring of its
// most recent traffic samples, and the rules that keep it: how a join or a
// leave merges into it, how samples are taken, how its changes are taken for
// reporting. Every record and ring in the list is guarded by netlink_mutex
// (station_monitor.h); none of these functions locks.
#pragma once

#include <cstdint>
#include <memory>

#include "station_event.h"

constexpr int NL_LIST_MAX = 128;  // station records at most
constexpr int USR_RING_MAX = 10;  // samples per station at most

// One traffic sample in a station's ring. The samples of one station form a
// circular list, oldest to newest; the newest sample's `next` is the oldest
// again. At most 10 per station.
struct UsrNode : StationSample {
    UsrNode *next;
};

// One wireless station; the list starts with a head record that describes
// no station. Records are zeroed when created, so the text fields are
// terminated unless a writer fills them completely.
struct NLnode {
    uint32_t type;  // a StationType: the change still to report (head: kStationReported)
    char staip[23];
    int32_t radioid;  // 1 = 2.4 GHz radio, 2 = 5 GHz radio
    uint8_t wlanid;   // 0-3
    char ssid[33];
    uint8_t mac[6];
    char extra[129];
    char hostname[40];
    uint8_t usrcnt;    // samples in the ring, 0-10
    UsrNode *usrlist;  // oldest sample, or none
    NLnode *next;
    // Made by a resync for a station whose join was lost: its address is not
    // known ("0.0.0.0"), and the next event of its MAC on its radio and WLAN
    // gives it (station_list_merge).
    bool address_unknown;
};

// Two records describe the same station: equal MAC, IP text, radio and WLAN.
bool same_station(const NLnode &a, const NLnode &b);
// Frees a record's samples and leaves its ring empty.
void free_usr_ring(NLnode *rec);

// A record that is not (or no longer) in a list, freed with its ring.
struct StationRecordFree {
    void operator()(NLnode *rec) const;
};
using StationRecord = std::unique_ptr<NLnode, StationRecordFree>;

// Merging events.
//
// Whether the list takes `ev` at all: a full list drops joins; a leave never
// adds a record and is what lets a full list drain, so it is always taken.
bool station_list_takes(const NLnode *head, const StationEvent &ev);
// The record an event proposes: its type, MAC, IP, radio and WLAN; a join's
// also has its texts and its first sample. Null when there is no memory.
StationRecord station_probe(const StationEvent &ev);
// Merges a probe into the list. No record of its station: a join's probe is
// appended, a leave's dropped. A leave turns a reported record into a left
// one and removes one never reported; a join turns a left record back into a
// reported one. The probe is kept only when it is appended. A record whose
// address is unknown is the station of a probe with its MAC, radio and WLAN
// (when no record has the probe's address too), and takes the probe's
// address.
void station_list_merge(NLnode *head, StationRecord probe);

// Samples.
//
// Takes one sample of the station with this MAC on rec's interface into
// rec's ring (an all-zero sample when the driver does not list it).
void UsrListInsert(const uint8_t *mac, NLnode *rec);
// One sample for every reported record.
void NLlistUpdate(NLnode *head);

// Reporting.
//
// The first record with a change still to report (type not 0), or null.
NLnode *isNLlistSendStaInfo(NLnode *head);
// Takes every change still to report, oldest first: `report` sees the record
// as it is, then a left record is removed and a joined one becomes reported.
template <typename Report>
void station_list_take_changes(NLnode *head, Report &&report);
// Online stations on radio 1 (2.4 GHz) and radio 2 (5 GHz), set by
// get_OnlineStaNum.
extern int staNUM24;
extern int staNUM5;
// Recounts staNUM24 and staNUM5 over records of type 0 or 1, logging each.
void get_OnlineStaNum(NLnode *head);
// Removes the first record that is the same station as `rec` and has type 2.
int NLlistdelete(NLnode *head, NLnode *rec);
// Frees every record after the head, with its ring.
int NLlistclear(NLnode *head);

template <typename Report>
void station_list_take_changes(NLnode *head, Report &&report) {
    while (NLnode *s = isNLlistSendStaInfo(head)) {
        report(*s);
        if (s->type == kStationLeft)
            NLlistdelete(head, s);
        else
            s->type = kStationReported;
    }
}
