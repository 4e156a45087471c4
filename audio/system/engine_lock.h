// The audio engine's lock: a recursive critical section (the owning thread may
// enter it again). Any thread may use it; the engine never holds one of these
// while it calls logging.
#pragma once

#include <memory>

namespace simpleWren {

class EngineLock {
public:
    virtual ~EngineLock() = default;
    virtual void Enter() = 0;
    virtual void Leave() = 0;
};

std::unique_ptr<EngineLock> CreateEngineLock();

// Enters a lock for its lifetime; Release() leaves it early (once).
class ScopedEngineLock {
public:
    explicit ScopedEngineLock(EngineLock& lock) : lock_(&lock) { lock_->Enter(); }
    ~ScopedEngineLock() { Release(); }
    ScopedEngineLock(const ScopedEngineLock&) = delete;
    ScopedEngineLock& operator=(const ScopedEngineLock&) = delete;
    void Release() {
        if (lock_ != nullptr) {
            lock_->Leave();
            lock_ = nullptr;
        }
    }

private:
    EngineLock* lock_;
};

// Leaves a held lock for its lifetime and enters it again at the end: the
// device threads use it around a pull from the playout core.
class ScopedEngineUnlock {
public:
    explicit ScopedEngineUnlock(EngineLock& lock) : lock_(lock) { lock_.Leave(); }
    ~ScopedEngineUnlock() { lock_.Enter(); }
    ScopedEngineUnlock(const ScopedEngineUnlock&) = delete;
    ScopedEngineUnlock& operator=(const ScopedEngineUnlock&) = delete;

private:
    EngineLock& lock_;
};

}  // namespace simpleWren
