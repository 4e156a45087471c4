// Metric and dump lines of a reliable datagram connection, on the test
// clock: which events write a metric line and with which monitor texts, the
// final line's peaks, token rationing and the refused count, the metric
// tick's dump line after 480 s with its optional trailing group, option 42
// switching the dump off, and the 180-second gate of code 525.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/link_monitors.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/rlb_socket.h"

using kpl::make_ref;
using kpl::ref_auto_ptr;
using kpl::rlb_svr_t;

namespace {

class monitor_owner_t : public packet_test::owner_sink_t {
public:
    int on_monitor(const char* text, uint32_t length) override {
        lines.emplace_back(text, length);
        return 0;
    }
    std::vector<std::string> starting(const std::string& tag) const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.rfind(tag, 0) == 0) out.push_back(l);
        return out;
    }
    std::vector<std::string> lines;
};

// Splits a line at its commas.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t c; (c = line.find(',', at)) != std::string::npos; at = c + 1) out.push_back(line.substr(at, c - at));
    out.push_back(line.substr(at));
    return out;
}

const kpl::uuid_t k_uid{0x0123456789ABCDEFull, 0x1122334455667788ull};
// The identifier text: each half's 16 digits, most significant first.
const std::string k_uid_text = "01234567-89AB-CDEF-1122-334455667788";

struct rlb_metrics : ::testing::Test {
    packet_test::test_clock_t clock;
    kpl::channel_slots_t slots{200};
    ref_auto_ptr<monitor_owner_t> owner{make_ref<monitor_owner_t>()};
    ref_auto_ptr<packet_test::recording_lower_t> lower;
    ref_auto_ptr<rlb_svr_t> end;
    std::unique_ptr<kpl::monitor_mgr> mgr{std::make_unique<kpl::monitor_mgr>()};
    kpl::thread_cpu_t cpu{[](uint32_t) { return 12; }, clock.thread()};

    void open(bool udp, bool metrics, int32_t send_limit = -1) {
        lower = make_ref<packet_test::recording_lower_t>(udp, 3);
        lower->metrics = metrics;
        end = make_ref<rlb_svr_t>(0, k_uid, owner.get(), send_limit, &slots, clock.thread());
        end->metrics().set_sources(mgr.get(), &cpu);
        end->on_connect_ex(0, lower.get(), nullptr, nullptr);
    }
    // A fresh token manager (two tokens).
    void new_tokens() {
        mgr = std::make_unique<kpl::monitor_mgr>();
        end->metrics().set_sources(mgr.get(), &cpu);
    }
    void TearDown() override {
        if (end) end->close(0);
        end.reset();
        owner->connected.reset();
        kpl::svr_container_destroy_for_thread();
    }
};

TEST_F(rlb_metrics, EventsWriteMetricLinesWithTheMonitorHistories) {
    open(true, false);
    ASSERT_TRUE(end->metrics().monitors_on());
    EXPECT_EQ(cpu.users(), 1);
    uint32_t sample = 120;
    end->set_opt(9, &sample);
    clock.advance(3100);  // one RTT history value and one CPU sample
    end->on_send(kpl::rlb_code::broken, nullptr);
    const auto broken = owner->starting("TP_S_METRIC");
    ASSERT_EQ(broken.size(), 1u);
    const auto f = fields(broken[0]);
    // tag, uid, code, refused, rtt, loss, sent, received, (empty), cpu, msgq, ""
    ASSERT_EQ(f.size(), 12u) << broken[0];
    EXPECT_EQ(f[1], k_uid_text);
    EXPECT_EQ(f[2], "509");
    EXPECT_EQ(f[3], "0");
    EXPECT_EQ(f[4], "|120|");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "|12|");
    EXPECT_EQ(f[11], "");

    // A resumed link writes 510; closing writes the final 505 with the peaks
    // (a round trip above 500 ms held over ten samples) and empty traffic
    // fields, then stops every monitor.
    end->on_connect_ex(kpl::rlb_code::restored, lower.get(), nullptr, nullptr);
    sample = 600;
    end->set_opt(9, &sample);
    clock.advance_by_steps(31000, 100);
    new_tokens();
    end->close(0);
    const auto lines = owner->starting("TP_S_METRIC");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(fields(lines[1])[2], "510");
    const auto last = fields(lines[2]);
    EXPECT_EQ(last[2], "505");
    EXPECT_EQ(last[4].substr(last[4].size() - 5), "|600|");
    EXPECT_EQ(last[6], "");
    EXPECT_EQ(last[7], "");
    EXPECT_FALSE(end->metrics().monitors_on());
    EXPECT_FALSE(end->metrics().rtt.running());
    EXPECT_EQ(cpu.users(), 0);
}

TEST_F(rlb_metrics, StreamModeNeverStartsMonitorsSoWritesNoMetricLines) {
    open(false, true);
    EXPECT_FALSE(end->metrics().monitors_on());
    EXPECT_FALSE(end->metric_timer_armed());  // option 42 is read in datagram mode only
    end->on_send(kpl::rlb_code::broken, nullptr);
    end->close(0);
    EXPECT_TRUE(owner->lines.empty());
}

TEST_F(rlb_metrics, WithoutTokensLinesAreCountedAndTheNextLineCarriesTheCount) {
    open(true, false);
    clock.advance(3100);
    ASSERT_TRUE(mgr->take_token());
    ASSERT_TRUE(mgr->take_token());
    for (int i = 0; i < 4; ++i) end->on_send(kpl::rlb_code::broken, nullptr);
    EXPECT_TRUE(owner->lines.empty());
    EXPECT_EQ(mgr->refused(), 4u);
    // Half an hour later the manager refills: the next line carries the
    // four refusals, and the count starts again from 0.
    clock.advance_by_steps(1800000 + 1000, 1000);
    mgr->timer_work(nullptr);
    ASSERT_EQ(mgr->tokens(), 2u);
    end->on_send(kpl::rlb_code::broken, nullptr);
    end->on_send(kpl::rlb_code::broken, nullptr);
    const auto lines = owner->starting("TP_S_METRIC");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fields(lines[0])[3], "4");
    EXPECT_EQ(fields(lines[1])[3], "0");
}

TEST_F(rlb_metrics, MetricTickWritesTheDumpLineAfterEightMinutes) {
    open(true, true, 8);  // unacknowledged packets are given up, the link lives
    ASSERT_TRUE(end->metric_timer_armed());
    uint8_t app[16];
    for (int i = 0; i < 16; ++i) app[i] = static_cast<uint8_t>(0xA0 + i);
    end->set_opt(21, app);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(packet_test::send_text(end.get(), "x"), 19);
    // First tick at 240 s: too early for a dump, but the lower socket is told 41.
    clock.advance_by_steps(241000, 400);
    EXPECT_TRUE(owner->starting("TP_S_DUMP").empty());
    EXPECT_EQ(std::count(lower->options_set.begin(), lower->options_set.end(), 41), 1);
    clock.advance_by_steps(240000, 400);
    auto dumps = owner->starting("TP_S_DUMP");
    ASSERT_EQ(dumps.size(), 1u);
    const kpl::rlb_stats_t& st = end->stats();
    kpl::uuid_t app_id;
    std::memcpy(&app_id, app, 16);
    std::string app_text;
    kpl::uuid_t::to_string(app_id, app_text);
    // No reconnect or sink change yet: no trailing group.
    EXPECT_EQ(dumps[0], "TP_S_DUMP," + k_uid_text + "," + app_text + "," + std::to_string(st.packets_sent) + "," +
                            std::to_string(st.packets_received) + ",0,0," + std::to_string(st.max_sends_seen) + "," +
                            std::to_string(st.resends) + "," + std::to_string(st.duplicates) + ",0,0,0,");
    EXPECT_GE(st.packets_sent, 3u);
    // Bytes from another socket than the lower one are noticed on the next
    // tick and add the group: lower-socket changes, user-sink changes (a
    // sink set with set_sink counts as seen) and two block counters.
    ref_auto_ptr<packet_test::recording_lower_t> stray = make_ref<packet_test::recording_lower_t>(true, 3);
    end->on_data_indicate(packet_test::chain_of_text(""), stray.get(), nullptr);
    ref_auto_ptr<monitor_owner_t> other = make_ref<monitor_owner_t>();
    end->set_sink(other.get());
    end->set_sink(owner.get());
    clock.advance_by_steps(240000, 400);
    dumps = owner->starting("TP_S_DUMP");
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(dumps[1].substr(dumps[0].size()), "1,0,0,0,");
}

TEST_F(rlb_metrics, MetricsOffMeansNoTimerAndNoDump) {
    open(true, false);
    EXPECT_FALSE(end->metric_timer_armed());
    uint32_t sample = 700;
    end->set_opt(9, &sample);
    clock.advance_by_steps(500000, 1000);
    end->on_close(kpl::rlb_code::dead, nullptr);
    EXPECT_TRUE(owner->starting("TP_S_DUMP").empty());
    // Metric lines still follow the monitors: 517, then the final 505.
    const auto lines = owner->starting("TP_S_METRIC");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(fields(lines[0])[2], "517");
    EXPECT_EQ(fields(lines[1])[2], "505");
}

struct close_row {
    uint32_t age_ms;
    size_t dumps;
};

class rlb_dump_on_close : public rlb_metrics, public ::testing::WithParamInterface<close_row> {};

TEST_P(rlb_dump_on_close, OnlyConnectionsOlderThanEightMinutesDump) {
    open(true, true);
    end->metric_timer_armed();
    // Stop the metric timer's own dumps so only on_close writes one.
    lower->metrics = true;
    clock.advance_by_steps(GetParam().age_ms, 1000);
    const size_t before = owner->starting("TP_S_DUMP").size();
    end->on_close(16, nullptr);
    EXPECT_EQ(owner->starting("TP_S_DUMP").size() - before, GetParam().dumps);
}

INSTANTIATE_TEST_SUITE_P(Ages, rlb_dump_on_close, ::testing::Values(close_row{479000, 0}, close_row{481000, 1}));

TEST_F(rlb_metrics, SlowPacketLineAtMostOncePerThreeMinutes) {
    open(true, false, 8);  // a packet is given up after 8 sends
    // Within the first 180 s a packet sent five times writes nothing.
    ASSERT_EQ(packet_test::send_text(end.get(), "never acknowledged"), 19);
    clock.advance(3000);
    EXPECT_GT(lower->data_times(0, true).size(), 5u);
    EXPECT_TRUE(owner->lines.empty());
    clock.advance_by_steps(180000, 1000);
    ASSERT_EQ(packet_test::send_text(end.get(), "also never acknowledged"), 19);
    clock.advance(3000);
    auto lines = owner->starting("TP_S_METRIC");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fields(lines[0])[2], "525");
    new_tokens();
    clock.advance(3000);
    EXPECT_EQ(owner->starting("TP_S_METRIC").size(), 1u);
}

}  // namespace
