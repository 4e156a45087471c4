/*
 * Keeps a process-wide table, keyed by window, of what was last committed. Setters on visuals and
 * targets change only the objects; a device's Commit walks its targets, and each copies its state
 * into the table under the lock. committed_composition reads that table back, so a change is
 * invisible there until the next Commit.
 */
#include "compat/gpu/dcomp.h"

#include <map>
#include <mutex>

#include "compat/gpu/detail/objects.h"
#include "compat/gpu/machine_model.h"

namespace compat::gpu {
namespace {

struct records {
    std::mutex lock;
    std::map<HWND, composition_record> windows;
};

records& all() {
    // Never deleted, so the table stays usable even during static destruction.
    static auto* r = new records();
    return *r;
}

template <class Interface>
class simple_object : public detail::object_base, public Interface {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown) {
            *out = static_cast<Interface*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    UINT AddRef() override { return add_ref(); }
    UINT Release() override { return release(); }
};

class visual final : public simple_object<IDCompositionVisual> {
public:
    HRESULT SetContent(IUnknown* content) override {
        // Only the presence of content is kept; no reference is taken on it.
        has_content = content != nullptr;
        return S_OK;
    }
    bool has_content = false;
};

class target final : public simple_object<IDCompositionTarget> {
public:
    target(HWND window, bool topmost) : window_(window), topmost_(topmost) {}
    HRESULT SetRoot(IDCompositionVisual* root) override {
        // The unchecked downcast requires a visual made by this file's CreateVisual; null clears
        // the root.
        root_ = detail::ref<visual>(static_cast<visual*>(root));
        return S_OK;
    }
    void commit() {
        auto& r = all();
        std::lock_guard lock(r.lock);
        // The first commit creates the entry, which outlives target and device, so the count
        // continues across devices.
        composition_record& c = r.windows[window_];
        c.has_target = true;
        c.topmost = topmost_;
        c.root_has_content = root_ && root_->has_content;
        ++c.commits;
    }

private:
    HWND window_;
    bool topmost_;
    detail::ref<visual> root_;
};

class device final : public simple_object<IDCompositionDevice> {
public:
    HRESULT CreateTargetForHwnd(HWND window, BOOL topmost, IDCompositionTarget** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (HRESULT f = fault_point("IDCompositionDevice::CreateTargetForHwnd"); FAILED(f)) return f;
        auto* t = new target(window, topmost != 0);
        // The new object's initial reference goes to the caller and this adds a second, so a
        // target the caller releases is still committed.
        targets_.push_back(detail::ref<target>(t));
        *out = t;
        return S_OK;
    }
    HRESULT CreateVisual(IDCompositionVisual** out) override {
        if (!out) return E_INVALIDARG;
        *out = new visual();
        return S_OK;
    }
    HRESULT Commit() override {
        if (HRESULT f = fault_point("IDCompositionDevice::Commit"); FAILED(f)) return f;
        // Two targets on one window raise its count by 2 per Commit, and the later one's state
        // remains.
        for (auto& t : targets_) t->commit();
        return S_OK;
    }

private:
    std::vector<detail::ref<target>> targets_;
};

}  // namespace

HRESULT DCompositionCreateDevice(IDXGIDevice* dxgi, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT f = fault_point("DCompositionCreateDevice"); FAILED(f)) return f;
    if (!dxgi || !(iid == IID_IDCompositionDevice)) return E_INVALIDARG;
    *out = static_cast<IDCompositionDevice*>(new device());
    return S_OK;
}

composition_record committed_composition(HWND window) {
    auto& r = all();
    std::lock_guard lock(r.lock);
    // find, unlike operator[], adds no entry for a window never committed.
    auto it = r.windows.find(window);
    return it == r.windows.end() ? composition_record{} : it->second;
}

}  // namespace compat::gpu
