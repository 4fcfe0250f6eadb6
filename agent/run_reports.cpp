#include "run_reports.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge.h"
#include "debug_log.h"
#include "fenwire.h"
#include "firmware_stage.h"
#include "locks.h"
#include "mqtt_link.h"
#include "output_forward.h"
#include "safe_file.h"
#include "shell.h"
#include "station_list.h"

#define LOG(...) FW_LOG("utils", __VA_ARGS__)

namespace {

constexpr const char *kWifiCount =
    "ps | grep restart_wifi | grep -v grep | awk '{print $1}' | wc -l";
// sysupgrade's options: keep no settings (-n), flash without its own checks (-F).
constexpr const char *kUpdateOptions = "-n -F";

// How long an update waits for its acknowledgement to be sent.
constexpr uint64_t kUpdateAckWaitUs = 2000000;

std::string flag_path = "/tmp/flag";

// The update ends the process at once, once the log's writer has written
// what it holds (a second at most): the MQTT thread must not run on into
// static destructors.
[[noreturn]] void end_process(int status) {
    debug_log_flush(1000);
    outfwd::flush_standard_output(1000);
    std::fflush(nullptr);
    _exit(status);
}
void (*exit_process)(int) = end_process;

}  // namespace

void run_reports_set_flag_path(const std::string &path) {
    flag_path = path;
}
void run_reports_set_exit(void (*exit_fn)(int)) {
    exit_process = exit_fn ? exit_fn : end_process;
}

int wifiReady() {
    int status = 0;
    std::string out = plat::shell_read(kWifiCount, 4, &status);
    if (status == -1) return 0;
    return std::atoi(out.c_str()) == 0 ? 1 : 0;
}

int apWebConfig() {
    // Opened without waiting: a FIFO planted at the path must not stop the
    // run loop. Only a plain file is a marker.
    int fd = plat::open_for_read(flag_path, nullptr);
    if (fd < 0) return 0;
    close(fd);
    plat::shell_run(("rm " + flag_path).c_str());
    return 1;
}

void set_fat_marker() {
    std::string why;
    int fd =
        plat::open_for_write(flag_path, plat::WriteHow::kTruncate, plat::kSharedFileMode, &why);
    if (fd < 0) {
        LOG("fat marker %s refused: %s\n", flag_path.c_str(), why.c_str());
        return;
    }
    ssize_t n = write(fd, "flag\n", 5);
    (void)n;
    close(fd);
}

void sendUserInfo(lua_State *L, unsigned char *buffer, NLnode *head) {
    int passed = 0;
    for (NLnode *p = head ? head->next : nullptr; p; p = p->next) {
        if (p->type != 0 || !p->usrlist) continue;
        callLuaFunction_UsrInfo(L, "getUserInfo", p);
        ++passed;
    }
    if (!passed) return;
    int len = 0;
    if (callLuaFunction_GStr(L, "AssembleUserInfo", reinterpret_cast<char *>(buffer),
                             SEND_BUFFER_SIZE, &len))
        mqtt_send_msg(buffer, len);
    else
        LOG("user info not assembled, nothing sent\n");
}

void UpdateSw(lua_State *L, const unsigned char *payload, int len) {
    int status = 0, code = 0;
    const ImageMark before_check = mark_image();
    callLuaFunction_Str2Int(L, "parseupdateSWconfig", reinterpret_cast<const char *>(payload),
                            static_cast<size_t>(len), &status, &code);
    std::string image;
    if (status == 1) {
        std::string why;
        image = stage_image(before_check, &why);
        if (image.empty()) {
            LOG("firmware update refused: %s\n", why.c_str());
            status = 0;
            code = kUpdateRefusedCode;
        }
    }
    std::memset(send_buffer, 0, SEND_BUFFER_SIZE);
    int ack_len = 0;
    bool assembled = callLuaFunction_IntGStr(L, "AssembleupdateOK", code,
                                             reinterpret_cast<char *>(send_buffer),
                                             SEND_BUFFER_SIZE, &ack_len);
    if (!assembled) {
        LOG("update acknowledgement not assembled, nothing sent\n");
    } else if (status != 1) {
        mqtt_send_msg(send_buffer, ack_len);
    } else {
        // The update ends the process: the acknowledgement must be on its
        // way first. The network thread may be waiting for the queue's lock
        // to deliver a message, so it is let go meanwhile.
        MutexUnlock unlocked(mosq_mutex);
        if (!mqtt_send_msg_confirmed(send_buffer, ack_len, kUpdateAckWaitUs))
            LOG("update acknowledgement not confirmed sent\n");
    }
    if (status != 1) return;
    LOG("do update............\n");
    plat::shell_run(flash_command(kUpdateOptions, image).c_str());
    exit_process(1);
}
