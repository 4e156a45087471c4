/*
 * Finds the volume and mute controls of each mixer's speaker or headphone line and carries out
 * volume and mute calls on the mixer that belongs to the chosen output. EnumerateSpeakers fills
 * speakers_, one record per mixer index; OpenSpeaker then picks a mixer and stores its index in
 * outputMixer_, which the getters and setters use to find their record. Closing erases that
 * record, so a new enumeration must come before the next open. DumpAll stands apart: it walks the
 * same lines and traces them through the name tables, without touching the records.
 */
#include "audio/device/wave/mixer_manager.h"

#include <cstdio>
#include <vector>

namespace simpleWren {

// Both systems are held by reference and must outlive this object, whose destructor may still
// close a mixer. The trace sink may be empty and is tested before use.
MixerManager::MixerManager(MixerSystem& mixers, WaveOutSystem& wave, TraceSink trace)
    : mixers_(mixers), wave_(wave), trace_(std::move(trace)), lock_(CreateEngineLock()) {}

MixerManager::~MixerManager() { Close(); }

int MixerManager::EnumerateSpeakers() {
    ScopedEngineLock hold(*lock_);
    // The old records go first, so a mixer that has vanished or cannot be read has lineFound false
    // and OpenSpeakerOf refuses it.
    speakers_.fill(SpeakerRecord{});
    const int count = mixers_.MixerCount();
    // The mixer index is also the index into speakers_, so a larger count is refused as a whole
    // instead of being cut.
    if (count > kMaxMixers) return -1;
    bool any = false;
    for (int i = 0; i < count; ++i) {
        std::vector<MixerLineInfo> destinations;
        if (!mixers_.Destinations(i, &destinations)) continue;
        for (const MixerLineInfo& d : destinations) {
            if (!MixerLineUsable(d)) continue;
            if (d.componentType != kMixerDstSpeakers && d.componentType != kMixerDstHeadphones) continue;
            SpeakerRecord& r = speakers_[i];
            r.lineId = d.lineId;
            r.lineFound = true;
            // Only the first kMaxLineControls controls are looked at. If several have the same
            // type, the last one among them is kept.
            for (size_t c = 0; c < d.controls.size() && c < kMaxLineControls; ++c) {
                const MixerControlInfo& control = d.controls[c];
                if (control.type == kMixerControlVolume) {
                    r.volumeId = control.id;
                    r.volumeFound = true;
                } else if (control.type == kMixerControlMute) {
                    r.muteId = control.id;
                    r.muteFound = true;
                }
            }
            for (const MixerLineInfo& s : d.sources) {
                if (s.componentType != kMixerSrcWaveOut) continue;
                for (size_t c = 0; c < s.controls.size() && c < kMaxLineControls; ++c) {
                    const MixerControlInfo& control = s.controls[c];
                    if (control.type == kMixerControlVolume) {
                        r.sourceVolumeId = control.id;
                        r.sourceVolumeFound = true;
                        // A line without a volume control of its own borrows the first one found
                        // on a wave-out source. If the line has none and the source's has id 7,
                        // both volumeId and sourceVolumeId become 7. A control of the line itself
                        // is never replaced. Mute follows the same rule.
                        if (!r.volumeFound) {
                            r.volumeId = control.id;
                            r.volumeFound = true;
                        }
                    } else if (control.type == kMixerControlMute) {
                        r.sourceMuteId = control.id;
                        r.sourceMuteFound = true;
                        if (!r.muteFound) {
                            r.muteId = control.id;
                            r.muteFound = true;
                        }
                    }
                }
            }
            any = true;
            break;  // one destination per mixer
        }
    }
    // Succeeds if at least one mixer has a usable line, so success does not mean that the mixer of
    // the chosen output was found.
    return any ? 0 : -1;
}

int MixerManager::OpenSpeaker(int kind) { return OpenSpeakerOf(WaveOutTarget::OfKind(kind)); }

int MixerManager::OpenSpeaker(uint16_t waveOutIndex) { return OpenSpeakerOf(WaveOutTarget::OfIndex(waveOutIndex)); }

// The previous mixer is closed before anything can fail, so after a failed call no speaker is open
// and outputMixer_ is -1.
int MixerManager::OpenSpeakerOf(const WaveOutTarget& target) {
    ScopedEngineLock hold(*lock_);
    if (outputMixer_ >= 0) {
        mixers_.Close(outputMixer_);
        outputMixer_ = -1;
    }
    // The mixer that belongs to the output: ask a short-lived stream.
    int mixerId = 0;
    std::string error;
    // The probe lives only as long as this if statement, so it is closed before the mixer is
    // opened and before the caller opens its playing stream. If it cannot be opened, mixerId stays
    // 0 and the first mixer is tried.
    if (std::unique_ptr<WaveOutStream> probe = wave_.Open(target, 2, &error))
        mixerId = probe->MixerId();
    else if (trace_)
        trace_("Error details: " + error);
    // The range is tested before the id is used as an index. lineFound is set only by
    // EnumerateSpeakers, so without a prior enumeration this fails.
    if (mixerId < 0 || mixerId >= kMaxMixers || !speakers_[mixerId].lineFound) return -1;
    if (!mixers_.Open(mixerId)) return -1;
    outputMixer_ = mixerId;
    // Kept for GetSpeakerMute, which walks the sources of this line. If the listing fails, the
    // line stays empty and only the recorded mute control is read.
    speakerLine_ = MixerLineInfo{};
    std::vector<MixerLineInfo> destinations;
    if (mixers_.Destinations(mixerId, &destinations))
        for (const MixerLineInfo& d : destinations)
            if (d.componentType == kMixerDstSpeakers || d.componentType == kMixerDstHeadphones) {
                speakerLine_ = d;
                break;
            }
    return 0;
}

int MixerManager::CloseSpeaker() {
    ScopedEngineLock hold(*lock_);
    if (outputMixer_ < 0) return -1;
    SpeakerRecord& r = speakers_[outputMixer_];
    // The record is erased while outputMixer_ still names it. With lineFound false, this mixer
    // cannot be opened again until EnumerateSpeakers has run.
    r = SpeakerRecord{};
    mixers_.Close(outputMixer_);
    outputMixer_ = -1;
    return 0;
}

int MixerManager::Close() {
    ScopedEngineLock hold(*lock_);
    // CloseSpeaker takes lock_ again on the same thread, so the lock has to be re-entrant. With
    // nothing open, Close does nothing and still returns 0, which lets the destructor call it
    // after an explicit Close.
    if (outputMixer_ >= 0) CloseSpeaker();
    if (inputMixer_ >= 0) CloseMicrophoneLocked();
    return 0;
}

bool MixerManager::SpeakerOpen() const {
    ScopedEngineLock hold(*lock_);
    return outputMixer_ >= 0;
}

bool MixerManager::VolumeAvailable() {
    ScopedEngineLock hold(*lock_);
    // Answered from the record, without asking the mixer again. The index test comes first,
    // because outputMixer_ is -1 when closed.
    return outputMixer_ >= 0 && speakers_[outputMixer_].volumeFound;
}

bool MixerManager::MuteAvailable() {
    ScopedEngineLock hold(*lock_);
    return outputMixer_ >= 0 && speakers_[outputMixer_].muteFound;
}

int MixerManager::SetSpeakerVolume(uint32_t volume) {
    ScopedEngineLock hold(*lock_);
    if (outputMixer_ < 0 || !speakers_[outputMixer_].volumeFound) return -1;
    // The value is passed on unchanged, in the control's own units; callers get the valid range
    // from GetMinSpeakerVolume and GetMaxSpeakerVolume.
    return mixers_.SetValue(outputMixer_, speakers_[outputMixer_].volumeId, volume) ? 0 : -1;
}

int MixerManager::GetSpeakerVolume(uint32_t* out) {
    ScopedEngineLock hold(*lock_);
    if (out == nullptr || outputMixer_ < 0 || !speakers_[outputMixer_].volumeFound) return -1;
    // Read into a local first, so the caller's variable keeps its value when the read fails.
    uint32_t value = 0;
    if (!mixers_.GetValue(outputMixer_, speakers_[outputMixer_].volumeId, &value)) return -1;
    *out = value;
    return 0;
}

// The caller holds lock_. One Bounds call delivers all three values and kind picks one: with
// bounds of 0 and 31 and 32 steps, kMinimum gives 0, kMaximum 31 and kSteps 32.
int MixerManager::VolumeBound(VolumeBoundKind kind, int mixer, bool found, uint32_t control, uint32_t* out) {
    uint32_t lo = 0, hi = 0, steps = 0;
    if (out == nullptr || mixer < 0 || !found || !mixers_.Bounds(mixer, control, &lo, &hi, &steps)) return -1;
    *out = kind == VolumeBoundKind::kMinimum ? lo : kind == VolumeBoundKind::kMaximum ? hi : steps;
    return 0;
}

int MixerManager::SpeakerVolumeBound(VolumeBoundKind kind, uint32_t* out) {
    ScopedEngineLock hold(*lock_);
    if (outputMixer_ < 0) return -1;
    const SpeakerRecord& r = speakers_[outputMixer_];
    return VolumeBound(kind, outputMixer_, r.volumeFound, r.volumeId, out);
}

int MixerManager::GetMaxSpeakerVolume(uint32_t* out) { return SpeakerVolumeBound(VolumeBoundKind::kMaximum, out); }

int MixerManager::GetMinSpeakerVolume(uint32_t* out) { return SpeakerVolumeBound(VolumeBoundKind::kMinimum, out); }

int MixerManager::GetSpeakerVolumeStep(uint16_t* out) {
    // The shared helper writes 32 bits and the caller's variable has 16, so the value goes through
    // a local. On failure the caller's variable is left alone.
    uint32_t steps = 0;
    if (out == nullptr || SpeakerVolumeBound(VolumeBoundKind::kSteps, &steps) != 0) return -1;
    *out = static_cast<uint16_t>(steps);
    return 0;
}

int MixerManager::SetSpeakerMute(bool on) {
    ScopedEngineLock hold(*lock_);
    if (outputMixer_ < 0 || !speakers_[outputMixer_].muteFound) return -1;
    // Only the recorded mute control is written. On a line without its own mute this is the one
    // borrowed from a wave-out source.
    return mixers_.SetValue(outputMixer_, speakers_[outputMixer_].muteId, on ? 1 : 0) ? 0 : -1;
}

int MixerManager::GetSpeakerMute(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (out == nullptr || outputMixer_ < 0 || !speakers_[outputMixer_].muteFound) return -1;
    uint32_t value = 0;
    if (!mixers_.GetValue(outputMixer_, speakers_[outputMixer_].muteId, &value)) return -1;
    // Not muted at the line: the line's wave-out sources may be (the last one read wins).
    if (value == 0)
        for (const MixerLineInfo& s : speakerLine_.sources) {
            if (s.componentType != kMixerSrcWaveOut) continue;
            // The recorded control may be one of these, borrowed by EnumerateSpeakers. It has just
            // been read as 0, so it is passed over. If the others read 1 and then 0, the answer is
            // not muted.
            for (const MixerControlInfo& c : s.controls)
                if (c.type == kMixerControlMute && c.id != speakers_[outputMixer_].muteId)
                    mixers_.GetValue(outputMixer_, c.id, &value);
        }
    *out = value != 0;
    return 0;
}

namespace {

// Compares the whole value, not single bits, so a combination such as 0x8001 is "(INVALID)".
const char* LineFlagName(uint32_t flags) {
    switch (flags) {
    case 0x1: return "(ACTIVE DESTINATION)";
    case 0x8000: return "(DISCONNECTED)";
    case 0x80000000u: return "(INACTIVE SOURCE)";
    case 0x80000001u: return "(ACTIVE SOURCE)";
    default: return "(INVALID)";
    }
}

// Destinations count from 0 and sources from 4096, so each range has its own table: 4 is
// "(DST_SPEAKERS)", and 4104 becomes index 8, "(SRC_WAVEOUT)". Values between or beyond the ranges
// never reach a table.
const char* ComponentName(uint32_t type) {
    static const char* const kDestinations[] = {"(DST_UNDEFINED)", "(DST_DIGITAL)",   "(DST_LINE)",
                                                "(DST_MONITOR)",   "(DST_SPEAKERS)",  "(DST_HEADPHONES)",
                                                "(DST_TELEPHONE)", "(DST_WAVEIN)",    "(DST_VOICEIN)"};
    static const char* const kSources[] = {"(SRC_UNDEFINED)", "(SRC_DIGITAL)",     "(SRC_LINE)",
                                           "(SRC_MICROPHONE)", "(SRC_SYNTHESIZER)", "(SRC_COMPACTDISC)",
                                           "(SRC_TELEPHONE)",  "(SRC_PCSPEAKER)",   "(SRC_WAVEOUT)",
                                           "(SRC_AUXILIARY)",  "(SRC_ANALOG)"};
    if (type <= 8) return kDestinations[type];
    if (type >= 4096 && type <= 4106) return kSources[type - 4096];
    return "(INVALID)";
}

// The class is in the top four bits: 0x50030001 shifted right by 28 is 5, "(CT_CLASS_FADER)".
// Results from 7 to 15 are all named as the list class.
const char* ControlClassName(uint32_t type) {
    static const char* const kClasses[] = {"(CT_CLASS_CUSTOM)", "(CT_CLASS_METER)",  "(CT_CLASS_SWITCH)",
                                           "(CT_CLASS_NUMBER)", "(CT_CLASS_SLIDER)", "(CT_CLASS_FADER)",
                                           "(CT_CLASS_TIME)"};
    const uint32_t top = type >> 28;
    return top <= 6 ? kClasses[top] : "(CT_CLASS_LIST)";
}

const char* MediaTypeName(uint32_t type) {
    static const char* const kTypes[] = {"(UNDEFINED)", "(WAVEOUT)", "(WAVEIN)", "(MIDIOUT)", "(MIDIIN)"};
    return type <= 4 ? kTypes[type] : "(INVALID)";
}

// Looks for an exact match over the full 32 bits, so the order of the entries does not matter.
const char* ControlTypeName(uint32_t type) {
    static constexpr struct {
        uint32_t type;
        const char* name;
    } kTypes[] = {
        {0x00000000, "(CONTROLTYPE_CUSTOM)"},       {0x10010000, "(CONTROLTYPE_BOOLEANMETER)"},
        {0x10020000, "(CONTROLTYPE_SIGNEDMETER)"},  {0x10020001, "(CONTROLTYPE_PEAKMETER)"},
        {0x10030000, "(CONTROLTYPE_UNSIGNEDMETER)"}, {0x20010000, "(CONTROLTYPE_BOOLEAN)"},
        {0x20010001, "(CONTROLTYPE_ONOFF)"},        {0x20010002, "(CONTROLTYPE_MUTE)"},
        {0x20010003, "(CONTROLTYPE_MONO)"},         {0x20010004, "(CONTROLTYPE_LOUDNESS)"},
        {0x20010005, "(CONTROLTYPE_STEREOENH)"},    {0x20012277, "(CONTROLTYPE_BASS_BOOST)"},
        {0x21010000, "(CONTROLTYPE_BUTTON)"},       {0x30040000, "(CONTROLTYPE_DECIBELS)"},
        {0x30020000, "(CONTROLTYPE_SIGNED)"},       {0x30030000, "(CONTROLTYPE_UNSIGNED)"},
        {0x30050000, "(CONTROLTYPE_PERCENT)"},      {0x40020000, "(CONTROLTYPE_SLIDER)"},
        {0x40020001, "(CONTROLTYPE_PAN)"},          {0x40020002, "(CONTROLTYPE_QSOUNDPAN)"},
        {0x50030000, "(CONTROLTYPE_FADER)"},        {0x50030001, "(CONTROLTYPE_VOLUME)"},
        {0x50030002, "(CONTROLTYPE_BASS)"},         {0x50030003, "(CONTROLTYPE_TREBLE)"},
        {0x50030004, "(CONTROLTYPE_EQUALIZER)"},    {0x70010000, "(CONTROLTYPE_SINGLESELECT)"},
        {0x70010001, "(CONTROLTYPE_MUX)"},          {0x71010000, "(CONTROLTYPE_MULTIPLESELECT)"},
        {0x71010001, "(CONTROLTYPE_MIXER)"},        {0x60030000, "(CONTROLTYPE_MICROTIME)"},
        {0x61030000, "(CONTROLTYPE_MILLITIME)"},
    };
    for (const auto& t : kTypes)
        if (t.type == type) return t.name;
    return "(INVALID)";
}

// Names are joined in a fixed order: 0x80000001 gives "(CONTROLF_UNIFORM)(CONTROLF_DISABLED)".
// Zero, or flags with only other bits set, give "(INVALID)".
std::string ControlFlagNames(uint32_t flags) {
    std::string names;
    if (flags & 0x1) names += "(CONTROLF_UNIFORM)";
    if (flags & 0x2) names += "(CONTROLF_MULTIPLE)";
    if (flags & 0x80000000u) names += "(CONTROLF_DISABLED)";
    return names.empty() ? "(INVALID)" : names;
}

}  // namespace

// The sink is called with lock_ held, so one dump is not mixed with changes made through this
// object, and a slow sink delays its other callers.
void MixerManager::DumpAll() {
    if (!trace_) return;
    ScopedEngineLock hold(*lock_);
    char line[160];
    const auto emit = [&](const char* label, uint32_t value, const std::string& name) {
        // The buffer is reused for each line, and snprintf cuts a text that would not fit, so the
        // result is terminated either way.
        std::snprintf(line, sizeof(line), "%s: 0x%x %s", label, value, name.c_str());
        trace_(line);
    };
    const auto dumpControls = [&](const MixerLineInfo& l) {
        for (const MixerControlInfo& c : l.controls) {
            // The mask leaves only the class bits in the printed number: 0x50030001 is shown as
            // 0x50000000, while the next line shows the full type.
            emit("class type             ", c.type & 0xF0000000u, ControlClassName(c.type));
            emit("control type           ", c.type, ControlTypeName(c.type));
            emit("control support flags  ", c.flags, ControlFlagNames(c.flags));
        }
    };
    const int count = mixers_.MixerCount();
    // Mixers past kMaxMixers are left out here, whereas EnumerateSpeakers refuses the whole set.
    for (int i = 0; i < count && i < kMaxMixers; ++i) {
        std::vector<MixerLineInfo> destinations;
        if (!mixers_.Destinations(i, &destinations)) continue;
        for (const MixerLineInfo& d : destinations) {
            emit("status & support flags ", d.flags, LineFlagName(d.flags));
            emit("component type         ", d.componentType, ComponentName(d.componentType));
            emit("media device type      ", d.targetType, MediaTypeName(d.targetType));
            dumpControls(d);
            for (const MixerLineInfo& s : d.sources) {
                // The top bit is added so that LineFlagName reads the value as a source: 0x1
                // becomes 0x80000001, "(ACTIVE SOURCE)", and 0 becomes "(INACTIVE SOURCE)".
                // Without it an active source would be named as a destination.
                emit("status & support flags ", s.flags | 0x80000000u, LineFlagName(s.flags | 0x80000000u));
                emit("component type         ", s.componentType, ComponentName(s.componentType));
                emit("media device type      ", s.targetType, MediaTypeName(s.targetType));
                dumpControls(s);
            }
        }
    }
}

}  // namespace simpleWren
