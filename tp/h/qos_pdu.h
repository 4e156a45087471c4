// The QoS feedback PDUs: receiver reports (types 0, 1), NACK (2), group ACK
// (3) and types 50 to 58, the 9-byte QoS data header of media packets and
// the command block the QoS receiver and its application exchange.
//
// Each body is followed by the parameter table (qos_params.h). A decoder
// checks each range right after the field and answers qos_out_of_range;
// encoders check ranges where the wire would carry a bad value.
// Used on the owner's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tp/h/qos_params.h"

namespace kpl {

namespace qos_type {
constexpr uint16_t recv_report = 0;
constexpr uint16_t probe_report = 1;
constexpr uint16_t nack = 2;
constexpr uint16_t group_ack = 3;
constexpr uint16_t probe_end = 50;
constexpr uint16_t probe_dummy_data = 51;
constexpr uint16_t monitor = 52;
constexpr uint16_t network_info = 53;
constexpr uint16_t set_remote_bw = 54;
constexpr uint16_t retrans_info = 55;
constexpr uint16_t receiver_capability = 56;
constexpr uint16_t loss_congestion_confirm_request = 57;
constexpr uint16_t loss_congestion_confirm_notification = 58;
}  // namespace qos_type

constexpr uint8_t qos_max_media = 7;

// The 9 bytes in front of every media packet of a QoS stream.
struct qos_data_header_t {
    static constexpr uint32_t size = 9;
    uint8_t byte0 = 0;
    uint8_t rtt_code = 0;
    uint16_t seq = 0;
    uint32_t time_stamp = 0;
    uint8_t flags = 0;

    bool mark() const { return byte0 & 1; }
    bool is_probe() const { return (byte0 >> 1) & 1; }
    uint8_t media() const { return (byte0 >> 2) & 7; }
    uint8_t sub_stream() const { return byte0 >> 5; }
    uint8_t probe_cycle() const { return static_cast<uint8_t>(seq >> 15); }
    uint32_t write(byte_writer_t& w) const;
    uint32_t read(byte_reader_t& r);
};

// Types 54 (bandwidth), 57 and 58 (value): media, then a 32-bit number.
class qos_media_value_pdu_t : public pdu_base_t {
public:
    explicit qos_media_value_pdu_t(uint16_t type, uint8_t media = 0, uint32_t value = 0)
        : pdu_base_t(type), media(media), value(value) {}
    uint32_t encoded_size(bool body_only) const override { return header_size(body_only) + 5 + table_size(); }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t media;
    uint32_t value;  // the bandwidth of type 54
};

class qos_set_remote_bw_pdu_t : public qos_media_value_pdu_t {
public:
    qos_set_remote_bw_pdu_t(uint8_t media = 0, uint32_t bandwidth = 0)
        : qos_media_value_pdu_t(qos_type::set_remote_bw, media, bandwidth) {}
};

// Type 57, sent by the media sender: asks the receiver's application to
// confirm loss or congestion on a media index.
class qos_loss_congestion_confirm_request_pdu_t : public qos_media_value_pdu_t {
public:
    explicit qos_loss_congestion_confirm_request_pdu_t(uint8_t media = 0, uint32_t value = 0)
        : qos_media_value_pdu_t(qos_type::loss_congestion_confirm_request, media, value) {}
};

// Type 58, the receiver's answer to a confirm request (value 0).
class qos_loss_congestion_confirm_notification_pdu_t : public qos_media_value_pdu_t {
public:
    explicit qos_loss_congestion_confirm_notification_pdu_t(uint8_t media = 0)
        : qos_media_value_pdu_t(qos_type::loss_congestion_confirm_notification, media, 0) {}
};

// Types 55 (max_tries) and 56 (capability): media, then one byte.
class qos_media_byte_pdu_t : public pdu_base_t {
public:
    explicit qos_media_byte_pdu_t(uint16_t type, uint8_t media = 0, uint8_t value = 0)
        : pdu_base_t(type), media(media), value(value) {}
    uint32_t encoded_size(bool body_only) const override { return header_size(body_only) + 2 + table_size(); }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t media;
    uint8_t value;  // max_tries of type 55, capability of type 56
};

// Type 55, sent by the media sender: how many retransmission requests the
// receiver may send per lost packet (the receiver accepts 0 to 10), with the
// parameters "qos_mx_ack_num" (copies of each NACK and group ACK, used when
// 1 to 5) and "peer_qos_fec_gr" (1 when the sender works with packet groups).
class qos_retrans_info_pdu_t : public qos_media_byte_pdu_t {
public:
    static constexpr uint8_t max_accepted_tries = 10;
    explicit qos_retrans_info_pdu_t(uint8_t media = 0, uint8_t max_tries = 0)
        : qos_media_byte_pdu_t(qos_type::retrans_info, media, max_tries) {}
    uint8_t max_tries() const { return value; }
    // 255 when absent, the value for an 8-bit scalar, 0 for another kind.
    uint8_t ack_copies() const { return qos_u8_param(params(), "qos_mx_ack_num"); }
    uint8_t peer_groups() const { return qos_u8_param(params(), "peer_qos_fec_gr"); }
};

// Type 56, sent by the receiver once per stream: capability 1.
class qos_receiver_capability_pdu_t : public qos_media_byte_pdu_t {
public:
    explicit qos_receiver_capability_pdu_t(uint8_t media = 0)
        : qos_media_byte_pdu_t(qos_type::receiver_capability, media, 1) {}
};

class qos_probe_end_pdu_t : public pdu_base_t {
public:
    qos_probe_end_pdu_t() : pdu_base_t(qos_type::probe_end) {}
    uint32_t encoded_size(bool body_only) const override { return header_size(body_only) + 5 + table_size(); }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t probe_stream = 0;
    uint16_t info1 = 0;
    uint16_t info2 = 0;
};

// Type 51: a data header, the dummy length, the table, then dummy bytes that
// the encoder links behind the writer's chain and the decoder never reads.
class qos_probe_dummy_data_pdu_t : public pdu_base_t {
public:
    static constexpr uint32_t max_dummy = 1600;
    qos_probe_dummy_data_pdu_t() : pdu_base_t(qos_type::probe_dummy_data) {}
    ~qos_probe_dummy_data_pdu_t() override;
    uint32_t encoded_size(bool body_only) const override {
        return header_size(body_only) + 13 + dummy_length + table_size();
    }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;
    // Takes the chain of dummy bytes.
    void set_dummy(msg_db_t* chain);

    qos_data_header_t data_header;
    uint32_t dummy_length = 0;

private:
    msg_db_t* dummy_ = nullptr;
};

class qos_monitor_pdu_t : public pdu_base_t {
public:
    qos_monitor_pdu_t() : pdu_base_t(qos_type::monitor) {}
    explicit qos_monitor_pdu_t(std::string text)
        : pdu_base_t(qos_type::monitor), monitor_kind(20), text(std::move(text)) {}
    uint32_t encoded_size(bool body_only) const override {
        return header_size(body_only) + 5 + static_cast<uint32_t>(text.size()) + table_size();
    }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t monitor_kind = 0;
    std::string text;
};

class qos_network_info_pdu_t : public pdu_base_t {
public:
    struct entry_t {
        uint8_t media = 0;
        uint32_t net_value1 = 0;
        uint32_t net_value2 = 0;
        uint8_t level = 0;
    };
    qos_network_info_pdu_t() : pdu_base_t(qos_type::network_info) {}
    uint32_t encoded_size(bool body_only) const override {
        return header_size(body_only) + 1 + 10u * count + table_size();
    }
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;
    // "bw_level_audio", "bw_level_ds", "bw_level_video" for media 1, 2, 3;
    // 255 when absent or another media, 0 for an entry of another kind.
    uint8_t bandwidth_level(uint8_t media) const;

    uint8_t count = 0;
    std::array<entry_t, 8> entries{};
};

// One stream's report of a period.
struct qos_stream_report_t {
    static constexpr uint32_t map_capacity = 1400;
    static constexpr uint32_t max_map_bits = 9999;
    uint8_t probe = 0;
    uint32_t duration = 0;
    uint32_t bitrate = 0;
    uint32_t expected = 0;
    uint32_t lost = 0;
    uint32_t delay_trend = 0;
    uint32_t jitter = 0;
    uint16_t ok_ok = 0;
    uint16_t ok_lost = 0;
    uint16_t lost_ok = 0;
    uint16_t lost_lost = 0;
    uint16_t map_bytes = 0;
    uint16_t map_bits = 0;
    std::array<uint8_t, map_capacity> loss_map{};
    uint32_t last_time_stamp = 0;
    uint32_t idle = 0;
};

class qos_recv_report_pdu_t : public pdu_base_t {
public:
    struct item_t {
        uint8_t marker = 0xAA;
        uint8_t sub_stream = 0;
        uint8_t media = 0;
        qos_stream_report_t report;
    };
    explicit qos_recv_report_pdu_t(uint16_t type = qos_type::recv_report) : pdu_base_t(type) {}
    uint32_t encoded_size(bool body_only) const override;
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t count = 0;
    std::array<item_t, 8> items{};

private:
    uint32_t write_item(byte_writer_t& w, const item_t& item, bool with_marker) const;
    uint32_t read_item(byte_reader_t& r, item_t& item, bool with_marker, bool strict);
};

// Six bytes: group number, then the SSRC of the stream the group belongs to.
struct group_item_t {
    static constexpr uint32_t encoded_size = 6;
    uint16_t group = 0;
    uint32_t ssrc = 0;
    void clear() { group = 0, ssrc = 0; }
    bool operator==(const group_item_t& o) const { return group == o.group && ssrc == o.ssrc; }
};

class nack_t : public pdu_base_t {
public:
    static constexpr uint16_t max_count = 512;
    nack_t(uint8_t media = 0, std::vector<uint16_t> seqs = {})
        : pdu_base_t(qos_type::nack), media(media), seqs(std::move(seqs)) {}
    uint32_t encoded_size(bool body_only) const override;
    // Sends at most 512 numbers and keeps only those.
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    // Reads the body whatever `body_only` says (the caller has read the header).
    uint32_t decode(byte_reader_t& r, bool body_only) override;
    void set_ts(uint32_t value);
    uint32_t get_ts() const;

    uint8_t media;
    std::vector<uint16_t> seqs;
};

class group_ack_t : public pdu_base_t {
public:
    static constexpr uint16_t max_count = 170;
    group_ack_t(uint8_t media = 0, std::vector<group_item_t> items = {})
        : pdu_base_t(qos_type::group_ack), media(media), items(std::move(items)) {}
    uint32_t encoded_size(bool body_only) const override;
    uint32_t encode(byte_writer_t& w, bool body_only) override;
    uint32_t decode(byte_reader_t& r, bool body_only) override;

    uint8_t media;
    std::vector<group_item_t> items;
};

// Commands and notifications between the QoS receiver and its application.
// The data is not owned; the receiver's blocks live for one call.
struct qos_command_block_t {
    static constexpr int32_t set_report_interval = 101;
    static constexpr int32_t stream_quality = 201;
    static constexpr int32_t confirm_requested = 210;
    static constexpr int32_t send_confirm = 211;
    int32_t code = 0;
    int32_t length = 0;
    const void* data = nullptr;
    uint32_t reserved = 0;
};

}  // namespace kpl
