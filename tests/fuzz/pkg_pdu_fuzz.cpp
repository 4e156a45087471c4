// Hostile packet-protocol frames: both header forms, the checksum prefix
// with its filler, keep-alive, close and data bodies with extension blocks,
// and the header option block of the connect PDUs.
#include <cstddef>
#include <cstdint>

#include "common/platform/util/h/msg_db.h"
#include "tp/h/pkg_pdu.h"

namespace {

// Loads the input into a message block and decodes it in wire order: optional checksum prefix,
// header, then the body its type calls for. The selector's low three bits choose the prefix, the
// header form and the extension variant, independently of the bytes that follow. The helper
// returns null when allocation fails, and otherwise the caller owns the block, here through a
// holder.
kpl::msg_db_t* chain_of(const uint8_t* data, size_t size) {
    kpl::msg_db_t* c = kpl::msg_db_t::new_instance(static_cast<uint32_t>(size) + 1, nullptr, 0, 0);
    if (c && size > 0) (void)kpl::msg_db_t::write(c, data, static_cast<uint32_t>(size), nullptr);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    kpl::msg_db_holder_t c(chain_of(data, size));
    if (!c.get()) return 0;
    // The prefix has to be read off first, or the header would be decoded from checksum bytes.
    if (selector & 0x01) {
        uint32_t prefix = 0;
        if (kpl::read_checksum_prefix(c.get(), prefix) != 0) return 0;
    }
    kpl::pdu_with_length_t stream;
    kpl::tp_pdu_base_t datagram;
    // Binds to one of the two locals instead of copying, so the length-carrying form keeps its own
    // part while the body classes see the common base.
    kpl::tp_pdu_base_t& header = (selector & 0x02) ? static_cast<kpl::tp_pdu_base_t&>(stream) : datagram;
    if (header.decode(c.get()) != 0) return 0;
    const bool ext = (selector & 0x04) != 0;
    switch (header.get_type()) {
    case kpl::pdu_type::keepalive:
    case kpl::pdu_type::keepalive_response: {
        (void)kpl::peek_keepalive_channel(c.get());
        kpl::pdu_keepalive_t ka(&header, ext);
        (void)ka.decode(c.get());
        break;
    }
    case kpl::pdu_type::close: {
        if (ext) {
            kpl::pdu_close_ext_t close(&header, 0);
            (void)close.decode(c.get());
        } else {
            kpl::pdu_close_t close(&header);
            (void)close.decode(c.get());
        }
        break;
    }
    case kpl::pdu_type::data: {
        kpl::pdu_data_header_t dh(&header);
        if (dh.decode(c.get()) == 0) {
            kpl::seq_stat_t s;
            s.add(dh.sequence);
            (void)s.loss_percent();
            (void)dh.body_length();
        }
        break;
    }
    default: {
        const uint32_t n = kpl::msg_db_t::length(c.get());
        uint8_t buf[1024];
        // Looks at no more than the buffer holds: 3000 remaining bytes give 1024, and an empty
        // body skips the option test.
        const uint32_t take = n < sizeof buf ? n : sizeof buf;
        if (take > 0 && kpl::msg_db_t::peek(c.get(), buf, take, 0) == 0) {
            kpl::tp_pdu_base_t options;
            // Writing back reuses the buffer just parsed, with its full size as the limit rather
            // than the bytes taken.
            if (options.read_options(buf, take) == 0) (void)options.write_options(buf, sizeof buf);
        }
        break;
    }
    }
    return 0;
}
