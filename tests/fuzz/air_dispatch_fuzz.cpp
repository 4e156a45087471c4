// libFuzzer target for the request handler: the input is framed and every
// request is dispatched, one after the other, to a fresh handler over a
// pipeline that swallows everything. Every request must be answered with a
// status line. The first byte picks the connection's
// standing: bit 0 sets a password (the open and the guarded paths), bit 1
// treats the connection as paired (so the state-changing handlers run;
// unpaired they must refuse), bit 2 has another connection own the session,
// bit 3 hands each body over apart from its request.
// Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <string>

#include "as/vantor/server/negotiation/air_negotiation.h"
#include "as/vantor/server/negotiation/receiver_identity.h"
#include "as/vantor/server/transport/air_request_framer.h"

namespace {

class null_pipeline : public liveplay_it {
public:
    int32_t open(const liveplay_open_params&) override { return 0; }
    int32_t push(const liveplay_packet& p) override {
        // Touch every byte handed over, so a bad pointer or length shows.
        volatile uint8_t sum = 0;
        for (int32_t i = 0; i < p.payload_length; ++i) sum = uint8_t(sum + p.payload[i]);
        return 0;
    }
    int32_t control(int32_t, int64_t) override { return 0; }
    int32_t get_property(int32_t, double* out) override {
        if (out) *out = 10.0;
        return 0;
    }
    int32_t set_option(int32_t, const void*) override { return 0; }
    int32_t close() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool identity = [] {
        receiver_key key;
        make_receiver_key(key.seed, key.public_key, true);
        set_receiver_identity(key);
        return true;
    }();
    (void)identity;
    if (size == 0) return 0;
    null_pipeline pipeline;
    air_session_params params;
    params.txt = {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"features", "0x5A7FFFF7,0xC"}, {"srvname", "fuzz"}};
    params.txt_airplay = "\x05vv=2a";
    air_negotiation handler;
    air_attach(handler, &params, &pipeline, nullptr);
    handler.set_ports({7201, 7202, 7200, 7204, 7203});
    if (data[0] & 1) handler.set_password("1234");
    const bool paired = (data[0] & 2) != 0, elsewhere = (data[0] & 4) != 0;
    handler.set_paired_for_testing(paired);
    handler.set_session_elsewhere(elsewhere);
    air_request_framer framer;
    framer.feed(data + 1, size - 1);
    air_request request;
    air_reply_buffer buffer;
    const bool body_apart = (data[0] & 8) != 0;
    while (framer.next(request)) {
        // Bit 3 hands the body over apart from the request, in a buffer of
        // its own (the handler reads that one).
        int32_t result;
        if (body_apart) {
            const std::string body = std::move(request.body);
            request.body.clear();
            buffer.length = air_reply_capacity;
            result = handler.dispatch(request, reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()),
                                      buffer.bytes, &buffer.length);
        } else {
            result = air_dispatch(handler, request, buffer);
        }
        if (buffer.length > air_reply_capacity) __builtin_trap();
        const std::string reply(buffer.bytes, buffer.length);
        // Every request is answered with a status line; only responses on
        // the reverse channel and a switch to the raw stream go without.
        const std::string& line = request.request_line;
        const bool response = line.compare(0, 5, "HTTP/") == 0;
        if (response && !reply.empty()) __builtin_trap();
        if (!response && result != air_raw_stream &&
            reply.compare(0, 9, "RTSP/1.0 ") != 0 && reply.compare(0, 9, "HTTP/1.1 ") != 0)
            __builtin_trap();
        // A header block ends once, at the end of the reply's header block.
        if (!reply.empty() && reply.find("\r\n\r\n") == std::string::npos) __builtin_trap();
        // An unpaired connection changes nothing; a paired one may start a
        // session of its own while another owns the current one, but never
        // controls that one.
        const bool controls = result == air_torn_down || result == air_playback_stopped || result == air_metadata ||
                              result == air_cover_art || result == air_photo_shown;
        const bool starts = result == air_setup_done || result == air_raw_stream || result == air_play_started;
        if ((!paired && (controls || starts)) || (elsewhere && controls)) __builtin_trap();
    }
    return 0;
}
