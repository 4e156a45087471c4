#include "vpp/vpp_global_control.h"

#include "codec/util/hw_description.h"
#include "codec/util/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ns_vpp;

namespace {
struct recording_sink : ns_util::rvcITraceCallBack {
    std::vector<std::string> lines;
    ns_util::rvcResult Trace(int32_t, const char* text, int32_t) override {
        lines.emplace_back(text);
        return 0;
    }
};
}  // namespace

// The process-wide description is parsed once, so one test walks the types in order.
TEST(VppGlobalControl, TypesInstallTheSinkProbeTheMachineAndKeepFlagsAndValues) {
    recording_sink sink;
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::install_trace, &sink, nullptr), 0);
    ns_util::rvcTrace(ns_util::trace_level::debug, "level %d reaches the sink", 1);  // mask -1: every level
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_NE(sink.lines[0].find("level 1 reaches the sink"), std::string::npos);
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::install_trace, nullptr, nullptr), 0);

    // Type 4 before the probe: id 19's flag byte 4 comes back in its answer.
    const int32_t id = 19;
    const uint8_t byte = 4;
    EXPECT_EQ(rvcVppGlobalControl(vppglobal::algorithm_flags, const_cast<int32_t*>(&id), nullptr),
              ns_util::rvcFail(1, ns_util::kind::null_pointer));
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::algorithm_flags, const_cast<int32_t*>(&id), const_cast<uint8_t*>(&byte)),
              0);

    const char* text = "cpu:Intel(R) Core(TM) i7-8550U CPU;4;8;1.8||os:10;0;19041;1||";
    const ns_util::rvcAccelCaps* caps = nullptr;
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::probe_hardware, const_cast<char*>(text), nullptr), 0);
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::probe_hardware, const_cast<char*>(text), &caps), 0);
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->values[3], 1);  // id 19 enabled by its first row
    EXPECT_EQ(ns_util::rvcEvaluateAcceleration(19), 0x104);
    EXPECT_EQ(ns_util::rvcOsAllows(), 1);
    // Parsing again (type 3) changes nothing: the description is read once.
    EXPECT_EQ(rvcVppGlobalControl(vppglobal::parse_description, const_cast<char*>("os:10;0;19041;0||"), nullptr), 0);
    EXPECT_EQ(ns_util::rvcOsAllows(), 1);

    int value = 0;
    EXPECT_EQ(rvcVppGlobalValue(), nullptr);
    ASSERT_EQ(rvcVppGlobalControl(vppglobal::store_value, &value, nullptr), 0);
    EXPECT_EQ(rvcVppGlobalValue(), &value);

    EXPECT_EQ(rvcVppGlobalControl(6, nullptr, nullptr), ns_util::rvcFail(2, ns_util::kind::bad_value));
}
