// One data connection of the screen-share proxy: the socket sink for a peer
// of the data listener. Every body (opened first when sealed) starts with a
// type byte. Type 0 presents the bind token of the peer's welcome; the server
// pairs the connection with that command connection and answers 0 1, or 0 0
// when no pending command connection of the same peer host holds the token.
//
// Binding builds the receive graph: a QoS receiver (types 1, 5 and 7 pass
// it; what it sends goes out as type 8), a DS session (type 2 is its RTCP
// input; what it sends goes out as type 2) with its receive channel for SSRC
// 4660 (video packets of type 1, cursor packets of type 3; its refresh
// requests go out as type 4), and the picture path: channel -> converter ->
// deliver adaptor -> this connection's video input -> picture tee -> the
// host's video target and the extra targets. The first picture makes the
// server report 104.
//
// A bound connection whose peer shares its sound runs the audio path: type 5
// packets pass the QoS receiver and are played by the playback engine, or
// handed as PCM to the host's audio observers when the host takes the sound;
// the sound's sender reports (type 6) feed it, and it keeps the receive
// channel informed of the audio clock. Messages whose target does not exist
// yet (before the bind) are dropped.
//
// Threads: socket events and server calls on the server's worker thread
// (the QoS receiver, the session and the channel pointers are only changed
// and used there); sends from any thread (serialised by the send lock): the
// receive channel's refresh requests come from its task worker and video
// thread.
#pragma once

#include <memory>
#include <string>

#include "as/vantor/asproxy/proxy/asproxy_audio_path.h"
#include "as/vantor/asproxy/proxy/asproxy_connection.h"
#include "as/vantor/asproxy/proxy/command_protocol.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/ds_session.h"
#include "orrery/orrery/source/core/pins.h"
#include "tp/h/qos_receiver.h"

enum : uint8_t {
    asproxy_data_bind = 0,
    asproxy_data_video = 1,
    asproxy_data_rtcp = 2,
    asproxy_data_cursor = 3,
    asproxy_data_refresh = 4,
    asproxy_data_audio = 5,
    asproxy_data_audio_rtcp = 6,
    asproxy_data_qos_in = 7,
    asproxy_data_qos_out = 8,
};

// The longest bind token a peer may present.
inline constexpr size_t asproxy_max_bind_token = 256;
// The payload type of the screen stream's repair packets.
inline constexpr uint8_t asproxy_fec_payload_type = 110;
inline constexpr size_t asproxy_qos_header_size = 9;

class asproxy_data_adaptor final : public asproxy_connection {
public:
    explicit asproxy_data_adaptor(asproxy_server* server) : asproxy_connection(server) {}

    void on_connect_ex(int result, kpl::async_socket_it* socket, kpl::thread_wrapper_t*, kpl::socket_ctx_t*) override;
    int on_data_indicate(kpl::msg_db_t* chain, kpl::async_socket_it*, kpl::socket_ctx_t*) override;
    void on_close(int, kpl::async_socket_it*) override;

    // The answer to a bind request: type 0 and 1 (success) or 0 (failure).
    int answer_bind(bool success);
    // Builds what the connection's media needs: with the peer's sound, the
    // audio path (played locally, or on the dummy device for the host).
    void build_receive_graph(bool share_audio, bool play_locally);
    // The audio path of a peer that shares its sound: the playback engine
    // plays on the chosen output device, or (not `play_locally`) on the dummy
    // device whose PCM goes to the host's audio observers. Once only.
    void start_audio(bool play_locally);
    // The tee's targets (nothing while the connection has no tee).
    void connect_video_target(Orrery::IVideoInput* target);
    void disconnect_video_target(Orrery::IVideoInput* target);
    // Where decoded pictures enter (the deliver adaptor's target): not
    // counted; valid while the connection lives.
    Orrery::IVideoInput* video_input() { return &video_face_; }
    // The playback engine's output device, when the sound plays.
    void set_output_device(int32_t device);
    bool audio_running() const { return audio_ && audio_->running(); }
    // Stops the media of the connection; harmless when repeated.
    void tear_down();
    // Tears down, then closes the socket with reason 0.
    void close();

    // The receive channel (null before the bind), for tests.
    Orrery::IDSRecvChannel* receive_channel() { return channel_.get(); }
    bool bound() const { return bound_; }
    void set_bound() { bound_ = true; }
    bool share_audio() const { return share_audio_; }
    bool play_locally() const { return play_locally_; }
    // A refresh request of the receive channel: type 4, layer, frame number
    // and value big-endian, flag.
    int send_refresh_request(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag);

private:
    ~asproxy_data_adaptor() override = default;

    // The connection's video input: counts nothing, answers the video-input
    // and base ids; runs on the delivering thread.
    class video_face final : public Orrery::IVideoInput {
    public:
        explicit video_face(asproxy_data_adaptor& owner) : owner_(owner) {}
        Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override;
        uint32_t AddRef() override { return 1; }
        uint32_t Release() override { return 1; }
        Orrery::ErrorCode Receive(Orrery::IContainer* frame) override;

    private:
        asproxy_data_adaptor& owner_;
    };

    // The session's transport: RTCP goes out as type 2; RTP is not sent.
    class rtp_face final : public Orrery::IRtpTransport {
    public:
        explicit rtp_face(asproxy_data_adaptor& owner) : owner_(owner) {}
        int32_t SendRtp(const void*, uint32_t, uint32_t) override { return 0; }
        int32_t SendRtcp(const void* data, uint32_t length, uint32_t, int32_t, int32_t) override;

    private:
        asproxy_data_adaptor& owner_;
    };
    // The receive channel's observer: refresh requests go out as type 4.
    class observer_face final : public Orrery::IDSRecvChannelObserver_RealTime {
    public:
        explicit observer_face(asproxy_data_adaptor& owner) : owner_(owner) {}
        int32_t OnRefreshRequest(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) override;
        // Kept by the server for diagnostics.
        int32_t OnFrameRendered(uint64_t sender_ms) override;
        int32_t OnDecoderEvent(const char*, uint32_t) override { return 0; }
        int32_t Reserved() override { return 0; }

    private:
        asproxy_data_adaptor& owner_;
    };
    // The QoS receiver's sink: each PDU goes out as type 8.
    class qos_face final : public kpl::qos_receiver_sink_it {
    public:
        explicit qos_face(asproxy_data_adaptor& owner) : owner_(owner) {}
        int on_notify(uint8_t, const kpl::qos_command_block_t*) override { return 0; }
        int send(int kind, uint8_t media, kpl::msg_db_t* message) override;
        int spare() override { return 0; }

    private:
        asproxy_data_adaptor& owner_;
    };
    // The audio path's view of the receive channel.
    class clock_face final : public asproxy_audio_clock_sink {
    public:
        explicit clock_face(asproxy_data_adaptor& owner) : owner_(owner) {}
        void SetPacingMode(int mode) override;
        void SetTimeReference(uint64_t ntp) override;

    private:
        asproxy_data_adaptor& owner_;
    };

    void build_picture_path();
    // Type 1 and 5 bodies: the QoS header, then one RTP packet; `deliver`
    // gets the packet unless the QoS receiver holds it back, then every
    // packet it releases.
    template <class Deliver>
    void through_qos(const uint8_t* body, size_t length, Deliver deliver);

    video_face video_face_{*this};
    rtp_face rtp_face_{*this};
    observer_face observer_face_{*this};
    qos_face qos_face_{*this};
    clock_face clock_face_{*this};
    std::unique_ptr<kpl::qos_receiver_t> qos_;
    bool framework_ = false;
    Orrery::com_ptr<Orrery::IDSSession> session_;
    Orrery::com_ptr<Orrery::IDSRecvChannel> channel_;
    Orrery::com_ptr<Orrery::IKplUnknown> converter_;
    Orrery::com_ptr<Orrery::IVideoOutput> converter_output_;
    Orrery::com_ptr<Orrery::IKplUnknown> deliver_;
    Orrery::com_ptr<Orrery::IVideoOutput> deliver_output_;
    std::mutex video_lock_;  // guards the tee pointers against the delivering thread
    Orrery::com_ptr<Orrery::IVideoInput> tee_input_;
    Orrery::com_ptr<Orrery::IVideoTeeOutput> tee_output_;
    std::atomic<bool> first_picture_{false};

    std::unique_ptr<asproxy_audio_path> audio_;
    bool bound_ = false;
    bool share_audio_ = false;
    bool play_locally_ = true;
};
