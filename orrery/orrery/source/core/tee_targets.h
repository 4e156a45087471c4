// The target list a tee embeds: any number of inputs of one media kind, each
// held with one reference and told through its guard when it joins or leaves.
//
// Thread: any. The list lock is held across ForEach, so a target must not add
// or remove targets of the same tee from inside a delivery.
#pragma once

#include <algorithm>
#include <vector>

#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

template <class Kind>
class CTeeTargets {
public:
    using Input = typename Kind::Input;

    CTeeTargets() { teeLock.Init(0); }
    ~CTeeTargets() {
        CAutoLock hold(teeLock);
        for (Input* t : targets_) {
            TellGuardDisconnect(t, Kind::guard);
            t->Release();
        }
        targets_.clear();
    }
    CTeeTargets(const CTeeTargets&) = delete;
    CTeeTargets& operator=(const CTeeTargets&) = delete;

    // 0 added (or null), 1 already a target, the target guard's refusal.
    ErrorCode Add(Input* input) {
        if (input == nullptr) return err::ok;
        CAutoLock hold(teeLock);
        if (std::find(targets_.begin(), targets_.end(), input) != targets_.end()) return err::nothing;
        const ErrorCode guard = AskGuardConnect(input, Kind::guard);
        if (guard != err::ok) return guard;
        targets_.push_back(input);
        input->AddRef();
        return err::ok;
    }

    // 0 whether or not it was a target.
    ErrorCode Remove(Input* input) {
        CAutoLock hold(teeLock);
        const auto it = std::find(targets_.begin(), targets_.end(), input);
        if (it == targets_.end() || input == nullptr) return err::ok;
        targets_.erase(it);
        TellGuardDisconnect(input, Kind::guard);
        input->Release();
        return err::ok;
    }

    // 1 past the end (out untouched); 0x80000003 null out.
    ErrorCode Get(uint32_t index, Input** out) {
        if (out == nullptr) return err::invalid_argument;
        CAutoLock hold(teeLock);
        if (index >= targets_.size()) return err::nothing;
        *out = targets_[index];
        (*out)->AddRef();
        return err::ok;
    }

    // 0 present, 1 absent, 0x80000003 null.
    ErrorCode Has(Input* input) {
        if (input == nullptr) return err::invalid_argument;
        CAutoLock hold(teeLock);
        return std::find(targets_.begin(), targets_.end(), input) != targets_.end() ? err::ok : err::nothing;
    }

    // Calls f(const std::vector<Input*>&) with the list locked.
    template <class F>
    void WithTargets(F&& f) {
        CAutoLock hold(teeLock);
        f(static_cast<const std::vector<Input*>&>(targets_));
    }

    // The tightest size limit of the targets that tell (0 from a target
    // means none); no limit when none tells.
    ErrorCode QueryLimits(uint32_t limits[2]) {
        if (limits == nullptr) return err::invalid_argument;
        CAutoLock hold(teeLock);
        limits[0] = limits[1] = kNoLimit;
        for (Input* t : targets_) {
            IInputQuery* query = nullptr;
            if (t->QueryInterface(Kind::query, reinterpret_cast<void**>(&query)) != err::ok || !query) continue;
            uint32_t theirs[2] = {kNoLimit, kNoLimit};
            const ErrorCode r = query->QueryLimits(theirs);
            query->Release();
            if (Failed(r)) continue;
            for (int i = 0; i < 2; ++i) {
                const uint32_t v = theirs[i] == 0 ? kNoLimit : theirs[i];
                limits[i] = std::min(limits[i], v);
            }
        }
        return err::ok;
    }

private:
    CCriticalSection teeLock;
    std::vector<Input*> targets_;  // one reference each
};

}  // namespace Orrery
