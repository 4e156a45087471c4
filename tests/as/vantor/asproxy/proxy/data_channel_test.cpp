// The bound data connection's media routing with test sockets and the
// injected clock: video packets (type 1) pass the QoS receiver, whose reports
// leave as type 8, into the receive channel, whose refresh requests leave as
// type 4 (04, layer, frame number, value, flag); a type-1 body too short for
// its QoS header is dropped before the QoS receiver sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "as/vantor/asproxy/media/ds_frame_decoder.h"
#include "compat/clock/clock.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"
#include "tests/as/vantor/asproxy/proxy/proxy_test_support.h"

namespace {

using namespace proxy_test;
using bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// Refuses every frame; its reference state reads "last good 0x0102, flag 1".
class RefusingDecoder final : public Orrery::IDSFrameDecoder {
public:
    bool Init(int32_t, Orrery::IDSDecoderSink*) override { return true; }
    void Uninit() override {}
    bool Decode(const Orrery::ShareFrameRecord&, Orrery::IContainer**, bool*, uint32_t*, uint32_t*) override {
        return false;
    }
    bool CheckReference(const Orrery::ShareFrameRecord&) override { return false; }
    bool GetReferenceState(uint16_t* last_good) override {
        *last_good = 0x0102;
        return true;
    }
    bool GetDecodeState(uint8_t*, uint16_t*) override { return false; }
};
std::unique_ptr<Orrery::IDSFrameDecoder> MakeRefusing() { return std::make_unique<RefusingDecoder>(); }

bytes bind_body(const std::string& token) {
    bytes b = {0};
    b.insert(b.end(), token.begin(), token.end());
    return b;
}

// Type 1: the QoS header (stream class 2 in bits 2-4, sequence), then the packet.
bytes video_body(uint16_t qos_sequence, const bytes& rtp) {
    bytes b = {1, 2 << 2, 0, static_cast<uint8_t>(qos_sequence >> 8), static_cast<uint8_t>(qos_sequence), 0, 0, 0, 0, 0};
    b.insert(b.end(), rtp.begin(), rtp.end());
    return b;
}

class DataChannel : public ::testing::Test {
protected:
    void SetUp() override {
        Orrery::SetDSFrameDecoderFactory(&MakeRefusing);
        asproxy_server_options options;
        options.open_listeners = false;
        options.measure_machine = false;
        server_ = kpl::ref_auto_ptr<asproxy_server>(new asproxy_server(thread_.get(), options));
        init_.server_sink = &sink_;
        ASSERT_TRUE(server_->start("Room", &init_));
        thread_.run([] {});
        cmd_ = std::make_unique<peer>(thread_, server_.get(), true, "192.0.2.10", 50000);
        cmd_->send(negotiate_text());
        const std::string token = value_of(cmd_->last(), "bind token");
        data_ = std::make_unique<peer>(thread_, server_.get(), false, "192.0.2.10", 50001);
        data_->send(bind_body(token));
        ASSERT_EQ(data_->received(), std::vector<std::string>{"\x00\x01"s});
    }
    void TearDown() override {
        server_->stop();
        thread_.run([] {});
        Orrery::SetDSFrameDecoderFactory(nullptr);
    }
    std::vector<std::string> of_type(uint8_t type) {
        std::vector<std::string> out;
        for (const std::string& m : data_->received())
            if (!m.empty() && static_cast<uint8_t>(m[0]) == type) out.push_back(m);
        return out;
    }

    compat::manual_clock clock_{1'000'000};
    compat::scoped_clock_source clock_guard_{clock_};
    worker_thread thread_;
    recording_host_sink sink_;
    vn_server_init init_{};
    kpl::ref_auto_ptr<asproxy_server> server_;
    std::unique_ptr<peer> cmd_, data_;
};

TEST_F(DataChannel, VideoPassesTheQosReceiverAndRefusedFramesAskForARefresh) {
    media_test::packetizer pk;
    pk.frame_number = 0x1234;
    // Shorter than the type byte and the QoS header: dropped. Had the QoS
    // receiver counted it, the stream would have started here and the first
    // frame, 400 ms later, would draw a report.
    data_->send(bytes{1, 8, 0, 0, 1, 0, 0, 0, 0});
    clock_.advance_ms(400);
    uint16_t q = 10;
    for (const bytes& p : pk.frame(bytes{0x65, 1, 2, 3})) data_->send(video_body(q++, p));
    EXPECT_TRUE(of_type(8).empty());
    // The frame stage runs on the session's task worker: wait for its answer.
    for (int i = 0; i < 20000 && of_type(4).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(of_type(4), std::vector<std::string>{"\x04\x00\x12\x34\x01\x02\x01"s});

    // A report interval later the QoS receiver reports (type 8, a QoS PDU).
    clock_.advance_ms(300);
    for (const bytes& p : pk.frame(bytes{0x41, 4})) data_->send(video_body(q++, p));
    const std::vector<std::string> reports = of_type(8);
    ASSERT_FALSE(reports.empty());
    EXPECT_GT(reports[0].size(), 1u);
}

}  // namespace
