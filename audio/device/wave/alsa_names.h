// ALSA's output PCMs as the waveOut device list, and the control devices as
// the mixer list. Any thread (each call reads ALSA's configuration afresh).
#pragma once

#include <string>
#include <vector>

namespace simpleWren {

struct AlsaPcmHint {
    std::string name;         // the PCM name ALSA opens ("hw:CARD=x,DEV=0", "null" ...)
    std::string description;  // its description, lines joined by a space (the name when it has none)
};

// Output PCMs in ALSA's hint order (those marked for input only are left out).
std::vector<AlsaPcmHint> AlsaOutputPcms();
// The mixers: "default" (the default PCM's controls) first, then "hw:N" for
// every sound card.
std::vector<std::string> AlsaMixerNames();
// Routes ALSA's own diagnostics away from standard error (once per process).
void QuietAlsa();
// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& text, size_t bytes);

}  // namespace simpleWren
