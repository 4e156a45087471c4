// libFuzzer target for the screen-share proxy's data connection as the
// server runs it: a command connection negotiates (with or without sound),
// the data connection binds, and then every message of the input reaches the
// bound connection's sink on the server's worker thread — video packets
// through the QoS receiver into the receive channel (FEC router, frame
// assembly, a decoder that hands out pictures, pacing, the picture path),
// RTCP into the session, cursor packets into the cursor thread, sound and
// its reports into the audio path on the engine's dummy device, QoS PDUs,
// and the types that only go the other way. The server is stopped at the end
// of each input, which tears the graph down while its threads may still be
// working.
//
// Input: byte 0 chooses the set-up (bit 0: the peer shares its sound;
// bit 1: the decoder asks for key frames instead of decoding); then messages,
// each a 2-byte big-endian length and that many bytes (type byte first).
// Built and run by scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "as/vantor/contract/vn_server_init.h"
#include "as/vantor/server/vn_receiver_services.h"
#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "as/vantor/asproxy/proxy/asproxy_server.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/as/vantor/asproxy/proxy/proxy_socket_support.h"

namespace {

bool g_refuse = false;

// Turns every whole frame into a picture container, or asks for a key frame.
class PictureDecoder final : public Orrery::IDSFrameDecoder {
public:
    bool Init(int32_t, Orrery::IDSDecoderSink*) override { return true; }
    void Uninit() override {}
    bool Decode(const Orrery::ShareFrameRecord& f, Orrery::IContainer** out, bool* key_needed, uint32_t*,
                uint32_t*) override {
        *key_needed = g_refuse;
        if (g_refuse || f.data == nullptr) return false;
        Orrery::com_ptr<Orrery::CContainer> c(new Orrery::CContainer);
        c->SetInt32(Orrery::key::as_sequence, f.frame_number);
        *out = c.detach();
        return true;
    }
    bool CheckReference(const Orrery::ShareFrameRecord& f) override { return f.data != nullptr; }
    bool GetReferenceState(uint16_t* last_good) override {
        *last_good = 0;
        return g_refuse;
    }
    bool GetDecodeState(uint8_t* layer, uint16_t* frame) override {
        *layer = 0;
        *frame = 0;
        return g_refuse;
    }
};
std::unique_ptr<Orrery::IDSFrameDecoder> MakeDecoder() { return std::make_unique<PictureDecoder>(); }

class QuietSink final : public vn_server_sink {
public:
    int32_t on_event(uint32_t, uint32_t, uint8_t*, uint32_t) override { return 0; }
};

std::string Negotiate(bool share_audio) {
    std::string text = "<protocol name=\"asp\" ver=\"1\" cmd=\"negotiate\"><ele name=\"share audio\" value=\"";
    text += share_audio ? "1" : "0";
    text += "\"/><ele name=\"audio codec\" value=\"opus;silk;\"/><ele name=\"ext ver\" value=\"1\"/></protocol>";
    return text + '\0';
}

// The bind token of the welcome the command socket received.
std::string BindToken(proxy_test::fake_socket& socket) {
    static const std::string marker = "name=\"bind token\" value=\"";
    for (const std::vector<uint8_t>& m : socket.sent()) {
        const std::string body(m.begin(), m.end());
        const size_t at = body.find(marker);
        if (at == std::string::npos) continue;
        const size_t from = at + marker.size();
        return body.substr(from, body.find('"', from) - from);
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    static proxy_test::worker_thread* thread = new proxy_test::worker_thread();
    static const bool installed = (Orrery::SetDSFrameDecoderFactory(&MakeDecoder), true);
    (void)installed;
    const bool share_audio = (data[0] & 1) != 0;
    g_refuse = (data[0] & 2) != 0;

    QuietSink sink;
    vn_server_init init{};
    init.flags = asproxy_mode_sound_to_host;  // the sound plays on the dummy device
    init.server_sink = &sink;
    asproxy_server_options options;
    options.open_listeners = false;
    options.measure_machine = false;
    kpl::ref_auto_ptr<asproxy_server> server(new asproxy_server(thread->get(), options));
    if (!server->start("Fuzz", &init)) return 0;
    thread->run([] {});

    kpl::ref_auto_ptr<proxy_test::fake_socket> command(new proxy_test::fake_socket("192.0.2.10", 50000));
    kpl::ref_auto_ptr<proxy_test::fake_socket> media(new proxy_test::fake_socket("192.0.2.10", 50001));
    thread->run([&] { server->accept(true, command.get()); });
    const std::string negotiate = Negotiate(share_audio);
    proxy_test::deliver(*thread, *command, std::vector<uint8_t>(negotiate.begin(), negotiate.end()));
    const std::string token = BindToken(*command);
    thread->run([&] { server->accept(false, media.get()); });
    std::vector<uint8_t> bind = {0};
    bind.insert(bind.end(), token.begin(), token.end());
    proxy_test::deliver(*thread, *media, bind);

    size_t at = 1;
    while (at + 2 <= size) {
        const size_t n = std::min<size_t>(size - at - 2, size_t{data[at]} << 8 | data[at + 1]);
        at += 2;
        proxy_test::deliver(*thread, *media, std::vector<uint8_t>(data + at, data + at + n));
        at += n;
    }
    server->stop();
    thread->run([] {});
    return 0;
}
