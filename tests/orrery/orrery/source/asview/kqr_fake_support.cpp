#include "tests/orrery/orrery/source/asview/kqr_fake_support.h"

#include <dlfcn.h>

#include "compat/module/module.h"

namespace fake_kqr {

namespace {

// F is deduced from the table field, so the symbol takes the type declared in the shared header.
template <class F>
bool Resolve(void* module, const char* name, F* out) {
    *out = reinterpret_cast<F>(dlsym(module, name));
    return *out != nullptr;
}

hooks* Load() {
    static hooks loaded;
    const std::string path = compat::program_folder() + "/libkqrshare.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept open for the program's life
    if (!module) return nullptr;
    // One missing hook fails the whole load, so users of a non-null table need not check its
    // fields.
    if (!Resolve(module, "fake_kqr_reset", &loaded.reset) || !Resolve(module, "fake_kqr_script", &loaded.script) ||
        !Resolve(module, "fake_kqr_script_create", &loaded.script_create) ||
        !Resolve(module, "fake_kqr_call_count", &loaded.call_count) ||
        !Resolve(module, "fake_kqr_call_at", &loaded.call_at) ||
        !Resolve(module, "fake_kqr_live_objects", &loaded.live_objects) ||
        !Resolve(module, "fake_kqr_fire_sharing_event", &loaded.fire_sharing_event) ||
        !Resolve(module, "fake_kqr_fire_remote_event", &loaded.fire_remote_event))
        return nullptr;
    return &loaded;
}

}  // namespace

const hooks* api() {
    // A failed load is remembered too and is not tried again.
    static const hooks* once = Load();
    return once;
}

std::vector<fake_kqr_call> calls() {
    std::vector<fake_kqr_call> out;
    const hooks* h = api();
    if (!h) return out;
    const uint32_t n = h->call_count();
    for (uint32_t i = 0; i < n; ++i) {
        fake_kqr_call c{};
        // Count and fetch lock separately, so an index that a reset has since removed is skipped.
        if (h->call_at(i, &c)) out.push_back(c);
    }
    return out;
}

std::vector<int> slots(int object) {
    std::vector<int> out;
    for (const auto& c : calls())
        if (c.object == object) out.push_back(c.slot);
    return out;
}

std::vector<fake_kqr_call> calls_of(int object, int slot) {
    std::vector<fake_kqr_call> out;
    for (const auto& c : calls())
        if (c.object == object && c.slot == slot) out.push_back(c);
    return out;
}

}  // namespace fake_kqr
