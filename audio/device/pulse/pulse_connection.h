// A connection to the PulseAudio server on a threaded main loop: PulseAudio's
// own thread runs the callbacks; every other thread takes the main-loop lock
// (Lock) around calls into libpulse. Used by one output device; its methods
// may be called from the device's caller thread and its render thread.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simpleWren {

struct PulseSinkInfo {
    std::string name;         // the device identifier
    std::string description;  // the friendly name
    uint32_t rate = 0;
    uint8_t channels = 0;
    pa_sample_format_t format = PA_SAMPLE_INVALID;
    bool mute = false;
};

class PulseConnection {
public:
    PulseConnection() = default;
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Connects to the default server (PULSE_SERVER and the client
    // configuration say which); false when no server answers.
    bool Connect(const char* clientName);
    void Disconnect();
    bool connected() const { return context_ != nullptr; }

    void Lock() { pa_threaded_mainloop_lock(mainloop_); }
    void Unlock() { pa_threaded_mainloop_unlock(mainloop_); }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    // Main-loop lock held by the caller for the next three.
    bool ListSinks(std::vector<PulseSinkInfo>* sinks);
    bool DefaultSinkName(std::string* name);
    // Runs an operation to its end (the lock is released while waiting).
    bool Complete(pa_operation* operation);

private:
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

// Whether a PulseAudio server can be reached now.
bool PulseServerReachable();

}  // namespace simpleWren
