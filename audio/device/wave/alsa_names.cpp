#include "audio/device/wave/alsa_names.h"

#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace simpleWren {
namespace {

// ALSA prints its own diagnostics to standard error (a missing card for the
// default control device on every machine without one); the device traces
// the failures that matter with their error text.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

std::string TakeHint(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    if (value == nullptr) return {};
    std::string text = value;
    std::free(value);
    return text;
}

}  // namespace

void QuietAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&QuietAlsaErrors); });
}

std::vector<AlsaPcmHint> AlsaOutputPcms() {
    QuietAlsa();
    std::vector<AlsaPcmHint> list;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return list;
    for (void** h = hints; *h != nullptr; ++h) {
        const std::string io = TakeHint(*h, "IOID");
        if (!io.empty() && io != "Output") continue;
        AlsaPcmHint pcm;
        pcm.name = TakeHint(*h, "NAME");
        if (pcm.name.empty()) continue;
        pcm.description = TakeHint(*h, "DESC");
        for (char& c : pcm.description)
            if (c == '\n') c = ' ';
        if (pcm.description.empty()) pcm.description = pcm.name;
        list.push_back(std::move(pcm));
    }
    snd_device_name_free_hint(hints);
    return list;
}

std::vector<std::string> AlsaMixerNames() {
    QuietAlsa();
    std::vector<std::string> names{"default"};
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) names.push_back("hw:" + std::to_string(card));
    return names;
}

std::string CutUtf8(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    // Step back over continuation bytes to the start of the cut sequence.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace simpleWren
