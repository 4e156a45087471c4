/*
 * Supplies a synthetic tone to the playback tests and measures what was played. Each packet holds
 * only a frame index and an amplitude, and the decoder computes the sine from them, so packets
 * need no shared state. The sink inserts packets as the clock reaches their due times and collects
 * the played blocks under a lock, because playout and test may run on different threads. The
 * remaining functions look for silence in the recording or hand it to sox.
 */
#include "tests/audio/facade/tone_source_support.h"

#include "compat/clock/clock.h"
#include "tests/support/child_process.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace simpleWren::test {
namespace {

// The phase comes from the absolute frame index, so the tone runs on smoothly across packets and a
// lost one does not shift those after it. Returns the sample count over both channels, 704, or -1
// for a wrong length or too little room.
int ToneDecode(void*, const uint8_t* payload, int length, int16_t* pcm, int capacity) {
    if (length != 6 || capacity < 2 * kToneFrames) return -1;
    uint32_t first;
    int16_t amplitude;
    // memcpy, because the payload need not be aligned. The byte order is the host's, as TonePacket
    // writes it.
    std::memcpy(&first, payload, 4);
    std::memcpy(&amplitude, payload + 4, 2);
    for (int i = 0; i < kToneFrames; ++i) {
        const double t = static_cast<double>(first + static_cast<uint32_t>(i)) / kToneRate;
        const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * t)));
        pcm[2 * i] = v;
        pcm[2 * i + 1] = v;
    }
    return 2 * kToneFrames;
}

}  // namespace

// The type can be chosen so that a test can register the same decoder under another number, such
// as 112.
CodecDescriptor ToneCodec(int payloadType) {
    CodecDescriptor codec;
    codec.decode = &ToneDecode;
    codec.sampleRate = kToneRate;
    codec.channels = 2;
    codec.payloadType = payloadType;
    return codec;
}

std::vector<uint8_t> TonePacket(uint32_t firstFrame, int16_t amplitude) {
    std::vector<uint8_t> p(6);
    std::memcpy(p.data(), &firstFrame, 4);
    std::memcpy(p.data() + 4, &amplitude, 2);
    return p;
}

ToneSink::ToneSink(ISimpleWrenPlayback* playback, uint64_t startMs, int16_t amplitude, int payloadType)
    : playback_(playback), startMs_(startMs), amplitude_(amplitude), payloadType_(payloadType) {}

// Inserts at most one packet per call: 0 means one was inserted, -1 that none is due yet or the
// limit is reached.
int ToneSink::PullPackets() {
    if (next_ >= limit_.load()) return -1;
    // Computed from the packet count rather than by adding a rounded step. A packet lasts about
    // 7.98 ms; adding 7 each time would put packet 125 at 875 ms instead of 997.
    const uint64_t due = startMs_ + static_cast<uint64_t>(next_) * kToneFrames * 1000 / kToneRate;
    if (compat::monotonic_ms() < due) return -1;
    const auto packet = TonePacket(next_ * kToneFrames, amplitude_);
    // Sequence numbers start at 1 and wrap at 16 bits.
    playback_->InsertPacketEx(static_cast<uint16_t>(next_ + 1), due, payloadType_, packet.data(),
                              static_cast<uint32_t>(packet.size()), 0);
    ++next_;
    return 0;
}

int ToneSink::OnDeviceError(int) {
    ++errors_;
    return 0;
}

int ToneSink::OnPlayoutPcm(int sampleRate, int channels, int bits, const int16_t* pcm, int bytes) {
    rate_ = sampleRate;
    channels_ = channels;
    if (bits == 16 && bytes > 0) {
        // The lock pairs with the one in played(), which copies the vector while blocks may still
        // be arriving.
        std::lock_guard<std::mutex> hold(lock_);
        played_.insert(played_.end(), pcm, pcm + bytes / 2);
    }
    // Counted after the samples are stored, so whoever sees the count reach i finds the samples of
    // i blocks in place. Empty blocks and other bit depths count too, without being stored.
    ++blocks_;
    return 0;
}

std::vector<int16_t> ToneSink::played() {
    std::lock_guard<std::mutex> hold(lock_);
    return played_;
}

bool SoxStatOf(const std::vector<int16_t>& pcm, int rate, int channels, SoxStat* out) {
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/vantor-audio-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const size_t bytes = pcm.size() * 2;
    const bool written = ::write(fd, pcm.data(), bytes) == static_cast<ssize_t>(bytes);
    ::close(fd);
    test_support::run_options options;
    // sox prints the results of stat on standard error, so that is the stream to capture.
    options.capture_err = true;
    const auto result = written ? test_support::run_program({"sox", "-t", "raw", "-r", std::to_string(rate), "-e",
                                                              "signed", "-b", "16", "-c", std::to_string(channels),
                                                              path, "-n", "remix", "1", "stat"},
                                                             options)
                                : test_support::run_result{};
    ::unlink(path);
    // On failure the caller's structure is left untouched.
    if (result.status != 0) return false;
    std::istringstream lines(result.err);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const double value = std::atof(line.c_str() + colon + 1);
        // sox pads its labels with several spaces, so the two words are looked for separately.
        if (key.find("Rough") != std::string::npos && key.find("frequency") != std::string::npos) out->frequency = value;
        if (key.find("Maximum amplitude") != std::string::npos) out->maxAmplitude = value;
        if (key.find("RMS") != std::string::npos && key.find("amplitude") != std::string::npos) out->rmsAmplitude = value;
    }
    return true;
}

size_t LongestSilentRun(const std::vector<int16_t>& pcm, int channels, size_t fromFrame) {
    size_t longest = 0, run = 0;
    const size_t frames = pcm.size() / static_cast<size_t>(channels);
    for (size_t f = fromFrame; f < frames; ++f) {
        bool silent = true;
        // A frame is silent only if every channel is zero; one non-zero sample ends the run.
        for (int c = 0; c < channels; ++c) silent = silent && pcm[f * channels + c] == 0;
        run = silent ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return longest;
}

size_t LastFrameOfLongestSilentRun(const std::vector<int16_t>& pcm, int channels) {
    size_t longest = 0, run = 0, end = 0;
    const size_t frames = pcm.size() / static_cast<size_t>(channels);
    for (size_t f = 0; f < frames; ++f) {
        bool silent = true;
        for (int c = 0; c < channels; ++c) silent = silent && pcm[f * channels + c] == 0;
        run = silent ? run + 1 : 0;
        // The strict comparison keeps the earliest of equally long runs. The result is the run's
        // last silent frame, and 0 when there is no silence at all.
        if (run > longest) {
            longest = run;
            end = f;
        }
    }
    return end;
}

size_t FirstAudibleFrame(const std::vector<int16_t>& pcm, int channels) {
    for (size_t i = 0; i < pcm.size(); ++i)
        if (pcm[i] != 0) return i / static_cast<size_t>(channels);
    return pcm.size() / static_cast<size_t>(channels);
}

}  // namespace simpleWren::test
