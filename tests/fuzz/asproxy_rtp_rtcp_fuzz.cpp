// libFuzzer target for the screen-share stream's packet parsers: any bytes
// as an RTP packet (the fixed-header readers, the check, then every accessor
// the receiver uses), as a compound RTCP buffer (walked and dispatched), as
// one RTCP packet and as an extension block (checked, then every element
// looked up). Reads stay inside the input
// (ASan watches the exact-size copy). Built and run by scripts/fuzz.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "as/vantor/asproxy/media/rtcp_packet.h"
#include "as/vantor/asproxy/media/rtp_ext.h"
#include "as/vantor/asproxy/media/rtp_packet.h"

namespace {

struct Sink final : Orrery::IRtcpProcessCallback {
    uint64_t seen = 0;
    void OnSenderReport(uint32_t s, const rtcp_sender_info* i, const rtcp_report_block* b, uint32_t n) override {
        seen += s + i->rtp_timestamp + n;
        for (uint32_t k = 0; k < n; ++k) seen += b[k].lost;
    }
    void OnReceiverReport(uint32_t s, const rtcp_report_block* b, uint32_t n) override {
        seen += s;
        for (uint32_t k = 0; k < n; ++k) seen += b[k].jitter;
    }
    void OnSourceDescription() override { std::abort(); }
    void OnBye(const uint32_t* s, uint32_t n, const char* reason) override {
        if (n == 0) std::abort();
        seen += s[n - 1] + (reason != nullptr ? reason[0] : 0);
    }
    void OnApp(uint32_t, uint32_t, uint32_t, const uint8_t* d, uint32_t n) override { seen += n ? d[n - 1] : 0; }
    void OnFir(uint32_t s) override { seen += s; }
    void OnNack(uint32_t, uint32_t, const rtcp_nack_item* items, uint32_t n) override { seen += items[n - 1].blp; }
    void OnPli(uint32_t s, uint32_t m) override { seen += s ^ m; }
    void OnSli(uint32_t, uint32_t, const rtcp_sli_item* items, uint32_t n) override { seen += items[n - 1].word; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x10000) return 0;
    const std::vector<uint8_t> copy(data, data + size);
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    const uint32_t length = static_cast<uint32_t>(size);
    Sink sink;
    rtcp_for_each_packet(
        p, length, [](const uint8_t* piece, uint32_t n, void* c) { rtcp_dispatch_packet(piece, n, static_cast<Sink*>(c)); },
        &sink);
    // The whole input as one packet through the parser other receivers call.
    ParseRtcpPacket(p, length, &sink);
    if (length >= rtp_fixed_header_size)
        sink.seen += rtp_payload_type(p) + rtp_sequence_number(p) + rtp_timestamp(p);
    if (rtp_packet_check(p, length)) {
        const uint32_t payload = rtp_get_payload_size(p, length);
        if (payload > 0) sink.seen += rtp_get_payload(p)[payload - 1];
        uint32_t csrcs[15];
        sink.seen += rtp_get_csrcs(p, csrcs);
        uint32_t block_size = 0;
        const uint8_t* block = rtp_get_extension_block(p, &block_size);
        if (rtp_ext_check(block, block_size)) {
            for (uint8_t id = 0; id < 16; ++id) {
                uint32_t element_size = 0;
                const uint8_t* e = rtp_ext_find(block, id, &element_size);
                if (e != nullptr) sink.seen += e[element_size - 1];
            }
            const uint8_t* info = rtp_ext_find_frame_info_for(block, rtp_get_payload_type(p));
            if (info != nullptr) sink.seen += rtp_ext_get_frame_number(info);
            uint32_t element_size = 0;
            const uint8_t* list = rtp_ext_find(block, rtp_ext_id::nibble_list, &element_size);
            uint8_t values[16];
            if (rtp_ext_check_nibble_list(list, element_size)) sink.seen += rtp_ext_parse_nibble_list(list, values);
        }
        rtp_packet_view view{};
        rtp_view_init(&view, p, length, true);
        sink.seen += rtp_view_get_payload_size(&view);
        rtp_view_free(&view);
    }
    return sink.seen == 0xFFFFFFFFFFFFFFFFull ? 1 : 0;
}
