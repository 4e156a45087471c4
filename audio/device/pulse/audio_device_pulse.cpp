/*
 * Plays the core's audio through a PulseAudio stream. Init connects, a select call picks the sink,
 * InitPlayout opens a paused stream and tells the core its format, and StartPlayout launches
 * RenderThread, which answers the server's requests with whole 10-ms blocks pulled from the core.
 * Two locks nest: lock_ guards the device's fields and is taken first, then the mainloop lock,
 * held around the stream and context calls. The callbacks run on the mainloop's own thread and
 * only signal. StopPlayout ends the render thread before it releases the stream.
 */
#include "audio/device/pulse/audio_device_pulse.h"

#include "audio/playout_core.h"
#include "audio/system/engine_trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace simpleWren {
namespace {

constexpr int kCandidateRates[] = {48000, 44100, 16000, 96000, 32000, 8000};
constexpr const char* kNotAvailable = "<Device not available>";

void CopyText(char* dst, const std::string& text) {
    // With the buffer zeroed and at most 127 bytes copied, the text is terminated even when it is
    // cut short.
    std::memset(dst, 0, kDeviceNameBytes);
    std::strncpy(dst, text.c_str(), kDeviceNameBytes - 1);
}

// Wakes InitPlayout, which waits on the mainloop for the stream to become ready or fail.
void SignalStreamState(pa_stream*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// Runs when the server wants more data. It only sets the event, so the core's work is done on the
// render thread and does not hold up the mainloop.
void SignalSamplesReady(pa_stream*, size_t, void* userdata) { static_cast<EngineEvent*>(userdata)->Set(); }

// Wakes the thread that waits in Complete for a cork, drain or flush to finish.
void SignalSuccess(pa_stream*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void SignalContextSuccess(pa_context*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

AudioDevicePulse::AudioDevicePulse(bool silentOutput)
    : silentOutput_(silentOutput),
      lock_(CreateEngineLock()),
      volumeLock_(CreateEngineLock()),
      samplesReady_(CreateEngineEvent()),
      started_(CreateEngineEvent()),
      shutdown_(CreateEngineEvent()) {}

AudioDevicePulse::~AudioDevicePulse() {
    // The order matters: the stream belongs to the connection's context, so it is released before
    // the connection is closed.
    StopPlayout();
    Terminate();
    pulse_.Disconnect();
}

int AudioDevicePulse::Init() {
    ScopedEngineLock hold(*lock_);
    if (initialized_) return 0;
    // Event creation can fail in the constructor, which has no result to return; it is reported
    // here, and the later code uses the events unchecked.
    if (!samplesReady_ || !started_ || !shutdown_) return -1;
    playoutWarning_ = 0;
    playoutError_ = 0;
    if (!pulse_.Connect("vantor")) {
        EngineTrace("no PulseAudio server can be reached");
        return -1;
    }
    pulse_.Lock();
    std::vector<PulseSinkInfo> sinks;
    // The list only feeds the trace, so a failed listing does not fail Init.
    if (pulse_.ListSinks(&sinks)) {
        for (const PulseSinkInfo& s : sinks)
            EngineTrace("output endpoint \"%s\" (%s): %u Hz, %u channels%s", s.description.c_str(), s.name.c_str(),
                        s.rate, s.channels, s.mute ? ", muted" : "");
    }
    pulse_.Unlock();
    initialized_ = true;
    return 0;
}

int AudioDevicePulse::Terminate() {
    ScopedEngineLock hold(*lock_);
    if (!initialized_) return 0;
    initialized_ = false;
    playing_ = false;
    speakerInitialized_ = false;
    // A device has to be selected again after the next Init. The connection itself stays open
    // until the destructor.
    endpointSelected_ = false;
    return 0;
}

int16_t AudioDevicePulse::GetDeviceCount() {
    ScopedEngineLock hold(*lock_);
    if (!pulse_.connected()) return -1;
    pulse_.Lock();
    std::vector<PulseSinkInfo> sinks;
    const bool listed = pulse_.ListSinks(&sinks);
    pulse_.Unlock();
    // The cap keeps a count above 32,767 from turning negative in the 16-bit result, where it
    // would look like a failure.
    return listed ? static_cast<int16_t>(std::min<size_t>(sinks.size(), 0x7FFF)) : -1;
}

int AudioDevicePulse::GetDeviceName(uint16_t index, char name[kDeviceNameBytes], char id[kDeviceNameBytes]) {
    ScopedEngineLock hold(*lock_);
    if (name == nullptr || !pulse_.connected()) return -1;
    pulse_.Lock();
    std::vector<PulseSinkInfo> sinks;
    std::string defaultName;
    const bool listed = pulse_.ListSinks(&sinks);
    // Index 0xFFFF asks for the default sink. Its name is fetched under the same mainloop lock as
    // the list it is then looked up in.
    if (index == 0xFFFF) pulse_.DefaultSinkName(&defaultName);
    pulse_.Unlock();
    if (!listed) return -1;
    const PulseSinkInfo* sink = nullptr;
    if (index == 0xFFFF) {
        for (const PulseSinkInfo& s : sinks)
            if (s.name == defaultName) sink = &s;
    } else if (index < sinks.size()) {
        sink = &sinks[index];
    } else {
        return -1;
    }
    // A default sink that is not in the list still fills the buffers with the placeholder text,
    // but the result is -1.
    CopyText(name, sink && !sink->description.empty() ? sink->description : kNotAvailable);
    if (id != nullptr) CopyText(id, sink && !sink->name.empty() ? sink->name : kNotAvailable);
    return sink != nullptr ? 0 : -1;
}

int AudioDevicePulse::SelectDevice(uint16_t index) {
    ScopedEngineLock hold(*lock_);
    if (playoutInitialized_ || !pulse_.connected()) return -1;
    pulse_.Lock();
    std::vector<PulseSinkInfo> sinks;
    const bool listed = pulse_.ListSinks(&sinks);
    pulse_.Unlock();
    if (!listed || index >= sinks.size()) return -1;
    // The name, not the index, identifies the sink from here on, so a sink added or removed later
    // does not shift the choice.
    sinkName_ = sinks[index].name;
    endpointSelected_ = true;
    useIndex_ = true;
    deviceIndex_ = index;
    return 0;
}

int AudioDevicePulse::SelectDefaultDevice(int kind) {
    ScopedEngineLock hold(*lock_);
    if (playoutInitialized_ || !pulse_.connected()) return -1;
    // PulseAudio has one default sink for every role.
    pulse_.Lock();
    std::string name;
    const bool found = pulse_.DefaultSinkName(&name);
    pulse_.Unlock();
    if (!found) return -1;
    sinkName_ = name;
    endpointSelected_ = true;
    // Makes SelectedSink ask for the default again at each lookup, so a default that changes
    // before InitPlayout is followed.
    useIndex_ = false;
    defaultKind_ = kind;
    return 0;
}

// Looks the selection up in a fresh list, so it fails when the sink has gone away. The caller
// holds the mainloop lock.
bool AudioDevicePulse::SelectedSink(PulseSinkInfo* out) {
    std::vector<PulseSinkInfo> sinks;
    if (!pulse_.ListSinks(&sinks)) return false;
    std::string name = sinkName_;
    if (!useIndex_) pulse_.DefaultSinkName(&name);
    for (const PulseSinkInfo& s : sinks) {
        if (s.name == name) {
            *out = s;
            return true;
        }
    }
    return false;
}

int AudioDevicePulse::InitSpeaker() {
    ScopedEngineLock hold(*lock_);
    if (playing_ || !endpointSelected_) return -1;
    pulse_.Lock();
    PulseSinkInfo sink;
    const bool found = SelectedSink(&sink);
    pulse_.Unlock();
    if (!found) return -1;
    // The default may have moved since the selection; SetMute addresses the sink by this stored
    // name.
    sinkName_ = sink.name;
    speakerInitialized_ = true;
    return 0;
}

int AudioDevicePulse::SpeakerAvailable(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (!endpointSelected_) return -1;
    if (out) *out = true;
    return 0;
}

int AudioDevicePulse::VolumeAvailable(bool* out) {
    if (out) *out = pulse_.connected();
    return 0;
}

// Sets the volume of this stream alone, not of the sink, and does not wait for the server's
// answer. Without a stream it does nothing: the value stays in volume_ and InitPlayout applies it.
// A volume of 128 gives about half the amplitude. The caller holds the mainloop lock.
void AudioDevicePulse::ApplyVolume() {
    if (stream_ == nullptr) return;
    pa_cvolume volume;
    // The session volume scales the amplitude linearly, 255 = unchanged.
    pa_cvolume_set(&volume, static_cast<unsigned>(channels_.load()), pa_sw_volume_from_linear(volume_.load() / 255.0));
    pa_operation* op = pa_context_set_sink_input_volume(pulse_.context(), pa_stream_get_index(stream_), &volume,
                                                        nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
}

int AudioDevicePulse::SetSpeakerVolume(uint32_t volume) {
    if (!speakerInitialized_ || !endpointSelected_ || volume > 255) return -1;
    // volumeLock_ is taken before lock_; code that needs both has to keep this order or two
    // threads could block each other.
    ScopedEngineLock hold(*volumeLock_);
    volume_ = volume;
    ScopedEngineLock device(*lock_);
    pulse_.Lock();
    ApplyVolume();
    pulse_.Unlock();
    return 0;
}

int AudioDevicePulse::GetSpeakerVolume(uint32_t* out) {
    if (!speakerInitialized_) return -1;
    ScopedEngineLock hold(*volumeLock_);
    if (out) *out = volume_.load();
    return 0;
}

int AudioDevicePulse::GetMaxSpeakerVolume(uint32_t* out) {
    if (!speakerInitialized_) return -1;
    if (out) *out = 255;
    return 0;
}

int AudioDevicePulse::GetMinSpeakerVolume(uint32_t* out) {
    if (!speakerInitialized_) return -1;
    if (out) *out = 0;
    return 0;
}

int AudioDevicePulse::GetSpeakerVolumeStep(uint16_t* out) {
    if (!speakerInitialized_) return -1;
    if (out) *out = 1;
    return 0;
}

int AudioDevicePulse::MuteAvailable(bool* out) {
    ScopedEngineLock hold(*lock_);
    pulse_.Lock();
    PulseSinkInfo sink;
    // Without a selection the lookup is skipped and the answer is false, still with result 0.
    const bool found = endpointSelected_ && SelectedSink(&sink);
    pulse_.Unlock();
    if (out) *out = found;
    return 0;
}

int AudioDevicePulse::SetMute(bool on) {
    ScopedEngineLock hold(*lock_);
    if (!endpointSelected_) return -1;
    pulse_.Lock();
    // Mutes the sink itself, and so other programs that play on it too, unlike the volume, which
    // touches this stream only. Complete waits until the server has answered.
    const bool done = pulse_.Complete(pa_context_set_sink_mute_by_name(pulse_.context(), sinkName_.c_str(), on ? 1 : 0,
                                                                       &SignalContextSuccess, pulse_.mainloop()));
    pulse_.Unlock();
    return done ? 0 : -1;
}

int AudioDevicePulse::GetMute(bool* out) {
    ScopedEngineLock hold(*lock_);
    if (!endpointSelected_) return -1;
    pulse_.Lock();
    PulseSinkInfo sink;
    const bool found = SelectedSink(&sink);
    pulse_.Unlock();
    if (!found) return -1;
    if (out) *out = sink.mute;
    return 0;
}

int AudioDevicePulse::StereoAvailable(bool* out) {
    if (out) *out = true;
    return 0;
}

int AudioDevicePulse::SetStereo(bool on) {
    ScopedEngineLock hold(*lock_);
    channelOrder_[0] = on ? 2 : 1;
    channelOrder_[1] = on ? 1 : 2;
    // Holds until InitPlayout replaces it with the channel count of the opened stream, which
    // GetStereo then reports.
    channels_ = on ? 2 : 1;
    return 0;
}

int AudioDevicePulse::GetStereo(bool* out) {
    if (out) *out = channels_.load() == 2;
    return 0;
}

int AudioDevicePulse::SetBufferMode(int type, uint16_t ms) {
    ScopedEngineLock hold(*lock_);
    bufferType_ = type;
    if (type == 0) fixedBufferMs_ = ms;
    return 0;
}

int AudioDevicePulse::GetBufferMode(int* type, uint16_t* ms) {
    ScopedEngineLock hold(*lock_);
    if (type) *type = bufferType_;
    // Adaptive modes report the measured delay, the fixed mode the length that was set.
    if (ms) *ms = bufferType_ != 0 ? static_cast<uint16_t>(playoutDelayMs_.load()) : fixedBufferMs_;
    return 0;
}

int AudioDevicePulse::GetPlayoutDelay(uint16_t* out) {
    if (out) *out = static_cast<uint16_t>(playoutDelayMs_.load());
    return 0;
}

void AudioDevicePulse::AttachCore(PlayoutCore* core) {
    core_.store(core, std::memory_order_release);
    if (core != nullptr) {
        // The real format is known only once InitPlayout has seen the sink, and it is passed to
        // the core attached at that time, so the core has to be attached before InitPlayout.
        core->SetSampleRate(0);
        core->SetChannels(0);
    }
}

// Playout is closed after the probe, even if it was open before.
int AudioDevicePulse::ProbePlayout(bool* out) { return ProbeByOpening(out); }

int AudioDevicePulse::InitPlayout() {
    ScopedEngineLock hold(*lock_);
    if (playing_) return -1;
    if (playoutInitialized_) return 0;
    if (!endpointSelected_) return -1;
    // InitSpeaker takes lock_ for itself. Its result is not needed here, because a sink that has
    // gone is caught by the lookup below.
    hold.Release();
    InitSpeaker();
    ScopedEngineLock again(*lock_);

    pulse_.Lock();
    PulseSinkInfo sink;
    if (!SelectedSink(&sink)) {
        pulse_.Unlock();
        return -1;
    }
    // The server mixes any format; only the sink's own format counts as
    // supported, so that the search below keeps its order of preference.
    int rate = 0, channels = 0;
    for (int candidate : kCandidateRates) {
        for (uint16_t ch : channelOrder_) {
            // The first match wins, since rate is no longer 0 after it. A 48,000 Hz stereo sink in
            // 16-bit format matches here; the same sink in float format matches nothing and takes
            // the branch below, ending at the same rate and channels.
            if (rate == 0 && sink.format == PA_SAMPLE_S16LE && static_cast<int>(sink.rate) == candidate &&
                sink.channels == ch) {
                rate = candidate;
                channels = ch;
            }
        }
    }
    if (rate == 0) {
        // The sink's own rate and channels in 16-bit PCM (what a float mix
        // format is rewritten to); the fields come from the format used.
        rate = static_cast<int>(sink.rate);
        channels = sink.channels;
    }
    // The channel count has to fit the 8-bit field of the sample specification and PulseAudio's
    // own limit.
    if (rate <= 0 || rate > 192000 || channels <= 0 || channels > static_cast<int>(PA_CHANNELS_MAX)) {
        pulse_.Unlock();
        EngineTrace("output endpoint \"%s\" has no usable format", sink.name.c_str());
        return -1;
    }
    pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    pa_stream* stream = pa_stream_new(pulse_.context(), "vantor playout", &spec, nullptr);
    bool ready = false;
    if (stream != nullptr) {
        // Both callbacks are set before connecting, so that no state change or data request is
        // missed.
        pa_stream_set_state_callback(stream, &SignalStreamState, pulse_.mainloop());
        pa_stream_set_write_callback(stream, &SignalSamplesReady, samplesReady_.get());
        const uint32_t frameBytes = 2u * static_cast<uint32_t>(channels);
        // A 44.1 kHz stream asks for 30 ms; the others for the stand-in's
        // default of 60 ms, which rides out a busy machine's scheduling.
        const uint32_t bufferMs = rate == 44100 ? 30 : 60;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<uint32_t>(-1);
        // For 48,000 Hz stereo this is 48 * 60 * 4 = 11,520 bytes, and a 10-ms block is 1,920. At
        // 44,100 Hz the division gives 44, so 30 ms come to 5,280 bytes.
        attr.tlength = static_cast<uint32_t>(rate) / 1000 * bufferMs * frameBytes;
        // Whole 10-ms blocks are written, so up to a block less than asked
        // for may be buffered: playback (re)starts once one block is there,
        // or a stream that ran dry would wait for data never asked for.
        attr.minreq = static_cast<uint32_t>(rate) / 100 * frameBytes;
        attr.prebuf = attr.minreq;
        attr.fragsize = static_cast<uint32_t>(-1);
        // The stream starts corked, that is paused, so that RenderThread can fill the buffer
        // before sound begins. The two timing flags keep the latency figures up to date for the
        // render loop to read.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream, sink.name.c_str(), &attr, flags, nullptr, nullptr) == 0) {
            // The wait gives up the mainloop lock while it blocks, which lets the connection
            // proceed. A wake-up may have another cause, so the state is read again each time.
            for (;;) {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                if (state == PA_STREAM_READY) {
                    ready = true;
                    break;
                }
                if (!PA_STREAM_IS_GOOD(state)) break;
                pa_threaded_mainloop_wait(pulse_.mainloop());
            }
        }
        if (!ready) {
            EngineTrace("Error details: %s", pa_strerror(pa_context_errno(pulse_.context())));
            // The callbacks go first, so that disconnecting does not call back into this device.
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
    }
    // On failure these fields are stored too, with a null stream_, but playoutInitialized_ stays
    // false and StartPlayout refuses to run.
    stream_ = stream;
    sampleRate_ = rate;
    channels_ = channels;
    // Frames, not single samples: 441 at 44,100 Hz, whatever the channel count.
    samplesPer10ms_ = rate / 100;
    // Brings in a volume that was set before this stream existed.
    if (ready) ApplyVolume();
    pulse_.Unlock();
    if (!ready) return -1;
    // The core learns the format before playout counts as initialized, and so before the render
    // thread can ask it for a block.
    if (PlayoutCore* core = core_.load(std::memory_order_acquire)) {
        core->SetSampleRate(rate);
        core->SetChannels(static_cast<uint8_t>(channels));
    }
    playoutInitialized_ = true;
    return 0;
}

// Clears the callbacks before disconnecting, because one of them points at samplesReady_. It may
// be called without a stream; StopPlayout calls it under lock_.
void AudioDevicePulse::ReleaseStream() {
    pulse_.Lock();
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    pulse_.Unlock();
}

int AudioDevicePulse::StartPlayout() {
    if (!playoutInitialized_) return -1;
    {
        ScopedEngineLock hold(*lock_);
        // One thread at a time: StopPlayout has to take the old one before a new one can start.
        if (thread_ || playing_) return 0;
        // A signal left from an earlier run would end the wait below too soon, or stop the new
        // render loop at once.
        started_->Reset();
        shutdown_->Reset();
        thread_ = CreateEngineThread(&AudioDevicePulse::ThreadFunction, this, kPriorityTimeCritical,
                                     "webrtc_core_audio_render_thread");
        if (!thread_->Start(nullptr)) {
            thread_.reset();
            return -1;
        }
    }
    // Waits without lock_, which RenderThread needs for its preparation. After a timeout the
    // thread is left for StopPlayout to end.
    if (started_->Wait(1000) != kEventSignaled) return -1;
    playing_ = true;
    return 0;
}

int AudioDevicePulse::StopPlayout() {
    if (!playoutInitialized_) return 0;
    std::unique_ptr<EngineThread> thread;
    {
        ScopedEngineLock hold(*lock_);
        // The thread is taken under the lock but stopped outside it, since the render loop needs
        // lock_ to finish its round.
        thread = std::move(thread_);
    }
    if (thread) {
        // The order matters: the render thread sleeps on samplesReady_ and looks at shutdown_
        // after waking, so the stop request has to be in place before the wake-up.
        shutdown_->Set();
        samplesReady_->Set();
        if (!thread->Stop()) {
            playing_ = false;
            playoutInitialized_ = false;
            return -1;
        }
    }
    ScopedEngineLock hold(*lock_);
    shutdown_->Reset();
    // Only now, with the thread ended, does nothing else use the stream.
    ReleaseStream();
    playing_ = false;
    playoutInitialized_ = false;
    playoutDelayMs_ = 0;
    return 0;
}

uint64_t AudioDevicePulse::PullTicks() {
    ScopedEngineLock hold(*lock_);
    // Nanoseconds spent in the core's RequestPlayoutData, summed over the blocks.
    return pullTicks_;
}

bool AudioDevicePulse::ThreadFunction(void* context) {
    static_cast<AudioDevicePulse*>(context)->RenderThread();
    return false;  // one run of the render loop per start
}

// Fills the buffer with silence and starts the stream, then feeds it block by block until a stop
// or an error. A stop lets the buffered sound finish; an error discards it and is reported to the
// core's sink.
int AudioDevicePulse::RenderThread() {
    ScopedEngineLock hold(*lock_);
    const int rate = sampleRate_.load();
    const int channels = channels_.load();
    const int frameBytes = 2 * channels;
    const int blockFrames = samplesPer10ms_;
    std::vector<int16_t> block(static_cast<size_t>(blockFrames) * channels, 0);
    bool failed = stream_ == nullptr || blockFrames <= 0;
    if (!failed) {
        pulse_.Lock();
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
        // Uses the length the server granted, which may differ from the one asked for; without it,
        // two blocks.
        const size_t bufferBytes = attr != nullptr ? attr->tlength : static_cast<size_t>(blockFrames) * frameBytes * 2;
        std::vector<uint8_t> silence(bufferBytes, 0);
        // A full buffer of silence gives the core that much time to deliver its first block.
        failed = pa_stream_write(stream_, silence.data(), silence.size(), nullptr, 0, PA_SEEK_RELATIVE) != 0;
        framesWritten_ = bufferBytes / static_cast<size_t>(frameBytes);
        // A first estimate until the loop measures the delay: 11,520 bytes of 48,000 Hz stereo are
        // 2,880 frames or 60 ms, which gives 70.
        playoutDelayMs_ = static_cast<int>(framesWritten_ * 1000 / static_cast<uint64_t>(rate)) + 10;
        if (!failed) failed = !pulse_.Complete(pa_stream_cork(stream_, 0, &SignalSuccess, pulse_.mainloop()));
        pulse_.Unlock();
    }
    // From here lock_ is taken round by round, so that other calls get their turn.
    hold.Release();
    started_->Set();

    bool shutdown = false;
    while (!failed) {
        const int waited = samplesReady_->Wait(5000);
        // Checked before the result of the wait, so that a requested stop is not taken for an
        // error.
        if (shutdown_->Wait(0) == kEventSignaled) {
            shutdown = true;
            break;
        }
        // A server that asks for nothing during five seconds counts as failed.
        if (waited != kEventSignaled) {
            failed = true;
            break;
        }
        ScopedEngineLock loop(*lock_);
        if (stream_ == nullptr) {
            failed = true;
            break;
        }
        pulse_.Lock();
        const size_t writable = pa_stream_writable_size(stream_);
        pulse_.Unlock();
        if (writable == static_cast<size_t>(-1)) {
            failed = true;
            break;
        }
        const int freeFrames = static_cast<int>(writable / static_cast<size_t>(frameBytes));
        // Only whole blocks are written. With 4,800 bytes free in stereo there are 1,200 frames:
        // two blocks of 480 go out and the room for 240 is left for a later round.
        for (int n = freeFrames / blockFrames; n > 0 && !failed; --n) {
            int produced;
            std::chrono::steady_clock::duration pull{};
            {
                // Producing a block can take long, so other device calls may run meanwhile;
                // stream_ is checked again afterwards.
                ScopedEngineUnlock open(*lock_);
                const auto start = std::chrono::steady_clock::now();
                PlayoutCore* core = core_.load(std::memory_order_acquire);
                produced = core != nullptr ? core->RequestPlayoutData(blockFrames) : -1;
                pull = std::chrono::steady_clock::now() - start;
            }
            pullTicks_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(pull).count());
            if (produced == -1 || stream_ == nullptr) {
                failed = true;
                break;
            }
            // In silent mode the core still produces at the normal pace, but zeros are written in
            // place of its data.
            if (silentOutput_) std::fill(block.begin(), block.end(), 0);
            else core_.load(std::memory_order_acquire)->GetPlayoutData(block.data());
            pulse_.Lock();
            // Without a free callback PulseAudio copies the data, so the same block can be filled
            // again in the next round.
            failed = pa_stream_write(stream_, block.data(), block.size() * 2, nullptr, 0, PA_SEEK_RELATIVE) != 0;
            pulse_.Unlock();
            framesWritten_ += static_cast<uint64_t>(blockFrames);
        }
        pulse_.Lock();
        pa_usec_t latency = 0;
        int negative = 0;
        // Microseconds are rounded to the nearest millisecond: 60,400 gives 60 and 60,500 gives
        // 61. If the query fails, the previous value stays.
        if (pa_stream_get_latency(stream_, &latency, &negative) == 0)
            playoutDelayMs_ = negative ? 0 : static_cast<int>((latency + 500) / 1000);
        pulse_.Unlock();
    }

    ScopedEngineLock end(*lock_);
    if (stream_ != nullptr) {
        pulse_.Lock();
        // The drain waits for the sound still buffered, and StopPlayout waits for this thread, so
        // a normal stop takes about that long.
        if (shutdown) {
            // Let the buffered sound play out, then pause the stream.
            pulse_.Complete(pa_stream_drain(stream_, &SignalSuccess, pulse_.mainloop()));
        }
        pulse_.Complete(pa_stream_cork(stream_, 1, &SignalSuccess, pulse_.mainloop()));
        // Drops what is still buffered, so that old sound does not come out later.
        if (failed) pulse_.Complete(pa_stream_flush(stream_, &SignalSuccess, pulse_.mainloop()));
        pulse_.Unlock();
    }
    if (!failed) return 0;
    EngineTrace("render thread ends on an error");
    // Stays set when there is no sink to tell; once the sink has been called it is cleared.
    playoutError_ = 1;
    end.Release();
    // The sink may stop playback from inside the call: it is made without the
    // device lock.
    PlayoutCore* core = core_.load(std::memory_order_acquire);
    if (core != nullptr && core->sink() != nullptr) {
        core->sink()->OnDeviceError(1);
        playoutError_ = 0;
    }
    return -1;
}

}  // namespace simpleWren
