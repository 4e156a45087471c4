// The receiving end of the QoS feedback protocol. The data channel of a
// media receiver hands it every media packet of a QoS stream (with the
// packet's 9-byte data header) and every QoS PDU from the sender; it keeps
// receive statistics per stream, runs loss control per media index, tells
// the channel which packets to deliver and sends feedback through the
// channel's sink: periodic and probe receiver reports, the receiver
// capability, NACKs and group ACKs, confirm notifications, statistics lines
// and bandwidth overrides. Every 5 seconds it tells the application the
// quality of each stream (code 201).
//
// Threads: the receiver has no lock. Every operation, the loss control
// timers and the sink calls run on the thread that owns the data channel;
// the channel must not call it from another thread. The process-wide table
// of bandwidth overrides already sent is atomic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tp/h/qos_loss_control.h"
#include "tp/h/qos_pdu.h"
#include "tp/h/qos_receive_stats.h"

namespace kpl {

struct msg_db_t;

// What the receiver's feedback goes through (implemented by the channel).
class qos_receiver_sink_it {
public:
    // Code 201 (the 64-byte quality block) or 210 (a confirm request
    // arrived); the block lives for the call only. The result is ignored.
    virtual int on_notify(uint8_t media, const qos_command_block_t* command) = 0;
    // Takes `message` (one encoded QoS PDU). `kind`: 0 statistics lines; 1
    // probe reports, the capability, confirm notifications, bandwidth
    // overrides; 2 periodic reports, NACKs and group ACKs.
    virtual int send(int kind, uint8_t media, msg_db_t* message) = 0;
    // Never called by the receiver.
    virtual int spare() = 0;

protected:
    virtual ~qos_receiver_sink_it() = default;
};

class qos_receiver_it {
public:
    virtual ~qos_receiver_it() = default;
    // -1 for media 8 or more, a null command or an unknown code.
    virtual int on_command(uint32_t media, const qos_command_block_t* command) = 0;
    // 0; 1 for a probe packet with the mark bit; -1 when statistics cannot be kept.
    virtual int account_packet(uint32_t now, const qos_data_header_t& header, uint32_t length) = 0;
    // `payload`: the chain after the data header, or null (then `length`
    // counts). On return `drop` 0 = deliver this packet now, 255 = not;
    // `count`/`list`: packets released after it (owned by the loss control
    // until its next packet). 0.
    virtual int on_media_packet(uint32_t now, const qos_data_header_t& header, msg_db_t* payload, uint8_t& drop,
                                uint16_t& count, msg_db_t* const*& list, uint32_t length) = 0;
    // `selector` picks the settings set a type-55 PDU updates: 0 set 0, -1
    // the current set, any other value set 1.
    virtual int on_qos_pdu(uint32_t now, msg_db_t* chain, int32_t /*selector*/) { return on_qos_pdu(now, chain); }
    virtual int on_qos_pdu(uint32_t now, msg_db_t* chain) = 0;
    virtual void reset_stream(uint32_t media, uint8_t mode, uint32_t stream_mode) = 0;
    virtual int clear_loss_score(uint32_t media, int32_t code) = 0;
    // Kind 0: the 16-byte channel id; 1: the u32 monitor id; 10: bit 0 of
    // the byte switches packet groups on. -1 for null data or another kind.
    virtual int set_option(int32_t kind, const void* data) = 0;
};

class qos_receiver_t final : public qos_receiver_it, public loss_control_receiver_sink_it {
public:
    static constexpr uint32_t media_count = 8;
    static constexpr uint32_t default_report_interval = 300;

    explicit qos_receiver_t(qos_receiver_sink_it* sink);
    ~qos_receiver_t() override;
    qos_receiver_t(const qos_receiver_t&) = delete;
    qos_receiver_t& operator=(const qos_receiver_t&) = delete;

    int on_command(uint32_t media, const qos_command_block_t* command) override;
    int account_packet(uint32_t now, const qos_data_header_t& header, uint32_t length) override;
    int on_media_packet(uint32_t now, const qos_data_header_t& header, msg_db_t* payload, uint8_t& drop,
                        uint16_t& count, msg_db_t* const*& list, uint32_t length) override;
    using qos_receiver_it::on_qos_pdu;
    int on_qos_pdu(uint32_t now, msg_db_t* chain, int32_t selector) override;
    int on_qos_pdu(uint32_t now, msg_db_t* chain) override { return on_qos_pdu(now, chain, -1); }
    void reset_stream(uint32_t media, uint8_t mode, uint32_t stream_mode) override;
    int clear_loss_score(uint32_t, int32_t) override { return 0; }
    int set_option(int32_t kind, const void* data) override;

    void on_nack(nack_t* nack) override;
    void on_group_ack(group_ack_t* ack) override;
    int feedback_level() override { return 100; }

    // Reads the override file (first line the media index, second the
    // bandwidth) and sends a bandwidth override when the pair is new in
    // this process.
    void apply_bandwidth_override();
    void apply_bandwidth_override(const std::string& path);
    // remote_qos.ini in the product's configuration folder.
    static std::string bandwidth_override_path();

    // For the channel and its tests.
    uint32_t report_interval() const { return report_interval_; }
    const receiver_report_t* stream_report(uint32_t media) const {
        return media < media_count ? stream_reports_[media].get() : nullptr;
    }
    const receiver_report_t* probe_report(uint32_t sub_stream) const {
        return sub_stream < media_count ? probe_reports_[sub_stream].get() : nullptr;
    }
    loss_control_receiver_t* loss_control(uint32_t media) {
        return media < media_count ? loss_control_[media].get() : nullptr;
    }
    uint8_t min_level() const { return min_level_; }
    uint32_t smoothed_loss() const { return smoothed_loss_; }
    bool capability_sent(uint32_t media) const { return media < media_count && capability_sent_[media]; }

private:
    struct setting_t {
        bool valid = false;
        uint8_t max_tries = 1;
        uint8_t copies = 255;
        bool groups_allowed = false;
    };
    using settings_set_t = std::array<setting_t, media_count>;

    uint32_t set_for_new(uint32_t media) const;
    void create_loss_control(uint32_t media);
    void reset_all_streams(uint32_t now);
    void send_periodic_report();
    void send_probe_report(uint32_t sub_stream);
    void send_report(qos_recv_report_pdu_t& pdu, uint8_t media, int kind);
    // Encodes a PDU with its header into a new message and sends it; the
    // message is released when encoding fails or there is no sink.
    bool send_pdu(pdu_base_t& pdu, int kind, uint8_t media);
    void five_second_tick(uint32_t now);
    void statistics_line(uint32_t now, uint32_t media);
    void on_network_info(const qos_network_info_pdu_t& pdu);
    void on_retrans_info(const qos_retrans_info_pdu_t& pdu, int32_t selector);

    qos_receiver_sink_it* sink_;
    uint32_t report_interval_ = default_report_interval;
    uint32_t last_report_time_ = 0;
    std::array<std::unique_ptr<receiver_report_t>, media_count> stream_reports_;
    std::array<std::unique_ptr<receiver_report_t>, media_count> probe_reports_;
    std::array<std::unique_ptr<loss_control_receiver_t>, media_count> loss_control_;
    std::array<bool, media_count> capability_sent_{};
    uint8_t mode_ = 0;
    std::array<uint32_t, media_count> stream_mode_{};
    uint8_t min_level_ = 255;
    uint32_t smoothed_loss_ = 0;
    uint32_t tick_time_ = 0;
    std::array<uint32_t, media_count> monitor_time_{};
    uint32_t options_ = 0;
    std::array<uint8_t, 16> channel_id_{};
    uint32_t monitor_id_ = 0;
    std::array<uint16_t, 256> last_seq_audio_{};
    std::array<settings_set_t, 2> settings_{};
    uint32_t current_set_ = 0;
};

// Allocates a receiver for `sink`; 0.
int create_qos_receiver(qos_receiver_sink_it* sink, std::unique_ptr<qos_receiver_t>& out);

}  // namespace kpl
