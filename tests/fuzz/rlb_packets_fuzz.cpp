// Hostile reliable-datagram packets: the type byte, ACK blocks in both
// forms, DATA headers with and without timestamp, complemented payloads.
#include <cstddef>
#include <cstdint>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/rlb_packets.h"

// Takes the header form and the timestamp flag from the first byte, reads the packet type from the
// rest, and decodes an ACK block or a DATA header accordingly; other types end the run. The
// queries on acknowledged sequence numbers are made only after a successful decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    kpl::msg_db_holder_t c(kpl::msg_db_t::new_instance(static_cast<uint32_t>(size) + 1, nullptr, 0, 0));
    if (!c.get()) return 0;
    if (size > 0) (void)kpl::msg_db_t::write(c.get(), data, static_cast<uint32_t>(size), nullptr);
    const bool extended = (selector & 1) != 0;
    const bool with_ts = (selector & 2) != 0;
    uint8_t type = 0;
    if (kpl::read_rlb_type(c.get(), type) != 0) return 0;
    if (type == kpl::rlb_type::ack) {
        kpl::rlb_ack_t plain;
        kpl::rlb_ack_ext_t ext;
        kpl::rlb_ack_t& block = extended ? static_cast<kpl::rlb_ack_t&>(ext) : plain;
        // Makes the tested sequence number from the selector: 0x03 asks about 0x0300, so the low
        // byte is always zero.
        if (block.decode(c.get()) == 0) (void)block.acknowledges(static_cast<uint16_t>(selector << 8));
    } else if (type == kpl::rlb_type::data || type == kpl::rlb_type::data_complemented) {
        kpl::rlb_data_t plain;
        kpl::rlb_data_ext_t ext;
        kpl::rlb_data_t& header = extended ? static_cast<kpl::rlb_data_t&>(ext) : plain;
        uint16_t ts = 0, seq = 0;
        if (header.decode_data(c.get(), ts, seq, with_ts) == 0) {
            (void)header.ack_part()->acknowledges(seq);
            // Inverted only once the header is decoded, since flipping the block earlier would
            // garble the header fields too.
            if (type == kpl::rlb_type::data_complemented) kpl::msg_db_t::invert(c.get());
        }
    }
    return 0;
}
