/*
 * Builds media packets and data headers for QoS receiver tests and captures what the receiver
 * hands back. A packet is assembled front to back: a 21-byte header, the extension fields chosen
 * by ext_flags, then an RTP packet unless header_only is set; media_packet turns those bytes into
 * a message chain. recording_sink_t copies notifications and sends into its two vectors in call
 * order, so a test can examine them once the receiver is done.
 */
#include "tests/tp/packet/qos_media_support.h"

#include "tests/tp/packet/packet_chain_support.h"

namespace packet_test {

namespace {
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
}  // namespace

std::vector<uint8_t> media_packet_bytes(const media_packet_spec_t& spec) {
    std::vector<uint8_t> b(21, 0);
    b[0] = 0x05;
    b[1] = 0x01;
    b[20] = spec.ext_flags;
    if (spec.ext_flags & 1) put32(b, spec.field4);
    if (spec.ext_flags & 2) {
        put16(b, spec.group);
        b.push_back(spec.group_size);
    }
    if (spec.ext_flags & 4) put16(b, spec.skip);
    if (spec.ext_flags & 8) {
        put16(b, spec.backward);
        put16(b, spec.forward);
    }
    // L is known once the optional fields are in place: ext_flags 15 gives 21 + 4 + 3 + 2 + 4 =
    // 34. Taken later, it would count RTP bytes too.
    b[6] = static_cast<uint8_t>(b.size());  // L
    if (spec.header_only) return b;
    b.push_back(0x80);
    b.push_back(spec.payload_type);
    put16(b, 1);      // RTP sequence number
    put32(b, 1000);   // RTP time stamp
    put32(b, spec.ssrc);
    b.insert(b.end(), spec.rtp_body.begin(), spec.rtp_body.end());
    return b;
}

kpl::msg_db_t* media_packet(const media_packet_spec_t& spec) { return chain_of(media_packet_bytes(spec)); }

kpl::qos_data_header_t data_header(uint8_t media, uint16_t seq, uint8_t flags, uint8_t sub_stream,
                                   uint32_t time_stamp, uint8_t rtt_code) {
    kpl::qos_data_header_t h;
    h.byte0 = static_cast<uint8_t>((sub_stream << 5) | ((media & 7) << 2));
    h.seq = seq;
    h.flags = flags;
    h.time_stamp = time_stamp;
    h.rtt_code = rtt_code;
    return h;
}

int recording_sink_t::on_notify(uint8_t media, const kpl::qos_command_block_t* command) {
    notified_t n{media, command ? command->code : -1, {}};
    if (command && command->data && command->length > 0) {
        const auto* p = static_cast<const uint8_t*>(command->data);
        n.data.assign(p, p + command->length);
    }
    notified.push_back(std::move(n));
    return 0;
}

int recording_sink_t::send(int kind, uint8_t media, kpl::msg_db_t* message) {
    const std::vector<uint8_t> bytes = bytes_of(message);
    uint16_t type = 0xFFFF;
    // A first byte below 0x80 is the type itself; otherwise 15 bits span two bytes, so 80 05 gives
    // 5. A message under two bytes keeps 0xFFFF.
    if (bytes.size() >= 2) type = bytes[0] < 0x80 ? bytes[0] : static_cast<uint16_t>(((bytes[0] & 0x7F) << 8) | bytes[1]);
    sent.push_back({kind, media, type, hex_of(message)});
    // The sink owns the message it is given, so it releases it, after both copies are made.
    kpl::msg_db_t::release(message);
    return 0;
}

std::vector<recording_sink_t::sent_t> recording_sink_t::of_type(uint16_t type) const {
    std::vector<sent_t> out;
    for (const sent_t& s : sent)
        if (s.type == type) out.push_back(s);
    return out;
}

}  // namespace packet_test
