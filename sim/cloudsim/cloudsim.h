// cloudsim: the cloud management service for ostrel, over a real broker,
// speaking the protocol of examples/lua/ostrel.lua. It hears every AP on
// "<prefix>/+/<leaf>" (config, event, logger, reply, schedule, ...),
// answers join and configure requests and sends requests on
// "<prefix>/<sn>/down", and records everything it hears and says.
#pragma once

#include <string>

#include "cloud_messages.h"
#include "locked.h"
#include "sim_core.h"

namespace sim {

struct CloudSettings : CloudPolicy, SimSettings {
    std::string prefix = "ostrel";  // first topic level
};

class CloudSim : public SimCore {
  public:
    explicit CloudSim(const CloudSettings &settings);
    ~CloudSim() override;

    // Sends request `type` to an AP: {"type":type,"sn":sn,"id":n} and then
    // `fields`, with a fresh id n, which it returns.
    int request(const std::string &sn, int type,
                const ordered_json &fields = ordered_json::object());
    // Runs one command line; false for a line it does not know:
    //   type1 SN                      run request (1)
    //   schedule SN [TIMES [TOPICS]]  run request with a schedule; TOPICS a;b
    //   disconnect SN                 (2)
    //   get SN [KEY...]               (3)
    //   download SN [upgrade]         (4)
    //   upload SN [WHAT]              (5) status, config or stations
    //   command SN TEXT...            (6)
    //   request SN TYPE               any type number, no further fields
    //   answer on|off                 answering join and configure requests
    bool command(const std::string &line) override;

    void set_join_result(int r);
    void set_config_result(int r);
    void set_need_image(bool on);
    void set_answer(bool on);

  private:
    void handle(const std::string &topic, const std::string &payload) override;
    std::string down_topic(const std::string &sn) const { return prefix_ + "/" + sn + "/down"; }

    const std::string prefix_;
    Locked<CloudPolicy> policy_;
};

}  // namespace sim
