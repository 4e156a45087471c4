// The media graph's share of the host's start-up and teardown: the trace sink
// is installed for every category and level and removed again, and the
// factory is usable from start-up to teardown, alongside the use a render
// takes of its own.
#include "as/vantor/app/host_media_graph.h"

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct recording_trace final : Orrery::ITraceObserver {
    std::vector<std::string> lines;
    void OnTrace(uint32_t, uint32_t, const char* text, uint32_t) override { lines.emplace_back(text); }  // length counts the terminator
};

Orrery::ErrorCode make_container() {
    Orrery::com_ptr<Orrery::IContainer> c;
    return Orrery::CContent::Instance(0)->CreateContainer(c.put());
}

TEST(HostMediaGraph, StartInstallsTheTraceSinkAndInitialisesTheFactoryUntilStop) {
    ASSERT_EQ(Orrery::FrameworkInitCount(), 0);
    EXPECT_EQ(make_container(), Orrery::err::not_initialised);

    recording_trace trace;
    ASSERT_TRUE(host_media_graph_start(&trace));
    EXPECT_EQ(Orrery::FrameworkInitCount(), 1);
    EXPECT_EQ(make_container(), Orrery::err::ok);
    // Every level reaches the sink.
    for (uint32_t level : {1u, 0x10u, 0x80000000u}) Orrery::TracePrint(level, "line %u", level);
    ASSERT_EQ(trace.lines.size(), 3u);
    EXPECT_EQ(trace.lines[0], "line 1");

    // A render's own use of the factory outlives the host's teardown step
    // only as its own count: stopping leaves the framework to that user.
    ASSERT_EQ(Orrery::CContent::Instance(0)->Init(), Orrery::err::ok);
    host_media_graph_stop();
    EXPECT_EQ(Orrery::FrameworkInitCount(), 1);
    EXPECT_EQ(make_container(), Orrery::err::ok);
    Orrery::TracePrint(1, "after stop");
    EXPECT_EQ(trace.lines.size(), 3u) << "the trace sink was not removed";
    ASSERT_EQ(Orrery::CContent::Instance(0)->Uninit(), Orrery::err::ok);
    EXPECT_EQ(Orrery::FrameworkInitCount(), 0);
    EXPECT_EQ(make_container(), Orrery::err::not_initialised);
}

TEST(HostMediaGraph, TheHostsTraceSinkTakesLinesAndKeepsNothing) {
    COrreryTrace trace;
    ASSERT_TRUE(host_media_graph_start(&trace));
    Orrery::TracePrint(1, "%s", std::string(4000, 'x').c_str());  // cut to the limit, then dropped
    host_media_graph_stop();
    EXPECT_EQ(Orrery::FrameworkInitCount(), 0);
}

}  // namespace
