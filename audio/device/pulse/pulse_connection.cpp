/*
 * Connects to a PulseAudio server through libpulse's threaded main loop and answers queries about
 * its sinks and default sink. Connect starts the loop thread, then waits for the context to become
 * ready. Queries start an asynchronous operation and block in Complete, while callbacks on the
 * loop thread fill the caller's containers and signal the loop. Signal and wait share the
 * main-loop lock, so callers hold it around the queries, whereas Connect and Disconnect take it
 * themselves and release it before stopping the thread.
 */
#include "audio/device/pulse/pulse_connection.h"

#include "audio/system/engine_trace.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstring>

namespace simpleWren {
namespace {

// The loop thread signals the render thread's wake-ups (the samples-ready
// event), so it asks for the real-time class too; a refusal is traced and the
// loop runs on at its priority.
void RaiseLoopThread(pa_threaded_mainloop*, void*) {
    // Runs on the loop thread itself, so pthread_self names the right thread. The lowest
    // SCHED_FIFO priority already ranks above normally scheduled threads.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != 0) EngineTrace("PulseAudio loop thread: real-time priority refused (%s)", std::strerror(error));
}

// Besides driving the wait in Connect, this wakes Complete when the context fails, so that a
// cancelled operation does not leave its caller waiting.
void SignalMainloop(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct SinkListRequest {
    pa_threaded_mainloop* mainloop;
    std::vector<PulseSinkInfo>* sinks;
};

void OnSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* request = static_cast<SinkListRequest*>(userdata);
    if (eol == 0 && info != nullptr) {
        PulseSinkInfo sink;
        sink.name = info->name ? info->name : "";
        sink.description = info->description ? info->description : "";
        sink.rate = info->sample_spec.rate;
        sink.channels = info->sample_spec.channels;
        sink.format = info->sample_spec.format;
        sink.mute = info->mute != 0;
        request->sinks->push_back(std::move(sink));
    }
    // A non-zero eol ends the list, positive at its end and negative on an error. Both must
    // signal, or Complete would not wake.
    if (eol != 0) pa_threaded_mainloop_signal(request->mainloop, 0);
}

struct ServerInfoRequest {
    pa_threaded_mainloop* mainloop;
    std::string* name;
};

void OnServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* request = static_cast<ServerInfoRequest*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) *request->name = info->default_sink_name;
    pa_threaded_mainloop_signal(request->mainloop, 0);
}

}  // namespace

PulseConnection::~PulseConnection() { Disconnect(); }

bool PulseConnection::Connect(const char* clientName) {
    // A repeated call keeps the existing connection and ignores the new client name.
    if (context_ != nullptr) return true;
    mainloop_ = pa_threaded_mainloop_new();
    if (mainloop_ == nullptr) return false;
    pa_threaded_mainloop_set_name(mainloop_, "vantor_pulse_loop");
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
        return false;
    }
    Lock();
    // Queuing the call changes the loop's own lists, which the loop thread
    // reads while it holds the lock: queue it under the lock too.
    pa_threaded_mainloop_once_unlocked(mainloop_, &RaiseLoopThread, nullptr);
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(mainloop_), clientName);
    bool ready = false;
    if (context != nullptr) {
        pa_context_set_state_callback(context, &SignalMainloop, mainloop_);
        // NOAUTOSPAWN keeps libpulse from launching a server, so an absent one counts as a
        // failure.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            for (;;) {
                const pa_context_state_t state = pa_context_get_state(context);
                if (state == PA_CONTEXT_READY) {
                    ready = true;
                    break;
                }
                if (!PA_CONTEXT_IS_GOOD(state)) break;
                // Waiting releases the lock, which lets the loop thread advance the context and
                // signal. The state is read again after each wake-up.
                pa_threaded_mainloop_wait(mainloop_);
            }
        }
        if (!ready) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }
    context_ = context;
    Unlock();
    if (!ready) {
        // The loop must be stopped without its lock held, because stopping joins the loop thread,
        // which needs that lock to finish.
        pa_threaded_mainloop_stop(mainloop_);
        pa_threaded_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
    return ready;
}

void PulseConnection::Disconnect() {
    if (mainloop_ == nullptr) return;
    Lock();
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    Unlock();
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
}

// Consumes the operation's reference. Null and cancelled operations both give false.
bool PulseConnection::Complete(pa_operation* operation) {
    if (operation == nullptr) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

bool PulseConnection::ListSinks(std::vector<PulseSinkInfo>* sinks) {
    if (context_ == nullptr) return false;
    sinks->clear();
    // The request can live on the stack because Complete returns only once the operation has
    // stopped running.
    SinkListRequest request{mainloop_, sinks};
    return Complete(pa_context_get_sink_info_list(context_, &OnSinkInfo, &request));
}

bool PulseConnection::DefaultSinkName(std::string* name) {
    if (context_ == nullptr) return false;
    name->clear();
    ServerInfoRequest request{mainloop_, name};
    // A finished query without a default sink leaves the name empty and also gives false.
    return Complete(pa_context_get_server_info(context_, &OnServerInfo, &request)) && !name->empty();
}

bool PulseServerReachable() {
    PulseConnection probe;
    return probe.Connect("vantor-probe");
}

}  // namespace simpleWren
