// Hostile bytes into a packet server socket over an in-memory transport:
// framing of both header forms (split reads, checksum prefix, camouflage),
// the connect handshake of every version with its options and key
// agreement, keep-alives, data with extension blocks and tag trailers, and
// closes. The first byte chooses the transport and how the rest is cut
// into reads; each following read is a 1-byte length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/temp_files.h"
#include "tests/tp/packet/pkg_link_support.h"
#include "tp/h/pkg_channel_slots.h"
#include "tp/h/pkg_server_socket.h"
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
    const char* scheme = (selector & 1) ? "TCP_PKG" : "UDP_PKG";
    if (selector & 2) scheme = (selector & 1) ? "TCP_FHTTP" : "UDP_RLB";
    packet_test::fake_link_t link(std::string(scheme) + "://127.0.0.1:4000", std::string(scheme) + "://127.0.0.1:5000");
    auto owner = kpl::make_ref<packet_test::owner_sink_t>();
    owner->auth_input = (selector & 4) ? "input" : "";
    auto svr = kpl::make_ref<kpl::pkg_svr_t>((selector & 2) && !(selector & 1) ? kpl::pkg_mode::rlb : 0,
                                             clock.thread(), &slots);
    svr->set_sink(owner.get());
    svr->set_opt(0, link.server.get());
    link.server->set_sink(svr.get());
    svr->on_connect_ex(0, link.server.get(), nullptr, nullptr);
    size_t at = 0;
    while (at < size) {
        size_t n = data[at++];
        if (n == 0) n = size - at;
        n = std::min(n, size - at);
        link.server->deliver(std::string(reinterpret_cast<const char*>(data + at), n));
        at += n;
        if (selector & 8) clock.advance(10);
    }
    svr->close(0);
    if (auto* s = owner->connected.get(); s && s != svr.get()) s->close(0);
    owner->connected.reset();
    kpl::svr_container_destroy_for_thread();
    return 0;
}
