// The health report of one reliable datagram connection: its link
// statistics record, its link monitors (round trip, loss, traffic, the
// user's message queue and the shared CPU sampler), the metric lines
// ("TP_C_METRIC" / "TP_S_METRIC") written when something notable happens and
// the dump lines ("TP_C_DUMP" / "TP_S_DUMP") with its counters. Lines go to
// the user sink's on_monitor.
//
// Threads: owned by its rlb_t and used only on that connection's thread; the
// token manager and the CPU sampler it uses are process-wide (see
// link_monitors.h).
#pragma once

#include <cstdint>
#include <string>

#include "tp/h/async_socket.h"
#include "tp/h/link_monitors.h"

namespace kpl {

struct rlb_stats_t;

namespace rlb_metric_code {
constexpr int alive_timeout = 16;
constexpr int stopped = 505;     // the final line, with the peaks
constexpr int broken = 509;
constexpr int restored = 510;
constexpr int dead = 517;
constexpr int slow_packet = 525;  // a packet needed more than four sends
}  // namespace rlb_metric_code

class rlb_metrics_t {
public:
    static constexpr uint32_t metric_period_ms = 240000;
    static constexpr uint32_t dump_after_ms = 480000;
    static constexpr uint32_t slow_packet_gap_ms = 180000;
    static constexpr uint32_t metric_line_max = 2047;
    static constexpr uint32_t dump_line_max = 255;

    // `thread`: the connection's thread, whose wheel runs the monitors.
    rlb_metrics_t(const uuid_t& uid, thread_wrapper_t* thread);
    ~rlb_metrics_t();
    rlb_metrics_t(const rlb_metrics_t&) = delete;
    rlb_metrics_t& operator=(const rlb_metrics_t&) = delete;

    // Another token manager and CPU sampler than the process-wide ones (tests).
    void set_sources(monitor_mgr* mgr, thread_cpu_t* cpu);

    // Starts the monitors once (the message-queue monitor watches `user`).
    void start_monitors(async_socket_sink_it* user);
    // Writes the final line (505), then stops the monitors.
    void stop_monitors(bool is_client, async_socket_sink_it* user);
    bool monitors_on() const { return m_monitors_on; }

    // One metric line; nothing unless the monitors run, a token is left and
    // some text is non-empty. Returns the line sent.
    std::string write_metric(int code, bool final, bool is_client, async_socket_sink_it* user);
    // Code 525 at most once per 180 s.
    void slow_packet(bool is_client, async_socket_sink_it* user);
    // The dump line when a user is given, metrics are enabled and the
    // connection is older than 480 s. Returns the line sent.
    std::string write_dump(bool is_client, async_socket_sink_it* user, const rlb_stats_t& stats);
    // The metric tick's bookkeeping: lower-socket and user-sink changes.
    void note_tick(async_socket_it* from, async_socket_it* lower, async_socket_sink_it* user);
    void note_user(async_socket_sink_it* user) { m_last_user = user; }

    void set_app_uid(const uint8_t bytes[16]);
    void set_uid(const uuid_t& uid) { m_uid = uid; }
    void set_metrics_enabled(bool on) { m_metrics_enabled = on; }
    bool metrics_enabled() const { return m_metrics_enabled; }
    uint32_t lower_changes() const { return m_lower_changes; }
    uint32_t user_changes() const { return m_user_changes; }

    rtt_t rtt;
    pkt_loss_t loss;
    bandwidth_t bandwidth;
    thread_msgq_t msgq;

private:
    monitor_mgr& mgr() { return m_mgr ? *m_mgr : monitor_mgr::instance(); }
    thread_cpu_t& cpu() { return m_cpu ? *m_cpu : thread_cpu_t::instance(); }

    uuid_t m_uid;
    uuid_t m_app_uid;
    monitor_mgr* m_mgr = nullptr;
    thread_cpu_t* m_cpu = nullptr;
    bool m_monitors_on = false;
    bool m_cpu_started = false;
    bool m_metrics_enabled = false;
    uint32_t m_lower_changes = 0;
    uint32_t m_user_changes = 0;
    async_socket_sink_it* m_last_user = nullptr;  // compared only, not owned
    uint32_t m_slow_tick;
    link_stat_t m_blocks[4];
};

}  // namespace kpl
