// The per-connection session behind a control connection's request handler:
// the receiver's identity as the peer sees it, the pairing exchanges (plain
// pair-setup, PIN pairing over SRP-6a, pair-verify over X25519/Ed25519), the
// FairPlay set-up and key unwrapping, the stream descriptions of SETUP and
// ANNOUNCE, the stream key derivation and the reply property lists.
//
// Thread: created, driven and destroyed on the control server's thread; the
// media intake reads keys set here from the media thread only after SETUP.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "as/vantor/server/crypto/srp.h"
#include "as/vantor/server/fairplay/fp_component.h"
#include "as/vantor/server/intake/air_audio_intake.h"
#include "as/vantor/server/intake/air_mirror_intake.h"
#include "as/vantor/contract/liveplay.h"

class aes_schedule;
class aes_cbc;

using air_txt_map = std::map<std::string, std::string>;

// What GET /info reports of the receiver's DNS-SD registration.
struct air_session_params {
    air_txt_map txt;
    std::string txt_airplay;  // encoded TXT records
    std::string txt_raop;
};

// Codec index of the audio stream.
enum air_codec : uint8_t {
    air_codec_pcm = 0,
    air_codec_alac = 1,
    air_codec_aac = 2,
    air_codec_aac_eld = 3,
    air_codec_unknown = 255,
    air_codec_none = 100
};

// Stream types of SETUP and TEARDOWN.
constexpr int64_t air_stream_audio = 96;
constexpr int64_t air_stream_mirror = 110;

// Five media ports, in the order control, timing, audio data, event, mirroring data.
struct air_media_ports {
    uint32_t control = 0, timing = 0, audio_data = 0, event = 0, mirror_data = 0;
};

// What a SETUP property list describes. read_setup fills it without touching
// the session; apply_setup then stores it.
struct air_setup_request {
    bool is_audio = false;
    bool has_timing_port = false;
    int64_t timing_port = 0;
    bool has_streams = false;  // "streams" present: the first stream below
    int64_t type = 0;
    bool has_ct = false, has_spf = false, has_id = false;
    int64_t ct = 0, spf = 0;
    uint64_t id = 0;
    bool has_ekey = false, has_eiv = false;
    std::string ekey, eiv;
    bool has_model = false, has_os_build = false;
    std::string model, os_build;
};

class air_negotiation_session {
public:
    // A new session: buffers zeroed, codec not configured, flags cleared, a
    // new audio clock and mirroring key schedule, the FairPlay context made.
    // 0, or -1 with nothing kept (`*out` left empty).
    static int32_t create(std::unique_ptr<air_negotiation_session>* out,
                          const fp_component& fp = fp_default_component());
    // create, then a copy of the TXT key map and of both encoded TXT records
    // for GET /info. -1 when create fails or a record's length is given
    // without its bytes.
    static int32_t create_with_txt(std::unique_ptr<air_negotiation_session>* out, const air_txt_map& txt_map,
                                   const uint8_t* txt_airplay, size_t airplay_len, const uint8_t* txt_raop,
                                   size_t raop_len, const fp_component& fp = fp_default_component());
    ~air_negotiation_session();
    air_negotiation_session(const air_negotiation_session&) = delete;
    air_negotiation_session& operator=(const air_negotiation_session&) = delete;

    // ---- pairing ----
    // The receiver's 32-byte public key into `reply`, whose capacity
    // `*len_io` holds on entry (32 on return). 0; -1 unless the body is 32
    // bytes and the reply holds 32.
    int32_t pair_setup_key(size_t body_len, uint8_t* reply, size_t* len_io) const;
    // One step of PIN pairing with `password` as the PIN: the binary
    // property-list answer in `*reply_out` and its length in
    // `*reply_len_out` (0: no answer).
    void pair_setup_pin(const std::string& body, const std::string& password, std::string* reply_out,
                        size_t* reply_len_out);
    // 68-byte request into the 96-byte answer at `reply`, whose capacity
    // `*len_io` holds on entry (96 on return). 0 or -1.
    int32_t pair_verify_1(const std::string& body, uint8_t* reply, size_t* len_io);
    // 68-byte request carrying the peer's encrypted signature: 0 when it
    // verifies under the key the peer named in step 1, else -1.
    int32_t pair_verify_2(const std::string& body);
    bool pair_verified() const { return pair_verified_; }
    bool pin_authenticated() const;
    // PIN proofs that did not hold on this session.
    uint32_t failed_pin_proofs() const { return failed_pin_proofs_; }

    // ---- FairPlay ----
    // One fp-setup step over RTSP or HTTP; the answer, empty on failure. Step 2
    // needs step 1 over the same protocol. `*finished` is set after step 2.
    std::string fp_setup(bool http, const std::string& body, bool* finished);
    bool fp_finished(bool http) const { return http ? step2_http_ : step2_rtsp_; }

    // ---- stream set-up ----
    // Reads and checks a SETUP property list: every key it knows must hold its
    // kind of value and every stream a known type (96 audio, 110 mirroring);
    // false otherwise. The session is left as it was.
    bool read_setup(const std::string& body, air_setup_request& out) const;
    // Stores what read_setup found.
    void apply_setup(const air_setup_request& s);
    // read_setup then apply_setup in one: the peer's timing port (unchanged
    // when the list names none) and whether it describes an audio stream.
    // False, with nothing stored, when the list does not read.
    bool parse_setup(const std::string& body, int32_t* timing_port_out, bool* is_audio_out);
    // A wrapped key (SETUP ekey or ANNOUNCE fpaeskey) is held.
    bool has_wrapped_key() const { return have_wrapped_audio_; }
    bool parse_legacy_stream(const std::string& body);
    bool parse_teardown(const std::string& body);
    int32_t teardown_type() const { return teardown_type_; }
    // ANNOUNCE's Base64 key (72 bytes decoded) and IV (16).
    bool set_audio_key(const std::string& key_b64, const std::string& iv_b64);
    bool unwrap_setup_key();
    bool unwrap_audio_key();
    bool unwrap_mirror_key();
    // Target "air_screen" unwraps the wrapped mirroring key into the
    // mirroring key; any other target the wrapped audio key into the audio key.
    bool unwrap_key(const char* target);
    bool key_unwrapped() const { return key_unwrapped_; }
    bool prepare_audio_cipher();
    bool prepare_mirror_cipher();
    void set_legacy_rtsp() { legacy_rtsp_ = true; }
    bool legacy_rtsp() const { return legacy_rtsp_; }
    uint8_t codec() const { return codec_; }
    void set_codec(uint8_t c) { codec_ = c; }
    uint64_t mirror_connection_id() const { return mirror_connection_id_; }
    uint32_t audio_sample_rate() const { return audio_intake_.clock().rate(); }
    void set_audio_sample_rate(uint32_t rate) { audio_intake_.clock().set_rate(rate); }
    // Forgets the audio clock's sync points (SETUP, ANNOUNCE).
    void reset_audio_clock() { audio_intake_.clock().reset(); }

    // ---- media intake (media thread, after SETUP) ----
    // Mirroring stream bytes: 0 while mirroring is not ready, else as
    // air_mirror_intake::on_data.
    int on_mirror_data(const uint8_t* data, size_t length);
    // One RTP datagram of the audio data or control port.
    int on_audio_packet(const uint8_t* packet, size_t length);

    std::string build_info() const;
    // A TXT item of the receiver's registration ("" when absent).
    std::string txt_value(const std::string& key) const {
        const auto it = txt_map_.find(key);
        return it == txt_map_.end() ? std::string() : it->second;
    }
    std::string build_audio_setup_reply(bool first, const air_media_ports& ports) const;
    std::string build_mirror_setup_reply(bool first, const air_media_ports& ports) const;

    void set_display_sizes(int32_t handheld_w, int32_t handheld_h, int32_t other_w, int32_t other_h);
    // Opens the pipeline for audio as SETUP describes it: two channels at
    // 44100 Hz into `audio_sink`, ALAC in its usual configuration when the
    // codec index is ALAC. 0, or -1 without a pipeline or when it refuses.
    int32_t open_audio(liveplay_data_it* audio_sink);
    // Opens the pipeline for audio with `params` (ANNOUNCE's). 0 or -1.
    int32_t open_audio(const liveplay_open_params& params);
    void set_pipeline(liveplay_it* p) { pipeline_ = p; }
    liveplay_it* pipeline() const { return pipeline_; }

    // For the media intake and tests.
    const std::vector<uint8_t>& audio_key() const { return audio_key_; }
    const std::vector<uint8_t>& mirror_key() const { return mirror_key_; }
    const uint8_t* mirror_iv() const { return stream_iv_; }
    const uint8_t* audio_iv() const { return audio_iv_; }
    const uint8_t* shared_secret() const { return shared_secret_; }
    fp_context* fp_ctx() const { return fp_ctx_.get(); }
    const fp_component& fp() const { return *fp_; }
    // The mirroring stream's AES-128 key schedule (counter mode, with the IV of mirror_iv).
    const aes_schedule* mirror_cipher() const { return mirror_cipher_.get(); }
    aes_cbc* audio_cipher() const { return audio_cipher_.get(); }
    bool audio_ready() const { return audio_ready_; }
    bool mirror_ready() const { return mirror_ready_; }
    // Forgets the keys and the FairPlay set-up (a new mirroring session): 0,
    // or -1 when no new FairPlay context could be made.
    int32_t reset_mirror();

private:
    air_negotiation_session(const fp_component& fp);
    // The PIN pairing step's answer, empty when there is none.
    std::string pin_pairing_step(const std::string& body, const std::string& pin);
    // Pair-verify step 1 on a 68-byte body: the 96-byte answer.
    bool verify_step_1(const std::string& body, uint8_t reply[96]);
    void classify_peer();
    bool derive_base_key(std::vector<uint8_t>& out) const;

    const fp_component* fp_;
    fp_context_ptr fp_ctx_;
    // The receiver's TXT key map and encoded records (GET /info).
    air_txt_map txt_map_;
    std::string txt_airplay_, txt_raop_;

    uint8_t wrapped_mirror_key_[72] = {};
    uint8_t stream_iv_[16] = {};
    uint8_t wrapped_audio_key_[72] = {};
    uint8_t audio_iv_[16] = {};
    bool have_wrapped_mirror_ = false, have_wrapped_audio_ = false;
    std::vector<uint8_t> mirror_key_, audio_key_;
    std::unique_ptr<aes_schedule> mirror_cipher_;
    std::unique_ptr<aes_cbc> audio_cipher_;
    bool audio_ready_ = false, mirror_ready_ = false;

    uint8_t codec_ = air_codec_none;
    air_mirror_intake mirror_intake_;
    air_audio_intake audio_intake_;
    bool step1_rtsp_ = false, step1_http_ = false, step2_rtsp_ = false, step2_http_ = false;
    bool legacy_rtsp_ = false, key_unwrapped_ = false, derive_shared_ = false, no_derivation_ = false;
    uint64_t mirror_connection_id_ = 0, audio_connection_id_ = 0;
    int64_t last_audio_type_ = 0, last_mirror_type_ = 0;
    int32_t teardown_type_ = 0;
    std::string peer_model_, peer_os_build_;

    srp_server srp_;
    bool srp_started_ = false;
    uint32_t failed_pin_proofs_ = 0;

    uint8_t verify_private_[32] = {}, verify_public_[32] = {}, peer_verify_public_[32] = {};
    uint8_t peer_identity_[32] = {}, shared_secret_[32] = {};
    bool verify_step1_done_ = false, pair_verified_ = false;

    int32_t handheld_w_ = 0, handheld_h_ = 0, other_w_ = 0, other_h_ = 0;
    liveplay_it* pipeline_ = nullptr;
};
