// One data connection of the screen-share proxy: the socket sink for a peer
// of the data listener. Every body (opened first when sealed) starts with a
// type byte. Type 0 presents the bind token of the peer's welcome; the server
// pairs the connection with that command connection and answers 0 1, or 0 0
// when no pending command connection of the same peer host holds the token.
//
// A bound connection has a picture tee: what reaches its video input goes
// to the host's video target and the extra targets; the first picture makes
// the server report 104.
//
// A bound connection whose peer shares its sound runs the audio path: the
// playback engine plays it, or hands the PCM to the host's audio observers
// when the host takes the sound; the sound's sender reports (type 6) feed
// it. The other media types (video, RTCP, cursor, sound packets, QoS PDUs)
// need the receive graph and the QoS receiver; until the connection has them
// they are dropped, as the protocol drops messages whose target does not
// exist yet.
//
// Threads: socket events and server calls on the server's worker thread;
// sends from any thread (serialised by the send lock).
#pragma once

#include <memory>
#include <string>

#include "as/vantor/asproxy/proxy/asproxy_audio_path.h"
#include "as/vantor/asproxy/proxy/asproxy_connection.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/pins.h"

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

    video_face video_face_{*this};
    std::mutex video_lock_;  // guards the tee pointers against the delivering thread
    Orrery::com_ptr<Orrery::IVideoInput> tee_input_;
    Orrery::com_ptr<Orrery::IVideoTeeOutput> tee_output_;
    std::atomic<bool> first_picture_{false};

    std::unique_ptr<asproxy_audio_path> audio_;
    bool bound_ = false;
    bool share_audio_ = false;
    bool play_locally_ = true;
};
