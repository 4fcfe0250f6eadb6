// Support of the run state: radio readiness, the FAT marker file, the
// user-information report and the firmware update.
#pragma once

#include <string>

struct lua_State;
struct NLnode;

// 1 when no restart_wifi process runs (also when the count cannot be read);
// 0 when one runs or the check cannot be started.
int wifiReady();
// 1 when the marker file existed as a plain file (it is removed); else 0.
int apWebConfig();
// Leaves the marker file holding "flag\n", as "echo flag >/tmp/flag" would,
// never through a link nor into anything but a plain file of the agent's
// own user; a refusal logs "fat marker PATH refused: REASON".
void set_fat_marker();
// Passes every reported-online station with samples to the script and
// publishes the assembled report; publishes nothing when none qualifies.
// The caller holds netlink_mutex.
void sendUserInfo(lua_State *L, unsigned char *buffer, NLnode *head);
// Publishes the script's acknowledgement; when the script accepts the
// update, takes the image out of everyone's reach and checks it
// (common/firmware_stage.h), waits (about 2 s at most, with mosq_mutex let
// go) until the acknowledgement is reported sent, then flashes the moved
// image and ends the process with status 1. An image refused there logs
// "firmware update refused: REASON" and is not flashed; the acknowledgement
// then carries kUpdateRefusedCode instead of the script's code. The caller
// holds mosq_mutex.
void UpdateSw(lua_State *L, const unsigned char *payload, int len);
// The acknowledgement's code of an image the agent refused to flash (the
// sample script's "image rejected").
constexpr int kUpdateRefusedCode = 2;

// The marker file ("/tmp/flag"); tests point it elsewhere.
void run_reports_set_flag_path(const std::string &path);
// What ends the process after an update; tests replace it.
void run_reports_set_exit(void (*exit_fn)(int status));
