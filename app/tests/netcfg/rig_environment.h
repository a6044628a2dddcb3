#pragma once
// One router rig for the whole test program, built before the first test (no thread exists yet) and taken down
// after the last. Tests skip with the reason when the machine cannot build it.

#include "netcfg/router_rig.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace hostwarden::netcfg::testing {

class RigEnvironment : public ::testing::Environment {
public:
    /// Set in a child process a test starts as "the program" (see router_upnp_netns.cpp): it sits in the parent's
    /// rig and builds none.
    static constexpr char const* child_data_variable = "HOSTWARDEN_RIG_CHILD_DATA";

    void SetUp() override
    {
        if (std::getenv(child_data_variable)) {
            refusal() = "a child process of a rig test builds no rig";
            return;
        }
        refusal() = RouterRig::refusal();
        if (!refusal().empty())
            return;
        try {
            rig() = std::make_unique<RouterRig>();
        } catch (std::exception const& failed) {
            FAIL() << "the router rig could not be built: " << failed.what();
        }
    }
    void TearDown() override { rig().reset(); }

    static std::unique_ptr<RouterRig>& rig()
    {
        static std::unique_ptr<RouterRig> built;
        return built;
    }
    static std::string& refusal()
    {
        static std::string why;
        return why;
    }
};

/// In a test body: the rig, or a skip with the reason it is missing.
#define HOSTWARDEN_NEED_RIG(rig_variable)                                                                                                              \
    auto* rig_variable = ::hostwarden::netcfg::testing::RigEnvironment::rig().get();                                                                   \
    if (!rig_variable) {                                                                                                                               \
        if (!::hostwarden::netcfg::testing::RigEnvironment::refusal().empty())                                                                         \
            GTEST_SKIP() << ::hostwarden::netcfg::testing::RigEnvironment::refusal();                                                                  \
        FAIL() << "the router rig was not built";                                                                                                      \
    }

} // namespace hostwarden::netcfg::testing
