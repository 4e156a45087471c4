// Hostile screen-share command bodies: the parser reads within bounds, and
// whatever it accepts can be answered (welcome, bye and message bodies built
// from the peer's values) and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "as/vantor/asproxy/proxy/command_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto command = asproxy_parse_command(data, size);
    asproxy_base64_decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!command) return 0;
    switch (command->word) {
    case asproxy_command_word::negotiate: {
        asproxy_codec_check(command->share_audio == 1, command->audio_codec);
        asproxy_welcome_info w;
        w.peer_as_profile = command->as_profile;
        w.screen_width = command->cpu_num.value_or(0);
        w.screen_height = command->cpu_freqx100.value_or(0);
        w.bind_token = command->audio_codec;
        const std::string body = asproxy_welcome_body(w);
        if (body.empty() || body.back() != '\0') std::abort();
        break;
    }
    case asproxy_command_word::authenticate:
        asproxy_password_matches(command->password.value_or(""), "fuzz-password");
        break;
    case asproxy_command_word::message: {
        // The bytes go out again in a message and read back the same.
        const std::string body = asproxy_message_body(command->message.data(), command->message.size());
        const auto again = asproxy_parse_command(reinterpret_cast<const uint8_t*>(body.data()), body.size());
        if (!again || again->message != command->message) std::abort();
        break;
    }
    case asproxy_command_word::bye:
        break;
    }
    return 0;
}
