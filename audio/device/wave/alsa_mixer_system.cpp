// The mixer interface on ALSA's simple mixer: the mixers are the control
// devices of AlsaMixerNames(); each has one destination, the first of
// "Master", "Speaker", "Headphone" with a playback volume (headphones for the
// last), with its volume and its playback switch as mute (switch off = muted);
// "PCM" is its wave-out source. The wave output always feeds the line, so it
// counts at least one connection. Control ids: element ordinal × 16 + 1
// (volume) or + 2 (mute); line ids: the element ordinal × 16.
#include "audio/device/wave/alsa_names.h"
#include "audio/device/wave/mixer_system.h"

#include <alsa/asoundlib.h>

#include <map>
#include <string>

namespace simpleWren {
namespace {

// The caller owns the returned handle and must close it. If a step after opening fails, the
// half-built handle is closed here and null is returned.
snd_mixer_t* OpenMixer(const std::string& name) {
    QuietAlsa();
    snd_mixer_t* mixer = nullptr;
    if (snd_mixer_open(&mixer, 0) < 0) return nullptr;
    if (snd_mixer_attach(mixer, name.c_str()) < 0 || snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer) < 0) {
        snd_mixer_close(mixer);
        return nullptr;
    }
    return mixer;
}

// Ordinals count elements from 0 in the mixer's own order, the same count Destinations uses. An id
// therefore stays usable on another handle only while that order is unchanged. An ordinal past the
// end gives null.
snd_mixer_elem_t* ElementAt(snd_mixer_t* mixer, uint32_t ordinal) {
    uint32_t i = 0;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e), ++i)
        if (i == ordinal) return e;
    return nullptr;
}

// For ordinal 3 the line id is 48, the volume control 49 and the mute control 50. A control is
// listed only if the element has it, so a line may carry none.
MixerLineInfo LineOf(snd_mixer_elem_t* elem, uint32_t ordinal, uint32_t type) {
    MixerLineInfo line;
    line.lineId = ordinal * 16;
    line.componentType = type;
    line.flags = kMixerLineActive;
    line.targetType = kMixerTargetWaveOut;  // playback elements only
    if (snd_mixer_selem_has_playback_volume(elem)) line.controls.push_back({ordinal * 16 + 1, kMixerControlVolume, 0x1});
    if (snd_mixer_selem_has_playback_switch(elem)) line.controls.push_back({ordinal * 16 + 2, kMixerControlMute, 0x1});
    return line;
}

// Destinations works on a short-lived handle of its own, while SetValue, GetValue and Bounds need
// an earlier Open for the same mixer index and fail without it.
class AlsaMixerSystem final : public MixerSystem {
public:
    ~AlsaMixerSystem() override {
        for (auto& [index, mixer] : open_) snd_mixer_close(mixer);
    }

    int MixerCount() override { return static_cast<int>(AlsaMixerNames().size()); }

    // False means a bad index or a mixer that could not be opened. A mixer with no suitable
    // element still gives true, with an empty list.
    bool Destinations(int index, std::vector<MixerLineInfo>* out) override {
        out->clear();
        const std::vector<std::string> names = AlsaMixerNames();
        if (index < 0 || index >= static_cast<int>(names.size())) return false;
        snd_mixer_t* mixer = OpenMixer(names[index]);
        if (mixer == nullptr) return false;
        snd_mixer_elem_t* chosen = nullptr;
        uint32_t chosenOrdinal = 0;
        uint32_t chosenType = kMixerDstSpeakers;
        snd_mixer_elem_t* pcm = nullptr;
        uint32_t pcmOrdinal = 0;
        // The name order outranks the element order: with "Headphone" at ordinal 0 and "Master" at
        // 2, the first pass picks "Master" and its volume id becomes 33. Once something is chosen,
        // the inner loop's condition ends the later passes at once.
        for (const char* wanted : {"Master", "Speaker", "Headphone"}) {
            uint32_t i = 0;
            for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr && chosen == nullptr;
                 e = snd_mixer_elem_next(e), ++i) {
                // An element with the right name but only a switch is passed over, so the search
                // can fall through to the next name.
                if (std::string(snd_mixer_selem_get_name(e)) == wanted && snd_mixer_selem_has_playback_volume(e)) {
                    chosen = e;
                    chosenOrdinal = i;
                    if (std::string(wanted) == "Headphone") chosenType = kMixerDstHeadphones;
                }
            }
        }
        uint32_t i = 0;
        for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e), ++i)
            if (std::string(snd_mixer_selem_get_name(e)) == "PCM") {
                // The scan does not stop at a match, so the last element named "PCM" wins if
                // several share the name.
                pcm = e;
                pcmOrdinal = i;
            }
        if (chosen != nullptr) {
            MixerLineInfo line = LineOf(chosen, chosenOrdinal, chosenType);
            if (pcm != nullptr && pcm != chosen) line.sources.push_back(LineOf(pcm, pcmOrdinal, kMixerSrcWaveOut));
            line.connections = line.sources.empty() ? 1u : static_cast<uint32_t>(line.sources.size());
            out->push_back(std::move(line));
        }
        snd_mixer_close(mixer);
        return true;
    }

    bool Open(int index) override {
        // Closing first keeps a reopen from leaking the old handle. It also means that a failed
        // reopen leaves the mixer closed.
        Close(index);
        const std::vector<std::string> names = AlsaMixerNames();
        if (index < 0 || index >= static_cast<int>(names.size())) return false;
        snd_mixer_t* mixer = OpenMixer(names[index]);
        if (mixer == nullptr) return false;
        open_[index] = mixer;
        return true;
    }

    void Close(int index) override {
        const auto it = open_.find(index);
        if (it == open_.end()) return;
        snd_mixer_close(it->second);
        open_.erase(it);
    }

    bool SetValue(int index, uint32_t control, uint32_t value) override {
        snd_mixer_elem_t* e = Element(index, control);
        if (e == nullptr) return false;
        // The low four bits pick the control and the rest the element: 33 is volume on element 2,
        // 34 is mute on the same one. Low bits other than 1 are handled as mute. Volumes are in
        // the element's raw units, as reported by Bounds.
        if ((control & 15) == 1) return snd_mixer_selem_set_playback_volume_all(e, static_cast<long>(value)) == 0;
        // The ALSA switch is on when sound passes, so the mute value is inverted here and again in
        // GetValue.
        return snd_mixer_selem_set_playback_switch_all(e, value != 0 ? 0 : 1) == 0;
    }

    bool GetValue(int index, uint32_t control, uint32_t* value) override {
        snd_mixer_elem_t* e = Element(index, control);
        if (e == nullptr) return false;
        if ((control & 15) == 1) {
            long v = 0;
            // Front left stands for the whole element, which matches SetValue writing all channels
            // alike. If another program sets the channels apart, only this one is reported.
            if (snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v) != 0) return false;
            *value = static_cast<uint32_t>(v);
            return true;
        }
        int on = 1;
        if (snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on) != 0) return false;
        *value = on ? 0 : 1;
        return true;
    }

    bool Bounds(int index, uint32_t control, uint32_t* minimum, uint32_t* maximum, uint32_t* steps) override {
        snd_mixer_elem_t* e = Element(index, control);
        // Only volume has a range. For a range of 0 to 87 the step count is 87, the number of
        // moves between the ends rather than the number of values.
        if (e == nullptr || (control & 15) != 1) return false;
        long lo = 0, hi = 0;
        if (snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) != 0) return false;
        *minimum = static_cast<uint32_t>(lo);
        *maximum = static_cast<uint32_t>(hi);
        *steps = static_cast<uint32_t>(hi - lo);
        return true;
    }

private:
    // The element behind a control id, with its values refreshed.
    snd_mixer_elem_t* Element(int index, uint32_t control) {
        const auto it = open_.find(index);
        if (it == open_.end()) return nullptr;
        // Pending events must be handled before reading, or the handle would keep showing cached
        // values after another program changed the mixer.
        snd_mixer_handle_events(it->second);
        return ElementAt(it->second, control >> 4);
    }

    std::map<int, snd_mixer_t*> open_;
};

}  // namespace

std::unique_ptr<MixerSystem> CreateAlsaMixerSystem() { return std::make_unique<AlsaMixerSystem>(); }

}  // namespace simpleWren
