// The input side of the waveOut mixer manager: the wave-in line of each mixer
// with the volume, mute and boost controls of the line and of its microphone
// source, and the source its multiplexer selects.
#include "audio/device/wave/mixer_manager.h"

#include <vector>

namespace simpleWren {
namespace {

// Both types share one slot, so on a line with an on/off and a loudness control the one listed
// first becomes the boost.
bool IsBoost(uint32_t type) { return type == kMixerControlOnOff || type == kMixerControlLoudness; }

// Takes the volume, mute and boost controls of a line that the record does
// not have yet.
void TakeControls(const MixerLineInfo& line, MixerManager::MicrophoneRecord* r) {
    // The first control of each kind wins, and one at index kMaxLineControls (20) or beyond is not
    // looked at.
    for (size_t c = 0; c < line.controls.size() && c < kMaxLineControls; ++c) {
        const MixerControlInfo& control = line.controls[c];
        if (control.type == kMixerControlVolume && !r->volumeFound) {
            r->volumeId = control.id;
            r->volumeFound = true;
        } else if (control.type == kMixerControlMute && !r->muteFound) {
            r->muteId = control.id;
            r->muteFound = true;
        } else if (IsBoost(control.type) && !r->boostFound) {
            r->boostId = control.id;
            r->boostFound = true;
        }
    }
}

}  // namespace

// Has to run before OpenMicrophone, which refuses a mixer whose record has no line.
int MixerManager::EnumerateMicrophones() {
    ScopedEngineLock hold(*lock_);
    microphones_.fill(MicrophoneRecord{});
    const int count = mixers_.MixerCount();
    // The records are an array of kMaxMixers entries, so a larger count would index past its end.
    // The old records are already cleared by then.
    if (count > kMaxMixers) return -1;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        std::vector<MixerLineInfo> destinations;
        // A mixer whose lines cannot be read keeps its empty record; the remaining mixers are
        // still tried.
        if (!mixers_.Destinations(i, &destinations)) continue;
        for (const MixerLineInfo& d : destinations) {
            if (!MixerLineUsable(d)) continue;
            if (d.componentType != kMixerDstWaveIn) continue;
            MicrophoneRecord& r = microphones_[i];
            r.lineId = d.lineId;
            r.lineFound = true;
            // The line goes before its source because TakeControls only fills gaps. A line with
            // volume id 3 and a source with volume id 7 and mute id 8 give volume 3 and mute 8.
            TakeControls(d, &r);
            // The microphone source: the one the multiplexer selects when that
            // is the line's only control, else the first source.
            const MixerLineInfo* source = d.sources.empty() ? nullptr : &d.sources.front();
            if (d.controls.size() == 1 && d.controls[0].type == kMixerControlMux) {
                std::vector<uint32_t> items;
                int selected = -1;
                // The index is checked at both ends before it is used on the items. When the
                // selection cannot be read, or no source has the selected line id, the first
                // source stays chosen.
                if (mixers_.ListSelection(i, d.controls[0].id, &items, &selected) && selected >= 0 &&
                    selected < static_cast<int>(items.size()))
                    for (const MixerLineInfo& s : d.sources)
                        if (s.lineId == items[static_cast<size_t>(selected)]) source = &s;
            }
            if (source != nullptr) TakeControls(*source, &r);
            any = true;
            break;  // one wave-in line per mixer
        }
    }
    return any ? 0 : -1;
}

int MixerManager::OpenMicrophone(int kind) { return OpenMicrophoneOf(WaveOutTarget::OfKind(kind)); }

// The index names a wave-in device, not a mixer; WaveInMixerId turns it into the mixer's index.
int MixerManager::OpenMicrophone(uint16_t waveInIndex) { return OpenMicrophoneOf(WaveOutTarget::OfIndex(waveInIndex)); }

// Closes the open input mixer before trying the new one, so a failed call leaves none open. Unlike
// CloseMicrophone, this keeps the old mixer's record, and switching back needs no new enumeration.
int MixerManager::OpenMicrophoneOf(const WaveOutTarget& target) {
    ScopedEngineLock hold(*lock_);
    if (inputMixer_ >= 0) {
        mixers_.Close(inputMixer_);
        inputMixer_ = -1;
    }
    std::string error;
    int mixerId = wave_.WaveInMixerId(target, &error);
    // An unknown mixer is not a failure in itself: the system's text is traced and mixer 0 is
    // tried.
    if (mixerId < 0) {
        if (trace_) trace_("Error details: " + error);
        mixerId = 0;
    }
    // The range test must come first, since it guards the array access after it.
    if (mixerId >= kMaxMixers || !microphones_[mixerId].lineFound) return -1;
    if (!mixers_.Open(mixerId)) return -1;
    // Set only after Open succeeded, because the other methods take any value from 0 up as an open
    // mixer.
    inputMixer_ = mixerId;
    microphoneLine_ = MixerLineInfo{};
    std::vector<MixerLineInfo> destinations;
    // The record holds only ids, so the whole line is read again and kept for
    // GetSelectedMicrophone, which searches its controls. If the line is not found the open still
    // succeeds, with an empty line there.
    if (mixers_.Destinations(mixerId, &destinations))
        for (const MixerLineInfo& d : destinations)
            if (d.componentType == kMixerDstWaveIn && d.lineId == microphones_[mixerId].lineId) {
                microphoneLine_ = d;
                break;
            }
    return 0;
}

int MixerManager::CloseMicrophone() {
    ScopedEngineLock hold(*lock_);
    return CloseMicrophoneLocked();
}

// The caller holds the lock. The record is cleared while inputMixer_ still indexes it, and with
// lineFound gone this mixer cannot be opened again until EnumerateMicrophones has run.
int MixerManager::CloseMicrophoneLocked() {
    if (inputMixer_ < 0) return -1;
    microphones_[inputMixer_] = MicrophoneRecord{};
    mixers_.Close(inputMixer_);
    inputMixer_ = -1;
    return 0;
}

bool MixerManager::MicrophoneOpen() const {
    ScopedEngineLock hold(*lock_);
    return inputMixer_ >= 0;
}

// The caller holds the lock. The value goes to the mixer without a check against the control's
// bounds.
int MixerManager::SetMicrophoneValue(bool found, uint32_t control, uint32_t value) {
    if (inputMixer_ < 0 || !found) return -1;
    return mixers_.SetValue(inputMixer_, control, value) ? 0 : -1;
}

// The null test here also serves GetMicrophoneVolume, which hands its pointer on unchecked.
int MixerManager::GetMicrophoneValue(bool found, uint32_t control, uint32_t* value) {
    if (value == nullptr || inputMixer_ < 0 || !found) return -1;
    return mixers_.GetValue(inputMixer_, control, value) ? 0 : -1;
}

int MixerManager::SetMicrophoneVolume(uint32_t volume) {
    ScopedEngineLock hold(*lock_);
    // SetMicrophoneValue tests this too, but only after the record was looked up, and -1 must not
    // index the array.
    if (inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    return SetMicrophoneValue(r.volumeFound, r.volumeId, volume);
}

int MixerManager::GetMicrophoneVolume(uint32_t* out) {
    ScopedEngineLock hold(*lock_);
    if (inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    return GetMicrophoneValue(r.volumeFound, r.volumeId, out);
}

// Takes the lock itself, whereas VolumeBound expects it held; the public bound getters therefore
// call this without locking.
int MixerManager::MicrophoneVolumeBound(VolumeBoundKind kind, uint32_t* out) {
    ScopedEngineLock hold(*lock_);
    if (inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    return VolumeBound(kind, inputMixer_, r.volumeFound, r.volumeId, out);
}

int MixerManager::GetMaxMicrophoneVolume(uint32_t* out) {
    return MicrophoneVolumeBound(VolumeBoundKind::kMaximum, out);
}

int MixerManager::GetMinMicrophoneVolume(uint32_t* out) {
    return MicrophoneVolumeBound(VolumeBoundKind::kMinimum, out);
}

// The steps arrive in a local first, so a failure leaves the caller's value untouched.
int MixerManager::GetMicrophoneVolumeStep(uint16_t* out) {
    uint32_t steps = 0;
    if (out == nullptr || MicrophoneVolumeBound(VolumeBoundKind::kSteps, &steps) != 0) return -1;
    *out = static_cast<uint16_t>(steps);
    return 0;
}

int MixerManager::SetMicrophoneMute(bool on) {
    ScopedEngineLock hold(*lock_);
    if (inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    return SetMicrophoneValue(r.muteFound, r.muteId, on ? 1 : 0);
}

// Any nonzero control value counts as muted, and the result is written only when the read
// succeeded.
int MixerManager::GetMicrophoneMute(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (out == nullptr || inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    uint32_t value = 0;
    if (GetMicrophoneValue(r.muteFound, r.muteId, &value) != 0) return -1;
    *out = value != 0;
    return 0;
}

int MixerManager::SetMicrophoneBoost(bool on) {
    ScopedEngineLock hold(*lock_);
    if (inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    // Whichever type IsBoost accepted, the control is written as a boolean, 0 or 1.
    return SetMicrophoneValue(r.boostFound, r.boostId, on ? 1 : 0);
}

int MixerManager::GetMicrophoneBoost(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (out == nullptr || inputMixer_ < 0) return -1;
    const MicrophoneRecord& r = microphones_[inputMixer_];
    uint32_t value = 0;
    if (GetMicrophoneValue(r.boostFound, r.boostId, &value) != 0) return -1;
    *out = value != 0;
    return 0;
}

// The controls come from the line kept at open, but the selection is asked for on each call. Items
// {11, 12, 13} with index 1 selected give line id 12.
int MixerManager::GetSelectedMicrophone(uint32_t* lineId) {
    ScopedEngineLock hold(*lock_);
    if (lineId == nullptr || inputMixer_ < 0) return -1;
    for (const MixerControlInfo& c : microphoneLine_.controls) {
        if (c.type != kMixerControlMux) continue;
        std::vector<uint32_t> items;
        int selected = -1;
        // The first multiplexer decides: if its selection is unreadable or out of range, later
        // controls are not tried.
        if (!mixers_.ListSelection(inputMixer_, c.id, &items, &selected) || selected < 0 ||
            selected >= static_cast<int>(items.size()))
            return -1;
        *lineId = items[static_cast<size_t>(selected)];
        return 0;
    }
    return -1;
}

}  // namespace simpleWren
