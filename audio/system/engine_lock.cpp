/*
 * Implements the engine's lock by forwarding entry and exit to a critical section that each lock
 * object owns for its lifetime.
 */
#include "audio/system/engine_lock.h"

#include "compat/kernel/critical_section.h"

namespace simpleWren {
namespace {

class CriticalSectionLock final : public EngineLock {
public:
    void Enter() override { section_.enter(); }
    void Leave() override { section_.leave(); }

private:
    compat::critical_section section_;
};

}  // namespace

std::unique_ptr<EngineLock> CreateEngineLock() { return std::make_unique<CriticalSectionLock>(); }

}  // namespace simpleWren
