// The command line of a simulator: the common options land in its
// settings, its own letters go to it, and what is not understood is
// refused with the usage line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim_main.h"

namespace {

struct Parsed {
    bool ok;
    sim::SimSettings settings;
    sim::ProvisionResults results;
    std::string own;  // the command's own letters, in the order given
    std::string err;  // what went to standard error
};

Parsed parse(const sim::SimCommand &cmd, std::vector<std::string> args) {
    args.insert(args.begin(), cmd.name);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed p{};
    optind = 0;  // glibc: start getopt afresh
    testing::internal::CaptureStderr();
    p.ok = sim::read_options(static_cast<int>(args.size()), argv.data(), cmd, p.settings, p.results,
                             [&](int flag) { p.own += static_cast<char>(flag); });
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

const sim::SimCommand kIgnoring{"acsim", "qv", " [-q] [-v]", false};
const sim::SimCommand kRefusing{"cloudsim", "iq", " [-i] [-q]", true};

TEST(SimOptions, CommonOptionsFillTheSettingsAndOwnLettersGoToTheCommand) {
    Parsed p = parse(kIgnoring, {"-v", "-h", "10.0.0.2", "-p", "1999", "-j", "3", "-c", "4", "-q"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.settings.host, "10.0.0.2");
    EXPECT_EQ(p.settings.port, 1999);
    EXPECT_EQ(p.results.join_result, 3);
    EXPECT_EQ(p.results.config_result, 4);
    EXPECT_EQ(p.own, "vq");
    EXPECT_EQ(p.err, "");
}

TEST(SimOptions, WhatIsNotUnderstoodIsRefusedWithTheCommandsUsage) {
    const std::string usage_ac =
        "usage: acsim [-h host] [-p port] [-j join_result] [-c config_result] [-q] [-v]\n";
    const std::string usage_cloud =
        "usage: cloudsim [-h host] [-p port] [-j join_result] [-c config_result] [-i] [-q]\n";
    struct Case {
        const sim::SimCommand &cmd;
        std::vector<std::string> args;
        bool ok;
        std::string usage;
    } cases[] = {
        {kIgnoring, {"-i"}, false, usage_ac},  // another command's letter
        {kIgnoring, {"-p"}, false, usage_ac},  // an option without its argument
        {kIgnoring, {"-q", "extra"}, true, ""},  {kRefusing, {"-q", "extra"}, false, usage_cloud},
        {kRefusing, {"-x"}, false, usage_cloud}, {kRefusing, {"-i", "-q"}, true, ""},
    };
    for (const auto &c : cases) {
        std::string line = c.cmd.name;
        for (const auto &a : c.args) line += " " + a;
        Parsed p = parse(c.cmd, c.args);
        EXPECT_EQ(p.ok, c.ok) << line;
        if (c.ok)
            EXPECT_EQ(p.err, "") << line;
        else  // after getopt's own complaint, if any
            EXPECT_EQ(p.err.substr(p.err.size() - std::min(p.err.size(), c.usage.size())), c.usage)
                << line;
    }
}

}  // namespace
