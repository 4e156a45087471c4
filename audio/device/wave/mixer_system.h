// The mixer interface the waveOut mixer manager reads: mixer devices with
// destination lines (speakers, headphones ...), their source lines and
// controls, described with the Windows mixer's type codes, and the values of
// those controls. Backed by ALSA's simple mixer (alsa_mixer_system.cpp); tests
// give fakes. Used under the mixer manager's lock, one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace simpleWren {

// Line component types.
inline constexpr uint32_t kMixerDstSpeakers = 4;
inline constexpr uint32_t kMixerDstHeadphones = 5;
inline constexpr uint32_t kMixerDstWaveIn = 7;
inline constexpr uint32_t kMixerSrcMicrophone = 4099;
inline constexpr uint32_t kMixerSrcWaveOut = 4104;
// Line flags.
inline constexpr uint32_t kMixerLineActive = 0x1;
inline constexpr uint32_t kMixerLineDisconnected = 0x8000;
// Control types.
inline constexpr uint32_t kMixerControlVolume = 0x50030001;
inline constexpr uint32_t kMixerControlMute = 0x20010002;
inline constexpr uint32_t kMixerControlOnOff = 0x20010001;
inline constexpr uint32_t kMixerControlLoudness = 0x20010004;
inline constexpr uint32_t kMixerControlMux = 0x70010001;

inline constexpr int kMaxMixers = 40;
inline constexpr int kMaxLineControls = 20;

struct MixerControlInfo {
    uint32_t id = 0;
    uint32_t type = 0;
    uint32_t flags = 0;
};

// Media device types a line leads to.
inline constexpr uint32_t kMixerTargetUndefined = 0;
inline constexpr uint32_t kMixerTargetWaveOut = 1;
inline constexpr uint32_t kMixerTargetWaveIn = 2;

struct MixerLineInfo {
    uint32_t lineId = 0;
    uint32_t componentType = 0;
    uint32_t flags = 0;
    uint32_t targetType = kMixerTargetUndefined;
    uint32_t connections = 0;
    std::vector<MixerControlInfo> controls;
    std::vector<MixerLineInfo> sources;  // destinations only
};

// A destination line worth recording: active, connected, with at least one
// connection.
inline bool MixerLineUsable(const MixerLineInfo& line) {
    return (line.flags & kMixerLineActive) != 0 && (line.flags & kMixerLineDisconnected) == 0 && line.connections != 0;
}

class MixerSystem {
public:
    virtual ~MixerSystem() = default;
    virtual int MixerCount() = 0;
    // The mixer's destination lines with their sources and controls.
    virtual bool Destinations(int mixer, std::vector<MixerLineInfo>* out) = 0;
    virtual bool Open(int mixer) = 0;
    virtual void Close(int mixer) = 0;
    // One uniform value of a control of an open mixer (booleans 0/1).
    virtual bool SetValue(int mixer, uint32_t control, uint32_t value) = 0;
    virtual bool GetValue(int mixer, uint32_t control, uint32_t* value) = 0;
    virtual bool Bounds(int mixer, uint32_t control, uint32_t* minimum, uint32_t* maximum, uint32_t* steps) = 0;
    // The items of a list control (a multiplexer): the line id of each item and
    // the index of the selected one. ALSA's simple mixer has no such control.
    virtual bool ListSelection(int mixer, uint32_t control, std::vector<uint32_t>* itemLineIds, int* selected) {
        (void)mixer;
        (void)control;
        (void)itemLineIds;
        (void)selected;
        return false;
    }
};

std::unique_ptr<MixerSystem> CreateAlsaMixerSystem();

}  // namespace simpleWren
