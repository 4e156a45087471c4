/*
 * Makes samples in two program runs, joined by a WAV file in a temporary folder that goes on
 * return. A failed step ends the chain with an empty vector.
 */
#include "tests/support/speech.h"

#include <cstring>

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace test_support {

std::vector<int16_t> espeak_pcm(const std::vector<std::string>& espeak_args, int rate, bool dither) {
    temp_dir dir;
    if (dir.path().empty()) return {};
    const std::string wav = dir.path() + "/speech.wav", raw = dir.path() + "/speech.raw";
    std::vector<std::string> espeak = {"espeak-ng", "-w", wav};
    espeak.insert(espeak.end(), espeak_args.begin(), espeak_args.end());
    if (run_program(espeak).status != 0) return {};
    std::vector<std::string> sox = {"sox"};
    if (!dither) sox.push_back("-D");
    sox.insert(sox.end(), {wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw});
    if (run_program(sox).status != 0) return {};
    const std::vector<uint8_t> bytes = read_file(raw);
    // Halving drops an odd last byte: 7 bytes give 3 samples. They are copied in the machine's own
    // byte order, which sox uses for raw output by default.
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    return pcm;
}

}  // namespace test_support
