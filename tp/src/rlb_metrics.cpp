/*
 * Gathers figures about one connection and writes them to the user's monitor sink as
 * comma-separated lines. The metric lines come from the round-trip, loss, bandwidth, message-queue
 * and CPU monitors, which run between start_monitors() and stop_monitors(); m_monitors_on gates
 * them, and a token from the manager limits their number. The dump line is separate: it is built
 * from the socket's counters and the stat blocks, and does not need the monitors to run.
 */
#include "tp/h/rlb_metrics.h"

#include <cstring>
#include <vector>

#include "common/platform/util/h/platform_util.h"
#include "common/platform/util/h/text_stream.h"
#include "tp/h/rlb_socket.h"

namespace kpl {

namespace {

std::string uuid_text(const uuid_t& id) {
    std::string out;
    uuid_t::to_string(id, out);
    return out;
}

void send_line(async_socket_sink_it* user, const std::string& line) {
    if (!user || line.empty()) return;
    user->on_monitor(line.data(), static_cast<uint32_t>(line.size()));
}

}  // namespace

rlb_metrics_t::rlb_metrics_t(const uuid_t& uid, thread_wrapper_t* thread)
    : rtt(thread), loss(thread), bandwidth(thread), msgq(thread), m_uid(uid), m_slow_tick(current_ticks()) {
    for (link_stat_t& b : m_blocks) link_stat_t::reset(b);
}

rlb_metrics_t::~rlb_metrics_t() {
    rtt.stop();
    loss.stop();
    bandwidth.stop();
    msgq.stop();
    // The sampler is stopped only if a start made here is still open, so a stop_monitors() call
    // before destruction does not lead to a second stop.
    if (m_cpu_started) cpu().stop();
}

void rlb_metrics_t::set_sources(monitor_mgr* manager, thread_cpu_t* sampler) {
    m_mgr = manager;
    m_cpu = sampler;
}

void rlb_metrics_t::set_app_uid(const uint8_t bytes[16]) { std::memcpy(&m_app_uid, bytes, sizeof m_app_uid); }

void rlb_metrics_t::start_monitors(async_socket_sink_it* user) {
    if (m_monitors_on) return;
    rtt.start();
    loss.start();
    bandwidth.start();
    msgq.start(user);
    cpu().start();
    m_cpu_started = true;
    m_monitors_on = true;
}

void rlb_metrics_t::stop_monitors(bool is_client, async_socket_sink_it* user) {
    if (!m_monitors_on) return;
    // The closing line has to be written first: write_metric() returns nothing once m_monitors_on
    // is false.
    write_metric(rlb_metric_code::stopped, true, is_client, user);
    m_monitors_on = false;
    rtt.stop();
    loss.stop();
    bandwidth.stop();
    msgq.stop();
    if (m_cpu_started) cpu().stop();
    m_cpu_started = false;
}

std::string rlb_metrics_t::write_metric(int code, bool final, bool is_client, async_socket_sink_it* user) {
    if (!m_monitors_on) return {};
    std::string t_rtt, t_loss, t_sent, t_received, t_msgq, t_cpu;
    if (final) {
        t_rtt = rtt.peak_text();
        t_loss = loss.peak_text();
        t_msgq = msgq.peak_text();
        t_cpu = cpu().peak_text();
    } else {
        t_rtt = rtt.history_text();
        t_loss = loss.history_text();
        t_sent = bandwidth.sent_text();
        t_received = bandwidth.received_text();
        t_msgq = msgq.history_text();
        t_cpu = cpu().history_text();
    }
    // The texts are collected and the token is taken before the check for empty texts, so a call
    // that finds nothing to report uses a token too.
    if (!mgr().take_token()) return {};
    if (t_rtt.empty() && t_loss.empty() && t_sent.empty() && t_received.empty() && t_msgq.empty() && t_cpu.empty())
        return {};
    std::vector<char> buffer(metric_line_max + 1);
    text_stream_t s(buffer.data(), static_cast<uint32_t>(buffer.size()));
    s << (is_client ? "TP_C_METRIC" : "TP_S_METRIC") << "," << uuid_text(m_uid).c_str() << "," << code << ","
      << mgr().take_refused() << ",";
    for (const std::string* t : {&t_rtt, &t_loss, &t_sent, &t_received})
        s << t->c_str() << ",";
    // This leaves one empty column between the received and the CPU text: a line ends in
    // "received,,cpu,msgq,". A final line has empty sent and received columns as well, so the
    // positions do not shift.
    s << ",";
    s << t_cpu.c_str() << "," << t_msgq.c_str() << ",";
    std::string line(s.view());
    send_line(user, line);
    return line;
}

void rlb_metrics_t::slow_packet(bool is_client, async_socket_sink_it* user) {
    const uint32_t now = current_ticks();
    // The unsigned difference stays right when the tick counter wraps. The tick below moves on
    // even if write_metric() then gives no line.
    if (now - m_slow_tick <= slow_packet_gap_ms) return;
    m_slow_tick = now;
    write_metric(rlb_metric_code::slow_packet, false, is_client, user);
}

std::string rlb_metrics_t::write_dump(bool is_client, async_socket_sink_it* user, const rlb_stats_t& st) {
    if (!user || !m_metrics_enabled) return {};
    if (current_ticks() - m_blocks[2].stamp < dump_after_ms) return {};
    std::vector<char> buffer(dump_line_max + 1);
    text_stream_t s(buffer.data(), static_cast<uint32_t>(buffer.size()));
    s << (is_client ? "TP_C_DUMP" : "TP_S_DUMP") << "," << uuid_text(m_uid).c_str() << ","
      << uuid_text(m_app_uid).c_str() << "," << st.packets_sent << "," << st.packets_received << ","
      << m_blocks[0].counter1 << "," << m_blocks[0].counter2 << "," << st.max_sends_seen << "," << st.resends << ","
      << st.duplicates << "," << st.reconnects << "," << m_blocks[3].counter1 << "," << m_blocks[3].counter2 << ",";
    // The four extra columns appear only if one of the first three is nonzero, so a dump line has
    // 13 fields without them and 17 with them.
    if (m_lower_changes != 0 || m_user_changes != 0 || m_blocks[1].counter1 != 0)
        s << m_lower_changes << "," << m_user_changes << "," << m_blocks[1].counter1 << "," << m_blocks[1].counter2
          << ",";
    std::string line(s.view());
    send_line(user, line);
    return line;
}

void rlb_metrics_t::note_tick(async_socket_it* from, async_socket_it* lower, async_socket_sink_it* user) {
    // This counts ticks rather than switches: it rises on each tick for as long as the last data
    // came from a socket other than the current lower one.
    if (from && lower && from != lower) ++m_lower_changes;
    if (user != m_last_user) {
        m_last_user = user;
        ++m_user_changes;
    }
}

}  // namespace kpl
