// Hostile packets into a reliable server end: acknowledgement blocks of any
// shape (odd counts, ranges longer than the send buffer, wrapping ranges)
// against a send buffer holding packets, DATA numbers anywhere around the
// receive window, duplicates and gaps, in datagram and stream mode. The
// first byte chooses the mode, the send limit and how many packets are in
// flight; each packet is a 1-byte length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/temp_files.h"
#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/rlb_socket.h"

namespace {
packet_test::test_clock_t& clock_once() {
    // Monitor lines (acknowledgement ranges longer than the send buffer) go
    // to a file in a temporary data folder.
    static test_support::temp_dir home;
    static const bool folder_set = ::setenv("XDG_DATA_HOME", home.path().c_str(), 1) == 0;
    (void)folder_set;
    static packet_test::test_clock_t* c = new packet_test::test_clock_t();
    return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    packet_test::test_clock_t& clock = clock_once();
    static kpl::channel_slots_t slots(1);
    const uint8_t selector = data[0];
    ++data;
    --size;
    const bool udp = (selector & 1) != 0;
    packet_test::fake_link_t link(udp ? "UDP_RLB://127.0.0.1:1" : "TCP_RLB://127.0.0.1:1",
                                  udp ? "UDP_RLB://127.0.0.1:2" : "TCP_RLB://127.0.0.1:2");
    link.server->peer_->m_version = (selector & 2) ? 3 : 2;
    link.server->peer_->m_rlb_snd_size = 16;
    link.server->peer_->m_rlb_rcv_size = 16;
    auto owner = kpl::make_ref<packet_test::owner_sink_t>();
    const int32_t limit = (selector & 4) ? 3 : -1;
    auto end = kpl::make_ref<kpl::rlb_svr_t>(0, kpl::uuid_t{1, 2}, owner.get(), limit, &slots, clock.thread());
    if (selector & 8) end->set_ext(true);
    end->on_connect_ex(0, link.server.get(), nullptr, nullptr);
    for (int i = 0; i < (selector >> 4); ++i) packet_test::send_text(end.get(), "in flight");
    size_t at = 0;
    while (at < size) {
        const size_t want = data[at++];
        const size_t n = std::min<size_t>(want, size - at);
        end->on_data_indicate(packet_test::chain_of_text(std::string(reinterpret_cast<const char*>(data + at), n)),
                              link.server.get(), nullptr);
        at += n;
        clock.advance(10);
    }
    end->close(0);
    owner->connected.reset();
    kpl::svr_container_destroy_for_thread();
    return 0;
}
