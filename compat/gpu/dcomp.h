// DirectComposition of the software device, record-only: a device makes
// targets for windows and visuals, visuals take a swap chain as content, a
// target takes a root visual, and Commit records what is composed. Nothing is
// shown: composition swap chains only count their presents.
#pragma once

#include <cstdint>

#include "compat/gpu/dxgi.h"

namespace compat::gpu {

inline constexpr IID IID_IDCompositionDevice{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x04, 0, 0, 0, 0, 0x01}};

class IDCompositionVisual : public IUnknown {
public:
    virtual HRESULT SetContent(IUnknown* content) = 0;

protected:
    ~IDCompositionVisual() = default;
};

class IDCompositionTarget : public IUnknown {
public:
    virtual HRESULT SetRoot(IDCompositionVisual* visual) = 0;

protected:
    ~IDCompositionTarget() = default;
};

class IDCompositionDevice : public IUnknown {
public:
    virtual HRESULT CreateTargetForHwnd(HWND window, BOOL topmost, IDCompositionTarget** out) = 0;
    virtual HRESULT CreateVisual(IDCompositionVisual** out) = 0;
    virtual HRESULT Commit() = 0;

protected:
    ~IDCompositionDevice() = default;
};

HRESULT DCompositionCreateDevice(IDXGIDevice* device, const IID& iid, void** out);

// What the composition of a window last committed: whether its root visual
// has a swap chain as content, and how many commits were made.
struct composition_record {
    bool has_target = false;
    bool topmost = false;
    bool root_has_content = false;
    uint64_t commits = 0;
};
composition_record committed_composition(HWND window);

}  // namespace compat::gpu
