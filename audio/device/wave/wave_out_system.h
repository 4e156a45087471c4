// The waveOut interface the waveOut device plays through: a list of output
// devices, a "wave mapper" that picks the default one, and open streams of
// 48 kHz 16-bit PCM written one 10-ms block at a time, never blocking.
// Backed by ALSA (alsa_wave_out.cpp); tests give fakes of their own.
// A stream is used by one thread at a time (the device's, under its lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace simpleWren {

// Which device to open: by index, or the default of a kind (-1 communication,
// -2 plain default).
struct WaveOutTarget {
    bool useIndex = false;
    uint16_t deviceIndex = 0;
    int defaultKind = -2;

    static WaveOutTarget OfKind(int kind) {
        WaveOutTarget t;
        t.defaultKind = kind;
        return t;
    }
    static WaveOutTarget OfIndex(uint16_t index) {
        WaveOutTarget t;
        t.useIndex = true;
        t.deviceIndex = index;
        return t;
    }
};

class WaveOutStream {
public:
    virtual ~WaveOutStream() = default;
    // Queues `frames` interleaved frames: 0, or -1 (text in LastError()). An
    // underrun is recovered and the block still queued.
    virtual int Write(const int16_t* pcm, uint32_t frames) = 0;
    // Samples played, as a wrapping count; `written` is the writer's count of
    // samples queued so far.
    virtual uint32_t PlayedPosition(uint32_t written) = 0;
    // 10-ms blocks not yet played.
    virtual int QueuedBlocks() = 0;
    // Drops what is queued.
    virtual int Reset() = 0;
    // The index of this stream's mixer in the mixer list (0 when it has none of
    // its own: the default mixer).
    virtual int MixerId() = 0;
    virtual const std::string& LastError() const = 0;
};

class WaveOutSystem {
public:
    virtual ~WaveOutSystem() = default;
    virtual int DeviceCount() = 0;
    // Product name and function-instance identifier of device `index`.
    virtual bool DeviceName(uint16_t index, std::string* name, std::string* id) = 0;
    // The index of the mixer that belongs to a wave-in (capture) device, -1
    // with the system's text in `error` when it cannot be told. The ALSA
    // system has capture only through the default mixer: 0.
    virtual int WaveInMixerId(const WaveOutTarget& target, std::string* error) {
        (void)target;
        (void)error;
        return 0;
    }
    // What device `index` supports, in the output device capability bits:
    // kWaveSupportPitch 0x1, PlaybackRate 0x2, Volume 0x4, LrVolume 0x8,
    // Sync 0x10, SampleAccurate 0x20. Streams here have no volume of their own.
    virtual uint32_t SupportFlags(uint16_t index) {
        (void)index;
        return 0;
    }
    // Null on failure, with the system's text in `error`.
    virtual std::unique_ptr<WaveOutStream> Open(const WaveOutTarget& target, int channels, std::string* error) = 0;
};

std::unique_ptr<WaveOutSystem> CreateAlsaWaveOutSystem();

}  // namespace simpleWren
