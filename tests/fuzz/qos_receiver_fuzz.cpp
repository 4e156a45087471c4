// Hostile packet sequences into a QoS receiver on a manual clock: media
// packets with their data header and extension area, QoS PDUs from the
// sender, clock steps and loss-control timer runs; also loss-report blocks
// into a link history. Records: a kind byte, then
//   1, 5  media packet: 9-byte data header, u16 n, n payload bytes
//   7     QoS PDU: u16 n, n bytes
//   0     clock step: u16 ms (times 8)
//   9     one timer run of every loss control
//   3     loss-report block: u16 n, n bytes
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/link_history.h"
#include "tp/h/qos_receiver.h"

namespace {

class null_sink_t final : public kpl::qos_receiver_sink_it {
public:
    int on_notify(uint8_t, const kpl::qos_command_block_t*) override { return 0; }
    int send(int, uint8_t, kpl::msg_db_t* message) override {
        kpl::msg_db_t::release(message);
        return 0;
    }
    int spare() override { return 0; }
};

kpl::msg_db_t* chain_of(const uint8_t* p, uint32_t n) {
    kpl::msg_db_t* c = kpl::msg_db_t::new_instance(n + 1, nullptr, 0, 0);
    if (c && n) (void)kpl::msg_db_t::write(c, p, n, nullptr);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    compat::manual_clock clock{1'000'000};
    compat::scoped_clock_source source{clock};
    null_sink_t sink;
    kpl::qos_receiver_t rx(&sink);
    const uint8_t on = 1;
    rx.set_option(10, &on);
    kpl::link_history_t history;
    size_t at = 0;
    auto u16 = [&](uint16_t& v) {
        if (at + 2 > size) return false;
        v = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
        at += 2;
        return true;
    };
    while (at < size) {
        const uint8_t kind = data[at++];
        uint16_t n = 0;
        if (kind == 1 || kind == 5) {
            if (at + 9 > size) break;
            kpl::msg_db_holder_t h(chain_of(data + at, 9));
            at += 9;
            kpl::qos_data_header_t header;
            kpl::byte_reader_t r(h.get());
            if (header.read(r) != 0 || !u16(n) || at + n > size) break;
            kpl::msg_db_holder_t payload(chain_of(data + at, n));
            at += n;
            uint8_t drop = 0;
            uint16_t count = 0;
            kpl::msg_db_t* const* list = nullptr;
            rx.on_media_packet(compat::tick_count(), header, n ? payload.get() : nullptr, drop, count, list, n);
            for (uint16_t i = 0; i < count; ++i) (void)kpl::msg_db_t::length(list[i]);
        } else if (kind == 7 || kind == 3) {
            if (!u16(n) || at + n > size) break;
            kpl::msg_db_holder_t c(chain_of(data + at, n));
            at += n;
            if (kind == 7)
                rx.on_qos_pdu(compat::tick_count(), c.get(), n % 3 == 0 ? 0 : -1);
            else
                (void)history.decode(c.get());
        } else if (kind == 0) {
            if (!u16(n)) break;
            clock.advance_ms(uint64_t{n} * 8);
        } else if (kind == 9) {
            for (uint32_t m = 0; m < 8; ++m)
                if (auto* lc = rx.loss_control(m)) lc->timer_work();
        }
    }
    return 0;
}
