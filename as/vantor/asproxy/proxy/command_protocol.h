// The screen-share command protocol: one XML element `protocol` (name "asp",
// version 1, a command word) per packet, printed compactly and followed by one
// zero byte. The builders answer the exact body bytes the proxy sends; the
// parser reads what a peer sends, within bounds.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The stream identifiers and the data port announced in the welcome.
inline constexpr uint32_t asproxy_video_ssrc = 4660;
inline constexpr uint32_t asproxy_audio_ssrc = 17185;
inline constexpr uint16_t asproxy_command_port = 8888;
inline constexpr uint16_t asproxy_data_port = 8889;
// The highest as profile the proxy speaks; a peer's higher one is answered with it.
inline constexpr uint32_t asproxy_as_profile = 3;
inline constexpr uint32_t asproxy_ext_version = 1;
// The product version the proxy gives in its negotiate.
inline constexpr std::string_view asproxy_client_version = "1.0.0.0";
// The largest command body a peer may send (one packet of the framing).
inline constexpr size_t asproxy_max_command_body = 65535;

// The bye reasons of the protocol.
inline constexpr std::string_view asproxy_reason_full = "server full up";
inline constexpr std::string_view asproxy_reason_shut_down = "server shut down";
inline constexpr std::string_view asproxy_reason_codec = "unsupport audio codec";
inline constexpr std::string_view asproxy_reason_echo = "echo";
inline constexpr std::string_view asproxy_reason_password = "too many password attempts";

// The codecs the proxy plays, in the order it offers them.
inline const std::vector<std::string>& asproxy_supported_codecs() {
    static const std::vector<std::string> codecs = {"opus", "silk"};
    return codecs;
}

struct asproxy_device_info {
    int32_t cpu_num = 0;
    int32_t cpu_freqx100 = 0;
    int32_t hw_info_type = 0;
};

struct asproxy_welcome_info {
    std::string bind_token;
    uint32_t peer_as_profile = 0;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    std::vector<uint8_t> welcome_data;
};

// ---- bodies the proxy sends (XML text and its zero byte)
std::string asproxy_negotiate_body(const asproxy_device_info& device, std::string_view client_version);
std::string asproxy_authenticate_body();
std::string asproxy_reauthenticate_body();
std::string asproxy_welcome_body(const asproxy_welcome_info& welcome);
// The permit attribute is written only when `permit` is given.
std::string asproxy_bye_body(std::string_view reason, const std::string* permit);
std::string asproxy_monitor_body(uint32_t cpu_percent);
std::string asproxy_message_body(const uint8_t* data, size_t length);

// ---- what a peer sends
enum class asproxy_command_word { negotiate, authenticate, message, bye };

struct asproxy_peer_command {
    asproxy_command_word word = asproxy_command_word::bye;
    // negotiate: missing or unconvertible values count as 0.
    uint32_t share_audio = 0;
    uint32_t as_profile = 0;
    uint32_t ext_version = 0;
    std::string audio_codec;
    // negotiate, "device info" node: absent when missing or unconvertible.
    std::optional<int32_t> cpu_num, cpu_freqx100, hw_info_type;
    // authenticate: absent when the attribute is missing.
    std::optional<std::string> password;
    // message: the decoded bytes (empty when missing or not Base64).
    std::vector<uint8_t> message;
};

// Reads a body up to its first zero byte or its end. Empty for a body that
// is not XML, has no `protocol` element named "asp", no version or version 0,
// an unknown or missing command word, or is longer than
// asproxy_max_command_body.
std::optional<asproxy_peer_command> asproxy_parse_command(const uint8_t* body, size_t length);

// ---- helpers
// The items of a codec text: each the text before a ";" (text after the
// last ";" is no item).
std::vector<std::string> asproxy_codec_items(std::string_view text);
// True when sound is not shared or an item names a supported codec exactly.
bool asproxy_codec_check(bool share_audio, std::string_view codec_text);
// The whole password, compared in constant time.
bool asproxy_password_matches(std::string_view offered, std::string_view password);

// RFC 4648 Base64 with "=" padding and no line breaks.
std::string asproxy_base64_encode(const uint8_t* data, size_t length);
// Strict standard decoding; empty on any fault (length, alphabet, padding).
std::optional<std::vector<uint8_t>> asproxy_base64_decode(std::string_view text);
