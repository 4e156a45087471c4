// The audio engine's thread: calls a function with its context again and again
// until the function answers false or the thread is told to end. Start, Stop,
// SetNotAlive and Terminate are called by the thread's owner (one controlling
// thread at a time); SetNotAlive may also be called by the thread itself.
#pragma once

#include <cstdint>
#include <memory>

namespace simpleWren {

// Priority codes.
inline constexpr int kPriorityBelowNormal = 1;
inline constexpr int kPriorityNormal = 2;
inline constexpr int kPriorityAboveNormal = 3;
inline constexpr int kPriorityHighest = 4;
inline constexpr int kPriorityTimeCritical = 5;

using EngineThreadFunction = bool (*)(void* context);

class EngineThread {
public:
    virtual ~EngineThread() = default;
    // The loop ends after the current call of the function.
    virtual void SetNotAlive() = 0;
    // Starts the thread and returns once it runs; false when it cannot start.
    virtual bool Start(uint32_t* threadId) = 0;
    virtual bool SetAffinity(const int* /*processors*/, uint32_t /*count*/) { return false; }
    // Asks the loop to end and waits for it: true when it ended within
    // 2000 ms. A later thread is still waited for (traced) before Stop
    // returns false: its function may be using the owner's context, which
    // the owner is then free to destroy.
    virtual bool Stop() = 0;
    // Ends the loop without the grace period's answer: false when a thread
    // was still running (it, too, has ended when Terminate returns).
    virtual bool Terminate() { return false; }
};

// `name` (at most 63 characters are kept) names the thread; null leaves it
// unnamed. Other priority codes than 1..5 leave the priority unchanged.
std::unique_ptr<EngineThread> CreateEngineThread(EngineThreadFunction function, void* context, int priority,
                                                 const char* name);

}  // namespace simpleWren
