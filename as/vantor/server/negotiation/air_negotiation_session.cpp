#include "as/vantor/server/negotiation/air_negotiation_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "as/vantor/server/crypto/aes.h"
#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/digest.h"
#include "as/vantor/server/crypto/ed25519.h"
#include "as/vantor/server/crypto/x25519.h"
#include "as/vantor/server/negotiation/air_plist.h"
#include "as/vantor/server/negotiation/receiver_identity.h"

namespace {

constexpr size_t wrapped_key_size = 72, iv_size = 16;

// The first 16 bytes of SHA-512(parts).
bool sha512_16(uint8_t out[16], std::initializer_list<byte_view> parts) {
    uint8_t full[64];
    if (!sha512(full, parts)) return false;
    std::memcpy(out, full, 16);
    return true;
}

bool pair_verify_cipher(const uint8_t shared[32], aes_ctr& cipher) {
    uint8_t key[16], iv[16];
    return sha512_16(key, {byte_view("Pair-Verify-AES-Key"), byte_view(shared, 32)}) &&
           sha512_16(iv, {byte_view("Pair-Verify-AES-IV"), byte_view(shared, 32)}) && cipher.init(key, 16, iv);
}

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

bool is_handheld(const std::string& model) {
    return contains(model, "iPad") || contains(model, "iPhone") || contains(model, "iPod");
}

}  // namespace

air_negotiation_session::air_negotiation_session(const fp_component& fp) : fp_(&fp), fp_ctx_(fp) {}

air_negotiation_session::~air_negotiation_session() { srp_server_destroy(srp_); }

int32_t air_negotiation_session::create(std::unique_ptr<air_negotiation_session>* out, const fp_component& fp) {
    if (!out) return -1;
    out->reset();
    std::unique_ptr<air_negotiation_session> s(new (std::nothrow) air_negotiation_session(fp));
    if (!s || !s->fp_ctx_) return -1;
    s->mirror_cipher_ = std::make_unique<aes_schedule>();
    s->audio_cipher_ = std::make_unique<aes_cbc>();
    srp_server_init(s->srp_);
    *out = std::move(s);
    return 0;
}

int32_t air_negotiation_session::create_with_txt(std::unique_ptr<air_negotiation_session>* out,
                                                 const air_txt_map& txt_map, const uint8_t* txt_airplay,
                                                 size_t airplay_len, const uint8_t* txt_raop, size_t raop_len,
                                                 const fp_component& fp) {
    if (out) out->reset();
    if ((airplay_len > 0 && !txt_airplay) || (raop_len > 0 && !txt_raop)) return -1;
    std::unique_ptr<air_negotiation_session> s;
    if (create(&s, fp) != 0) return -1;
    s->txt_map_ = txt_map;
    if (airplay_len > 0) s->txt_airplay_.assign(reinterpret_cast<const char*>(txt_airplay), airplay_len);
    if (raop_len > 0) s->txt_raop_.assign(reinterpret_cast<const char*>(txt_raop), raop_len);
    *out = std::move(s);
    return 0;
}

int32_t air_negotiation_session::pair_setup_key(size_t body_len, uint8_t* reply, size_t* len_io) const {
    if (body_len != 32 || !reply || !len_io || *len_io < 32) return -1;
    std::memcpy(reply, receiver_identity().public_key, 32);
    *len_io = 32;
    return 0;
}

void air_negotiation_session::pair_setup_pin(const std::string& body, const std::string& password,
                                             std::string* reply_out, size_t* reply_len_out) {
    std::string answer = pin_pairing_step(body, password);
    if (reply_len_out) *reply_len_out = answer.size();
    if (reply_out) *reply_out = std::move(answer);
}

std::string air_negotiation_session::pin_pairing_step(const std::string& body, const std::string& pin) {
    pl_owned root;
    if (!air_plist_parse(body, root) || pl_kind(root.get()) != PL_DICT) return {};
    pl_owned answer(pl_new_dict());
    if (!answer) return {};
    std::string user;
    if (air_plist_string(root.get(), "user", user)) {
        const uint8_t *salt = nullptr, *B = nullptr;
        int salt_len = 0, B_len = 0;
        if (pin.empty() || !srp_server_start(srp_, user, pin, &salt, &salt_len, &B, &B_len) || salt_len != 16 ||
            B_len != 256)
            return {};
        srp_started_ = true;
        pl_dict_set(answer.get(), "pk", pl_new_data(B, B_len));
        pl_dict_set(answer.get(), "salt", pl_new_data(salt, salt_len));
    } else if (pl_dict_get(root.get(), "proof")) {
        std::string A, M1;
        // Every refused proof counts, malformed ones too.
        if (!srp_started_ || !air_plist_data(root.get(), "pk", A) || A.size() != 256 ||
            !air_plist_data(root.get(), "proof", M1) || M1.size() != 20) {
            ++failed_pin_proofs_;
            return {};
        }
        const uint8_t* M2 = nullptr;
        int M2_len = 0;
        if (!srp_server_verify(srp_, reinterpret_cast<const uint8_t*>(A.data()), A.size(),
                               reinterpret_cast<const uint8_t*>(M1.data()), M1.size(), &M2, &M2_len) ||
            M2_len != 20) {
            ++failed_pin_proofs_;
            return {};
        }
        pl_dict_set(answer.get(), "proof", pl_new_data(M2, M2_len));
    } else if (pl_dict_get(root.get(), "authTag")) {
        if (!srp_server_authenticated(srp_)) return {};
        uint8_t epk[32], tag[16];
        if (!pair_setup_encrypt(srp_, receiver_identity().public_key, 32, epk, tag)) return {};
        pl_dict_set(answer.get(), "epk", pl_new_data(epk, 32));
        pl_dict_set(answer.get(), "authTag", pl_new_data(tag, 16));
    } else {
        return {};
    }
    return air_plist_binary(answer.get());
}

int32_t air_negotiation_session::open_audio(liveplay_data_it* audio_sink) {
    liveplay_open_params params;
    params.mode = 1;
    params.channels = 2;
    params.sample_rate = 44100;
    params.data_sink = audio_sink;
    if (codec_ == air_codec_alac) {
        // The configuration's defaults: frame length 352, 16 bits, pb 40,
        // mb 10, kb 14, two channels, max run 255, 44100 Hz.
        params.codec = 1;
        params.alac = 1;
    }
    return open_audio(params);
}

int32_t air_negotiation_session::open_audio(const liveplay_open_params& params) {
    return pipeline_ && pipeline_->open(params) == 0 ? 0 : -1;
}

bool air_negotiation_session::pin_authenticated() const { return srp_server_authenticated(srp_); }

int32_t air_negotiation_session::pair_verify_1(const std::string& body, uint8_t* reply, size_t* len_io) {
    verify_step1_done_ = false;
    pair_verified_ = false;
    if (body.size() != 68 || !reply || !len_io || *len_io < 96) return -1;
    if (!verify_step_1(body, reply)) return -1;
    *len_io = 96;
    return 0;
}

bool air_negotiation_session::verify_step_1(const std::string& body, uint8_t reply[96]) {
    const auto* p = reinterpret_cast<const uint8_t*>(body.data());
    std::memcpy(peer_verify_public_, p + 4, 32);
    std::memcpy(peer_identity_, p + 36, 32);
    if (!x25519_make_key_pair(verify_private_, verify_public_)) return false;
    // A peer key of small order gives an all-zero secret: refused.
    if (x25519(shared_secret_, verify_private_, peer_verify_public_) != x25519_ok) return false;
    const receiver_key id = receiver_identity();
    uint8_t message[64], signature[64];
    std::memcpy(message, verify_public_, 32);
    std::memcpy(message + 32, peer_verify_public_, 32);
    if (ed25519_sign(message, 64, id.seed, id.public_key, signature) != 0) return false;
    aes_ctr cipher;
    if (!pair_verify_cipher(shared_secret_, cipher)) return false;
    std::memcpy(reply, verify_public_, 32);
    if (!cipher.process(signature, reply + 32, 64)) return false;
    verify_step1_done_ = true;
    return true;
}

int32_t air_negotiation_session::pair_verify_2(const std::string& body) {
    const bool had_step1 = verify_step1_done_;
    verify_step1_done_ = false;
    if (!had_step1 || body.size() != 68) return -1;
    // The peer's signature continues our key stream after the 64 bytes of ours.
    aes_ctr cipher;
    uint8_t skip[64] = {}, signature[64];
    if (!pair_verify_cipher(shared_secret_, cipher) || !cipher.process(skip, skip, 64) ||
        !cipher.process(reinterpret_cast<const uint8_t*>(body.data()) + 4, signature, 64))
        return -1;
    uint8_t message[64];
    std::memcpy(message, peer_verify_public_, 32);
    std::memcpy(message + 32, verify_public_, 32);
    pair_verified_ = ed25519_verify(message, 64, peer_identity_, signature) == 0;
    return pair_verified_ ? 0 : -1;
}

std::string air_negotiation_session::fp_setup(bool http, const std::string& body, bool* finished) {
    if (finished) *finished = false;
    bool& step1 = http ? step1_http_ : step1_rtsp_;
    bool& step2 = http ? step2_http_ : step2_rtsp_;
    if (body.size() != 16 && !(body.size() == 164 && step1)) return {};
    uint8_t reply[142];
    size_t n = sizeof reply;
    if (!fp_->fp_setup_step(fp_ctx_.get(), reinterpret_cast<const uint8_t*>(body.data()), body.size(), reply, &n))
        return {};
    if (n == 142) {
        step1 = true;
    } else if (n == 32) {
        step2 = true;
        if (finished) *finished = true;
    } else {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(reply), n);
}

namespace {

// The value under `key` when present: false when it is there with another kind.
bool optional_kind(pl_handle dict, const char* key, int kind, bool& present) {
    const pl_handle h = pl_dict_get(dict, key);
    present = h != nullptr;
    return !present || pl_kind(h) == kind;
}

}  // namespace

bool air_negotiation_session::read_setup(const std::string& body, air_setup_request& out) const {
    pl_owned root;
    if (!air_plist_parse(body, root) || pl_kind(root.get()) != PL_DICT) return false;
    air_setup_request s;
    const pl_handle r = root.get();
    bool present = false;
    if (!optional_kind(r, "streams", PL_ARRAY, s.has_streams)) return false;
    if (s.has_streams) {
        const pl_handle streams = pl_dict_get(r, "streams");
        // Every stream must be one this receiver knows; the first is set up.
        for (uint32_t i = 0;; ++i) {
            const pl_handle stream = pl_array_get(streams, i);
            if (!stream) {
                if (i == 0) return false;
                break;
            }
            int64_t type = 0;
            if (pl_kind(stream) != PL_DICT || pl_kind(pl_dict_get(stream, "type")) != PL_INTEGER ||
                !air_plist_int(stream, "type", type) || (type != air_stream_audio && type != air_stream_mirror))
                return false;
            if (i == 0) s.type = type;
        }
        const pl_handle first = pl_array_get(streams, 0);
        if (!optional_kind(first, "ct", PL_INTEGER, s.has_ct) || !optional_kind(first, "spf", PL_INTEGER, s.has_spf) ||
            !optional_kind(first, "streamConnectionID", PL_INTEGER, s.has_id) ||
            !optional_kind(first, "audioFormat", PL_INTEGER, present) ||
            !optional_kind(first, "controlPort", PL_INTEGER, present) ||
            !optional_kind(first, "usingScreen", PL_BOOLEAN, present))
            return false;
        if ((s.has_ct && !air_plist_int(first, "ct", s.ct)) || (s.has_spf && !air_plist_int(first, "spf", s.spf)) ||
            (s.has_id && !air_plist_uint(first, "streamConnectionID", s.id)))
            return false;
        s.is_audio = s.type == air_stream_audio;
    }
    if (!optional_kind(r, "ekey", PL_DATA, s.has_ekey) || !optional_kind(r, "eiv", PL_DATA, s.has_eiv) ||
        !optional_kind(r, "timingPort", PL_INTEGER, s.has_timing_port) ||
        !optional_kind(r, "model", PL_STRING, s.has_model) ||
        !optional_kind(r, "osBuildVersion", PL_STRING, s.has_os_build))
        return false;
    if (s.has_ekey && (!air_plist_data(r, "ekey", s.ekey) || s.ekey.size() != wrapped_key_size)) return false;
    if (s.has_eiv && (!air_plist_data(r, "eiv", s.eiv) || s.eiv.size() != iv_size)) return false;
    if (s.has_timing_port && !air_plist_int(r, "timingPort", s.timing_port)) return false;
    if ((s.has_model && !air_plist_string(r, "model", s.model)) ||
        (s.has_os_build && !air_plist_string(r, "osBuildVersion", s.os_build)))
        return false;
    out = std::move(s);
    return true;
}

void air_negotiation_session::apply_setup(const air_setup_request& s) {
    if (!s.has_streams) {
        mirror_connection_id_ = 0;
        audio_connection_id_ = 0;
    } else if (s.is_audio) {
        last_audio_type_ = s.type;
        if (s.has_ct) {
            uint8_t index = air_codec_unknown;
            for (uint8_t bit = 0; bit < 63; ++bit) {
                if (s.ct == (int64_t(1) << bit)) index = bit;
            }
            codec_ = index;
        }
        if (s.has_spf && s.spf > 0 && s.spf <= 100000) set_audio_sample_rate(uint32_t(s.spf * 100));
        if (s.has_id) audio_connection_id_ = s.id;
    } else {
        last_mirror_type_ = s.type;
        if (s.has_id) mirror_connection_id_ = s.id;
    }
    if (s.has_ekey) {
        std::memcpy(wrapped_mirror_key_, s.ekey.data(), wrapped_key_size);
        std::memcpy(wrapped_audio_key_, s.ekey.data(), wrapped_key_size);
        have_wrapped_mirror_ = have_wrapped_audio_ = true;
        key_unwrapped_ = false;
    }
    if (s.has_eiv) {
        std::memcpy(stream_iv_, s.eiv.data(), iv_size);
        std::memcpy(audio_iv_, s.eiv.data(), iv_size);
    }
    if (s.has_model) peer_model_ = s.model;
    if (s.has_os_build) peer_os_build_ = s.os_build;
}

bool air_negotiation_session::parse_legacy_stream(const std::string& body) {
    pl_owned root;
    std::string key, iv;
    if (!air_plist_parse(body, root) || pl_kind(root.get()) != PL_DICT || !air_plist_data(root.get(), "param1", key) ||
        key.size() != wrapped_key_size || !air_plist_data(root.get(), "param2", iv) || iv.size() != iv_size)
        return false;
    std::memcpy(wrapped_mirror_key_, key.data(), wrapped_key_size);
    have_wrapped_mirror_ = true;
    std::memcpy(stream_iv_, iv.data(), iv_size);
    return true;
}

bool air_negotiation_session::parse_teardown(const std::string& body) {
    pl_owned root;
    if (!air_plist_parse(body, root) || pl_kind(root.get()) != PL_DICT) return false;
    const pl_handle streams = pl_dict_get(root.get(), "streams");
    const pl_handle first = pl_array_get(streams, 0);
    int64_t type = 0;
    if (pl_kind(first) != PL_DICT || !air_plist_int(first, "type", type)) return false;
    teardown_type_ = type == air_stream_audio ? 96 : type == air_stream_mirror ? 110 : 0;
    return true;
}

bool air_negotiation_session::set_audio_key(const std::string& key_b64, const std::string& iv_b64) {
    std::string key, iv;
    if (!air_base64_decode(key_b64, key) || key.size() != wrapped_key_size || !air_base64_decode(iv_b64, iv) ||
        iv.size() != iv_size)
        return false;
    std::memcpy(wrapped_audio_key_, key.data(), wrapped_key_size);
    std::memcpy(audio_iv_, iv.data(), iv_size);
    have_wrapped_audio_ = true;
    return true;
}

namespace {

bool unwrap(const fp_component& fp, fp_context* c, const uint8_t* wrapped, std::vector<uint8_t>& out) {
    uint8_t* key = nullptr;
    size_t n = 0;
    if (!fp.unwrap_key(c, wrapped, 72, &key, &n)) return false;
    out.assign(key, key + n);
    std::memset(key, 0, n);
    std::free(key);
    return out.size() >= 16;
}

}  // namespace

bool air_negotiation_session::unwrap_setup_key() {
    if (!have_wrapped_audio_) return false;
    std::vector<uint8_t> key;
    if (!unwrap(*fp_, fp_ctx_.get(), wrapped_audio_key_, key)) return false;
    mirror_key_ = key;
    audio_key_ = key;
    key_unwrapped_ = true;
    return true;
}

bool air_negotiation_session::unwrap_audio_key() {
    if (!have_wrapped_audio_) return false;
    return unwrap(*fp_, fp_ctx_.get(), wrapped_audio_key_, audio_key_);
}

bool air_negotiation_session::unwrap_mirror_key() {
    if (!have_wrapped_mirror_) return false;
    return unwrap(*fp_, fp_ctx_.get(), wrapped_mirror_key_, mirror_key_);
}

bool air_negotiation_session::unwrap_key(const char* target) {
    return target && std::strcmp(target, "air_screen") == 0 ? unwrap_mirror_key() : unwrap_audio_key();
}

bool air_negotiation_session::parse_setup(const std::string& body, int32_t* timing_port_out, bool* is_audio_out) {
    air_setup_request s;
    if (!read_setup(body, s)) return false;
    apply_setup(s);
    if (timing_port_out && s.has_timing_port && s.timing_port >= 0 && s.timing_port <= 65535)
        *timing_port_out = int32_t(s.timing_port);
    if (is_audio_out) *is_audio_out = s.is_audio;
    return true;
}

void air_negotiation_session::classify_peer() {
    if (legacy_rtsp_) {
        no_derivation_ = true;
        return;
    }
    int n = 0;
    for (size_t i = 0; i < 2 && i < peer_os_build_.size() && peer_os_build_[i] >= '0' && peer_os_build_[i] <= '9'; ++i)
        n = n * 10 + (peer_os_build_[i] - '0');
    if (contains(peer_model_, "Mac")) {
        derive_shared_ = n > 14;
    } else if (is_handheld(peer_model_)) {
        if (n >= 13) {
            derive_shared_ = true;
        } else if (n >= 11) {
            derive_shared_ = false;
        } else {
            no_derivation_ = true;
        }
    }
}

bool air_negotiation_session::derive_base_key(std::vector<uint8_t>& out) const {
    if (mirror_key_.size() < 16) return false;
    out.assign(mirror_key_.begin(), mirror_key_.begin() + 16);
    if (derive_shared_) {
        uint8_t k[16];
        if (!sha512_16(k, {byte_view(out.data(), 16), byte_view(shared_secret_, 32)})) return false;
        out.assign(k, k + 16);
    }
    return true;
}

bool air_negotiation_session::prepare_audio_cipher() {
    classify_peer();
    if (!no_derivation_) {
        std::vector<uint8_t> k;
        if (!derive_base_key(k)) return false;
        audio_key_ = k;
    }
    if (audio_key_.size() < 16 || !audio_cipher_->init(audio_key_.data(), 16, false)) return false;
    audio_ready_ = true;
    return true;
}

bool air_negotiation_session::prepare_mirror_cipher() {
    classify_peer();
    uint8_t key[16];
    if (no_derivation_ || mirror_connection_id_ == 0) {
        if (mirror_key_.size() < 16) return false;
        std::memcpy(key, mirror_key_.data(), 16);
    } else {
        std::vector<uint8_t> k;
        if (!derive_base_key(k)) return false;
        const std::string id = std::to_string(mirror_connection_id_);
        uint8_t iv[16];
        if (!sha512_16(key, {byte_view("AirPlayStreamKey" + id), byte_view(k.data(), 16)}) ||
            !sha512_16(iv, {byte_view("AirPlayStreamIV" + id), byte_view(k.data(), 16)}))
            return false;
        std::memcpy(stream_iv_, iv, 16);
    }
    if (!mirror_cipher_->init(key, 16) || !mirror_intake_.init()) return false;
    mirror_ready_ = true;
    return true;
}

int air_negotiation_session::on_mirror_data(const uint8_t* data, size_t length) {
    if (!mirror_ready_) return 0;
    return mirror_intake_.on_data(data, length, *fp_, fp_ctx_.get(), mirror_cipher_.get(), stream_iv_, pipeline_);
}

int air_negotiation_session::on_audio_packet(const uint8_t* packet, size_t length) {
    air_audio_intake::keys k;
    k.cipher = audio_cipher_.get();
    k.iv = audio_iv_;
    k.ready = audio_ready_;
    return audio_intake_.on_packet(packet, length, codec_, k, pipeline_);
}

int32_t air_negotiation_session::reset_mirror() {
    mirror_intake_.restart_stream();
    mirror_ready_ = audio_ready_ = false;
    std::fill(mirror_key_.begin(), mirror_key_.end(), 0);
    std::fill(audio_key_.begin(), audio_key_.end(), 0);
    mirror_key_.clear();
    audio_key_.clear();
    key_unwrapped_ = false;
    step1_rtsp_ = step1_http_ = step2_rtsp_ = step2_http_ = false;
    mirror_cipher_ = std::make_unique<aes_schedule>();
    return fp_ctx_.reinit() ? 0 : -1;
}

void air_negotiation_session::set_display_sizes(int32_t handheld_w, int32_t handheld_h, int32_t other_w,
                                                int32_t other_h) {
    handheld_w_ = handheld_w;
    handheld_h_ = handheld_h;
    other_w_ = other_w;
    other_h_ = other_h;
}

std::string air_negotiation_session::build_audio_setup_reply(bool first, const air_media_ports& ports) const {
    pl_owned root(pl_new_dict());
    if (first) pl_dict_set(root.get(), "eventPort", pl_new_int(ports.event));
    pl_handle stream = pl_new_dict();
    pl_dict_set(stream, "controlPort", pl_new_int(ports.control));
    pl_dict_set(stream, "dataPort", pl_new_int(ports.audio_data));
    pl_dict_set(stream, "type", pl_new_int(air_stream_audio));
    pl_handle streams = pl_new_array();
    pl_array_append(streams, stream);
    pl_dict_set(root.get(), "streams", streams);
    if (first) pl_dict_set(root.get(), "timingPort", pl_new_int(ports.timing));
    return air_plist_binary(root.get());
}

std::string air_negotiation_session::build_mirror_setup_reply(bool first, const air_media_ports& ports) const {
    pl_owned root(pl_new_dict());
    if (first) pl_dict_set(root.get(), "eventPort", pl_new_int(ports.event));
    if (mirror_connection_id_ != 0) {
        pl_handle stream = pl_new_dict();
        pl_dict_set(stream, "dataPort", pl_new_int(ports.mirror_data));
        pl_dict_set(stream, "type", pl_new_int(air_stream_mirror));
        pl_handle streams = pl_new_array();
        pl_array_append(streams, stream);
        pl_dict_set(root.get(), "streams", streams);
    }
    pl_dict_set(root.get(), "timingPort", pl_new_int(ports.timing));
    return air_plist_binary(root.get());
}
