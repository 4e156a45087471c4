// Receive statistics of one QoS stream: per report period the bit rate, the
// expected and lost sequence numbers with a bit map of the losses and their
// run counters, the inter-arrival jitter and the delay trend (the record sent
// in receiver reports), and every 5 seconds the stream quality block handed
// to the application. Used on the QoS receiver's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tp/h/qos_link_figures.h"
#include "tp/h/qos_pdu.h"

namespace kpl {

class qos_receiver_sink_it;

// The 64-byte block of a quality notification (code 201), host byte order.
struct qos_stream_quality_t {
    uint8_t receive_level = 255;
    uint8_t stream_level = 255;
    uint8_t bw_level = 2;
    uint8_t pad0 = 0;
    uint32_t net_value1 = 0;
    uint32_t loss_5s = 0;
    uint32_t max_window_loss = 0;
    uint16_t max_lost_run = 0;
    uint16_t pad1 = 0;
    uint32_t net_value2 = 0;
    uint32_t avg_jitter = 0;
    uint32_t avg_delay_trend = 0;
    uint32_t avg_bitrate = 0;
    uint8_t pad2[16] = {};
    uint32_t expected_total = 0;
    uint32_t lost_total = 0;
    uint32_t pad3 = 0;
};
static_assert(sizeof(qos_stream_quality_t) == 64, "the quality block is 64 bytes");

class receiver_report_t {
public:
    static constexpr uint32_t map_span = 5000;
    static constexpr uint32_t map_bit_limit = 11200;
    static constexpr uint8_t out_of_window = 255;

    receiver_report_t(uint8_t sub_stream, uint8_t media, uint8_t probe);
    virtual ~receiver_report_t() = default;

    // Starts a report period; `first` marks a restart (the next packet of
    // each space fixes its base).
    void reset(bool first, uint32_t now);
    // 0, or 255 when `seq` lies 5000 or more beyond the period's base.
    uint8_t on_packet(uint32_t now, const qos_data_header_t& header, uint32_t length, uint16_t seq);
    // Ends the period and fills the record.
    int finish(uint32_t now);
    void set_network_info(uint32_t net_value1, uint32_t net_value2, uint8_t level, uint8_t bw_level);
    // The 5-second run; may lower the receiver's `min_level` to 0.
    void aggregate_5s(uint8_t& min_level, uint32_t& smoothed_loss);
    // Sends the quality block (code 201) and starts a new 5-second run.
    void notify_quality(qos_receiver_sink_it* sink, uint8_t min_level);

    uint8_t sub_stream() const { return sub_stream_; }
    uint8_t media() const { return media_; }
    bool in_period() const { return in_period_; }
    uint16_t cycle = 0xFFFF;
    const qos_stream_report_t& record() const { return record_; }
    const qos_stream_quality_t& quality() const { return quality_; }
    float jitter() const { return jitter_; }

private:
    struct space_t {
        uint16_t min = 0;
        uint16_t max = 0;
        uint16_t base = 0;
        uint16_t last_offset = 0;
        bool first_pending = true;
        std::vector<uint8_t> map = std::vector<uint8_t>(map_span, 1);
    };
    static uint32_t span(const space_t& s);
    void classify(const space_t& s, uint16_t count, uint32_t first_bit);
    void set_map_bit(uint32_t k, uint8_t lost);

    uint8_t sub_stream_;
    uint8_t media_;
    qos_stream_report_t record_{};
    bool in_period_ = false;
    uint32_t period_start_ = 0;
    uint32_t bytes_ = 0;
    space_t main_;
    space_t lc_;
    bool track_min_ = true;
    float jitter_ = 0;
    uint32_t last_arrival_ = 0;
    uint32_t last_ts_ = 0;
    delay_trend_estimator_t delay_;
    uint32_t max_trend_ = 0;
    qos_stream_quality_t quality_{};
    uint8_t periods_ = 0;
    uint32_t expected_5s_ = 0;
    uint32_t lost_5s_ = 0;
    loss_window_t window_{50};
};

}  // namespace kpl
