// QoS media packets with an extension area, and a sink that records what a
// QoS receiver sends, for the receiver, loss control and group tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/qos_pdu.h"
#include "tp/h/qos_receiver.h"

namespace packet_test {

// The bytes of a media packet as loss control reads it: a 2-byte QoS header,
// the data header length L at byte 6, the extension flags at byte 20 and the
// fields the flags name, then an RTP packet from byte L.
struct media_packet_spec_t {
    uint8_t ext_flags = 0;
    uint32_t field4 = 0;
    uint16_t group = 0;
    uint8_t group_size = 0;
    uint16_t skip = 0x8000;
    uint16_t backward = 0;
    uint16_t forward = 0;
    uint32_t ssrc = 0x11223344;
    uint8_t payload_type = 96;
    // Bytes after the 12-byte RTP header (the first one is an FEC packet's
    // protected count).
    std::vector<uint8_t> rtp_body = {0xAB};
    bool header_only = false;  // no RTP packet at all
};
std::vector<uint8_t> media_packet_bytes(const media_packet_spec_t& spec);
kpl::msg_db_t* media_packet(const media_packet_spec_t& spec);

kpl::qos_data_header_t data_header(uint8_t media, uint16_t seq, uint8_t flags, uint8_t sub_stream = 0,
                                   uint32_t time_stamp = 0, uint8_t rtt_code = 0);

// Records every send and notification.
class recording_sink_t final : public kpl::qos_receiver_sink_it {
public:
    struct sent_t {
        int kind;
        uint8_t media;
        uint16_t type;
        std::string hex;
    };
    struct notified_t {
        uint8_t media;
        int32_t code;
        std::vector<uint8_t> data;
    };
    int on_notify(uint8_t media, const kpl::qos_command_block_t* command) override;
    int send(int kind, uint8_t media, kpl::msg_db_t* message) override;
    int spare() override { return 0; }

    // The sends of one PDU type.
    std::vector<sent_t> of_type(uint16_t type) const;
    std::vector<sent_t> sent;
    std::vector<notified_t> notified;
};

}  // namespace packet_test
