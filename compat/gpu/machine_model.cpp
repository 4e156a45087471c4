/*
 * Holds one process-wide machine model and answers questions about it under a single mutex. The
 * model is filled with the default on first use unless set_machine_model came first, and callers
 * get copies or single values, not references into it. fault_point changes the shared model as it
 * uses up rule counts. Window occlusion lives beside the model, so replacing the model leaves it
 * alone.
 */
#include "compat/gpu/machine_model.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "compat/gpu/detail/objects.h"
#include "compat/window/display.h"

namespace compat::gpu {
namespace {

struct model_state {
    std::mutex lock;
    bool configured = false;
    machine_model model;
    std::set<compat::win::hwnd> occluded;
    uint64_t generation = 0;
};

model_state& state() {
    // Allocated and not deleted, so it stays usable while other static objects are being
    // destroyed.
    static auto* s = new model_state();
    return *s;
}

// The caller must hold s.lock, and the reference is valid only while it does. Building the default
// here does not move the generation.
machine_model& current_locked(model_state& s) {
    if (!s.configured) {
        s.model = default_machine_model();
        s.configured = true;
    }
    return s.model;
}

}  // namespace

machine_model default_machine_model() {
    machine_model m;
    adapter_model a;
    a.description = u"Vantor Software Device";
    a.vendor = 0x1AF4;
    a.device = 0x1050;
    a.luid = {0x0000C0DE, 0};
    a.driver_version[0] = 31;
    a.driver_version[1] = 0;
    a.driver_version[2] = 101;
    a.driver_version[3] = 2111;
    const size_t monitors = compat::win::get_display_model().monitors.size();
    for (size_t i = 0; i < monitors; ++i) a.monitors.push_back(static_cast<int>(i));
    m.adapters.push_back(a);
    return m;
}

machine_model get_machine_model() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return current_locked(s);
}

unsigned machine_row_threads() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return current_locked(s).row_threads;
}

bool machine_pixel_by_pixel() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return current_locked(s).pixel_by_pixel;
}

void set_machine_model(const machine_model& model) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.model = model;
    s.configured = true;
    ++s.generation;
}

uint64_t machine_model_generation() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.generation;
}

// Saves a copy, including the fault counts left at that moment, and restores it on destruction.
// Nested scopes must end in reverse order. Entering and leaving each raise the generation.
scoped_machine_model::scoped_machine_model(const machine_model& model) : previous_(get_machine_model()) {
    set_machine_model(model);
}
scoped_machine_model::~scoped_machine_model() { set_machine_model(previous_); }

// The first rule that names the call and is not used up decides the outcome; later ones are not
// consulted.
HRESULT fault_point(const char* call) {
    auto& s = state();
    HRESULT result = S_OK;
    bool raise = false;
    {
        std::lock_guard lock(s.lock);
        for (fault_rule& rule : current_locked(s).faults) {
            if (rule.call != call || rule.count == 0) continue;
            // A count of 2 goes to 1, then 0, and the third call skips the rule. Negative counts
            // are not reduced, so they do not run out.
            if (rule.count > 0) --rule.count;
            raise = rule.raise;
            result = rule.result;
            break;
        }
    }
    // Thrown after the lock is released. The exception keeps only the pointer, so call should be a
    // string literal or outlive it.
    if (raise) throw driver_fault(call);
    return result;
}

// Copies the adapter, so the result stays valid after the model is replaced; out is untouched when
// nothing matches.
bool find_adapter(const LUID& luid, adapter_model& out) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    for (const adapter_model& a : current_locked(s).adapters)
        if (a.luid == luid) {
            out = a;
            return true;
        }
    return false;
}

bool program_buildable(const std::string& name) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    const auto& list = current_locked(s).unbuildable_programs;
    return std::find(list.begin(), list.end(), name) == list.end();
}

void set_window_occluded(compat::win::hwnd window, bool occluded) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    if (occluded)
        s.occluded.insert(window);
    else
        s.occluded.erase(window);
}

bool window_occluded(compat::win::hwnd window) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.occluded.count(window) != 0;
}

void remove_devices(const LUID* adapter, HRESULT reason) { detail::remove_live_devices(adapter, reason); }

int64_t live_device_objects(ID3D11Device* device) { return detail::live_children(device); }

uint64_t overlapping_context_calls() { return detail::overlap_count().load(); }

}  // namespace compat::gpu
