// The waveOut interface on ALSA: devices are ALSA's output PCMs (name = the
// PCM name as function-instance id, description = product name), the wave
// mapper is "default" (ALSA has no default communication device, so kind -1
// takes the plain default). Streams are non-blocking, interleaved S16 at
// 48 kHz with room for 200 blocks, so writes never wait; the played position is
// the written count minus ALSA's delay.
#include "audio/device/wave/alsa_names.h"
#include "audio/device/wave/wave_out_system.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>

namespace simpleWren {
namespace {

constexpr unsigned kRate = 48000;
// One block is 10 ms at 48 kHz, so the 200-block buffer asks for 96000 frames, or two seconds.
constexpr snd_pcm_uframes_t kBlockFrames = 480;
constexpr snd_pcm_uframes_t kBufferFrames = 200 * kBlockFrames;

std::string AlsaError(const char* what, int code) { return std::string(what) + ": " + snd_strerror(code); }

// Owns the PCM handle from construction and closes it on destruction. The error text is set by
// failures and not cleared by later successes.
class AlsaWaveOutStream final : public WaveOutStream {
public:
    explicit AlsaWaveOutStream(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~AlsaWaveOutStream() override { snd_pcm_close(pcm_); }

    // Succeeds only if every frame is queued. After a short write the next attempt resumes where
    // it stopped: if 300 of 480 stereo frames were taken, it starts at sample 600 with 180 frames
    // left. The channel count must match the one given to Configure, or this offset would be
    // wrong.
    int Write(const int16_t* pcm, uint32_t frames) override {
        const int channels = channels_;
        uint32_t done = 0;
        // One recovery from an underrun or a suspend, one retry of a short write.
        for (int attempt = 0; attempt < 3 && done < frames; ++attempt) {
            const snd_pcm_sframes_t r = snd_pcm_writei(pcm_, pcm + static_cast<size_t>(done) * channels, frames - done);
            if (r >= 0) {
                done += static_cast<uint32_t>(r);
                continue;
            }
            if (r == -EPIPE || r == -ESTRPIPE) {
                // Recovery leaves the stream ready for writing again, and the start threshold of 1
                // restarts playback with the next frames queued. The loop then retries the same
                // remainder.
                const int recovered = snd_pcm_recover(pcm_, static_cast<int>(r), 1);
                if (recovered < 0) {
                    error_ = AlsaError("snd_pcm_recover", recovered);
                    return -1;
                }
                continue;
            }
            // A buffer with no room at all also ends here, since a non-blocking write then returns
            // -EAGAIN instead of waiting.
            error_ = AlsaError("snd_pcm_writei", static_cast<int>(r));
            return -1;
        }
        if (done < frames) {
            error_ = "snd_pcm_writei: the device buffer is full";
            return -1;
        }
        return 0;
    }

    // With 9600 frames written and 960 queued the position is 8640. The unsigned subtraction stays
    // right modulo 2^32 after the written count wraps. Where DelayFrames gives 0, everything
    // written counts as played.
    uint32_t PlayedPosition(uint32_t written) override { return written - static_cast<uint32_t>(DelayFrames()); }

    int QueuedBlocks() override {
        const snd_pcm_sframes_t delay = DelayFrames();
        // Rounds up, so a partly played block still counts: 480 frames make 1 block, 481 make 2
        // and 0 make none.
        return static_cast<int>(std::min<snd_pcm_sframes_t>((delay + kBlockFrames - 1) / kBlockFrames, 200));
    }

    int Reset() override {
        // Discards the queued frames instead of playing them out. The stream then leaves the
        // states DelayFrames accepts, so the queue reads as empty.
        const int r = snd_pcm_drop(pcm_);
        if (r < 0) {
            error_ = AlsaError("snd_pcm_drop", r);
            return -1;
        }
        return 0;
    }

    // Returns a position in AlsaMixerNames, with 0, the "default" mixer, for a PCM that has no
    // card or whose card is not listed.
    int MixerId() override {
        snd_pcm_info_t* info = nullptr;
        if (snd_pcm_info_malloc(&info) < 0) return 0;
        int card = -1;
        if (snd_pcm_info(pcm_, info) == 0) card = snd_pcm_info_get_card(info);
        snd_pcm_info_free(info);
        if (card < 0) return 0;
        const std::vector<std::string> mixers = AlsaMixerNames();
        // Searching by name copes with gaps in the card numbers: with cards 0 and 2, "hw:2" is at
        // position 2, not 3.
        const auto it = std::find(mixers.begin(), mixers.end(), "hw:" + std::to_string(card));
        return it == mixers.end() ? 0 : static_cast<int>(it - mixers.begin());
    }

    const std::string& LastError() const override { return error_; }

    int channels_ = 2;

private:
    // Frames queued and not yet played; 0 while the stream is not running
    // (underrun, not started) or when ALSA cannot tell.
    snd_pcm_sframes_t DelayFrames() {
        const snd_pcm_state_t state = snd_pcm_state(pcm_);
        if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_DRAINING)
            return 0;
        snd_pcm_sframes_t delay = 0;
        // A negative delay is cut to 0, or PlayedPosition would run ahead of the written count.
        if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) return 0;
        return delay;
    }

    snd_pcm_t* pcm_;
    std::string error_;
};

// Each step runs only if the one before succeeded, so the code reported is that of the first
// failure.
int Configure(snd_pcm_t* pcm, int channels, std::string* error) {
    snd_pcm_hw_params_t* hw = nullptr;
    // Allocated on this function's stack, so it needs no free and must not outlive the call.
    snd_pcm_hw_params_alloca(&hw);
    int r = snd_pcm_hw_params_any(pcm, hw);
    if (r >= 0) r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (r >= 0) r = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    if (r >= 0) r = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels));
    // Asks for exactly 48 kHz. A device that cannot run at that rate is refused rather than opened
    // at a nearby one.
    if (r >= 0) r = snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0);
    if (r < 0) {
        *error = AlsaError("the device does not take 48 kHz 16-bit PCM", r);
        return -1;
    }
    snd_pcm_uframes_t period = kBlockFrames;
    // Period and buffer sizes are requests: ALSA picks the nearest it can, and the results are not
    // checked, so the real buffer may hold fewer than 200 blocks.
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_uframes_t buffer = kBufferFrames;
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    // Installing the hardware parameters also prepares the PCM, so the first write needs no
    // separate prepare call.
    r = snd_pcm_hw_params(pcm, hw);
    if (r < 0) {
        *error = AlsaError("snd_pcm_hw_params", r);
        return -1;
    }
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    // Starts from the current software settings so that only the start threshold changes. This has
    // to follow the hardware setup.
    r = snd_pcm_sw_params_current(pcm, sw);
    // Plays as soon as a block is queued, as waveOut does.
    if (r >= 0) r = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1);
    if (r >= 0) r = snd_pcm_sw_params(pcm, sw);
    if (r < 0) {
        *error = AlsaError("snd_pcm_sw_params", r);
        return -1;
    }
    return 0;
}

class AlsaWaveOutSystem final : public WaveOutSystem {
public:
    // Played positions come from the PCM's delay in frames: sample-accurate.
    uint32_t SupportFlags(uint16_t) override { return 0x20; }
    int DeviceCount() override { return static_cast<int>(AlsaOutputPcms().size()); }

    bool DeviceName(uint16_t index, std::string* name, std::string* id) override {
        // The list is read anew on each call, so an index is good only while the set of PCMs stays
        // the same. Either output pointer may be null.
        const std::vector<AlsaPcmHint> pcms = AlsaOutputPcms();
        if (index >= pcms.size()) return false;
        if (name != nullptr) *name = pcms[index].description;
        if (id != nullptr) *id = pcms[index].name;
        return true;
    }

    std::unique_ptr<WaveOutStream> Open(const WaveOutTarget& target, int channels, std::string* error) override {
        QuietAlsa();
        std::string name = "default";
        if (target.useIndex) {
            const std::vector<AlsaPcmHint> pcms = AlsaOutputPcms();
            if (target.deviceIndex >= pcms.size()) {
                *error = "no such device";
                return nullptr;
            }
            name = pcms[target.deviceIndex].name;
        }
        snd_pcm_t* pcm = nullptr;
        // The non-blocking flag applies to opening too: a busy device fails at once instead of
        // holding up the caller.
        const int r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (r < 0) {
            *error = AlsaError(("snd_pcm_open " + name).c_str(), r);
            return nullptr;
        }
        // The stream takes the handle before Configure runs, so the early return below closes it.
        auto stream = std::make_unique<AlsaWaveOutStream>(pcm);
        stream->channels_ = channels;
        if (Configure(pcm, channels, error) != 0) return nullptr;
        return stream;
    }
};

}  // namespace

std::unique_ptr<WaveOutSystem> CreateAlsaWaveOutSystem() { return std::make_unique<AlsaWaveOutSystem>(); }

}  // namespace simpleWren
