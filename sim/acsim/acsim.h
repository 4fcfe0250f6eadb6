// acsim: the access controller for Fenwire, over a real broker, speaking the
// protocol of examples/lua/Fenwire.lua. It hears every AP on "config/+",
// answers on "apsub/<sn>", and records everything it hears and says.
#pragma once

#include <string>

#include "ac_messages.h"
#include "locked.h"
#include "sim_core.h"

namespace sim {

struct AcSettings : AcPolicy, SimSettings {};

class AcSim : public SimCore {
  public:
    explicit AcSim(const AcSettings &settings);
    ~AcSim() override;

    // Sends one message to an AP: the type, the serial number, then `fields`.
    void send(const std::string &sn, const std::string &type,
              const ordered_json &fields = ordered_json::object());
    // Sends a run message with this action code (0 state report + backup,
    // 1 report when ready + backup, 3 state report, 4 firmware update,
    // 5 user information) and a fresh id.
    void send_run(const std::string &sn, int reset);
    // Runs one command line ("run SN CODE", "update SN", "userinfo SN",
    // "heartbeats on|off"); false for a line it does not know.
    bool command(const std::string &line) override;

    void set_join_result(int r);
    void set_config_result(int r);
    void set_answer_heartbeats(bool on);

  private:
    void handle(const std::string &topic, const std::string &payload) override;

    Locked<AcPolicy> policy_;
};

}  // namespace sim
