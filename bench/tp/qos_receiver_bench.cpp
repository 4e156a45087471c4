// The QoS receiver's cost per media packet at reorder depths 0 to 1024
// (blocks of that many packets arrive back to front), beside the floor every
// receiver pays: reading the 9-byte data header and duplicating the packet's
// chain. Loss-controlled video packets of 1200 bytes on a manual clock, 2 ms
// apart; the loss control's timer runs every 50 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/platform/util/h/msg_db.h"
#include "compat/clock/clock.h"
#include "tp/h/byte_cursor.h"
#include "tp/h/qos_ext_area.h"
#include "tp/h/qos_receiver.h"

namespace {

class null_sink_t final : public kpl::qos_receiver_sink_it {
public:
    int on_notify(uint8_t, const kpl::qos_command_block_t*) override { return 0; }
    int send(int, uint8_t, kpl::msg_db_t* m) override {
        kpl::msg_db_t::release(m);
        return 0;
    }
    int spare() override { return 0; }
};

constexpr uint32_t k_packets = 8192;

std::vector<uint16_t> order(uint32_t depth) {
    std::vector<uint16_t> seqs(k_packets);
    for (uint32_t i = 0; i < k_packets; ++i) seqs[i] = static_cast<uint16_t>(i);
    if (depth > 1)
        for (uint32_t b = 0; b + depth <= k_packets; b += depth) std::reverse(seqs.begin() + b, seqs.begin() + b + depth);
    return seqs;
}

kpl::msg_db_t* packet() {
    std::vector<uint8_t> b(1200, 0x5A);
    b[0] = 5;
    b[1] = 1;
    b[6] = 21;
    b[20] = 0;
    kpl::msg_db_t* c = kpl::msg_db_t::new_instance(static_cast<uint32_t>(b.size()), nullptr, 0, 0);
    (void)kpl::msg_db_t::write(c, b.data(), static_cast<uint32_t>(b.size()), nullptr);
    return c;
}

void BM_QosReceiver(benchmark::State& state) {
    const auto seqs = order(static_cast<uint32_t>(state.range(0)));
    kpl::msg_db_holder_t p(packet());
    compat::manual_clock clock{1'000'000};
    compat::scoped_clock_source src{clock};
    for (auto _ : state) {
        null_sink_t sink;
        kpl::qos_receiver_t rx(&sink);
        uint32_t n = 0;
        for (uint16_t s : seqs) {
            kpl::qos_data_header_t h;
            h.byte0 = 3 << 2;
            h.seq = s;
            h.flags = kpl::qos_flag::loss_controlled;
            h.time_stamp = compat::tick_count();
            uint8_t drop = 0;
            uint16_t count = 0;
            kpl::msg_db_t* const* list = nullptr;
            rx.on_media_packet(compat::tick_count(), h, p.get(), drop, count, list, 0);
            benchmark::DoNotOptimize(count);
            if (++n % 25 == 0) {
                clock.advance_ms(50);
                if (auto* lc = rx.loss_control(3)) lc->timer_work();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * k_packets);
}
BENCHMARK(BM_QosReceiver)->Arg(0)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

// The floor: parse the data header and keep a duplicate of the packet.
void BM_HeaderAndDuplicate(benchmark::State& state) {
    kpl::msg_db_holder_t p(packet());
    std::vector<uint8_t> header = {3 << 2, 0, 0, 1, 0, 0, 0, 9, 2};
    for (auto _ : state) {
        for (uint32_t i = 0; i < k_packets; ++i) {
            kpl::msg_db_holder_t h(kpl::msg_db_t::new_instance(9, header.data(), 9, 1));
            kpl::byte_reader_t r(h.get());
            kpl::qos_data_header_t d;
            benchmark::DoNotOptimize(d.read(r));
            kpl::msg_db_holder_t copy(kpl::msg_db_t::duplicate(p.get()));
            benchmark::DoNotOptimize(copy.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * k_packets);
}
BENCHMARK(BM_HeaderAndDuplicate);

}  // namespace

BENCHMARK_MAIN();
