// The process-wide holder of what the media graph shares: system information,
// settings, one clock, and 26 services made on first use and shared by every
// element that asks for them. Each service slot has its own lock; creating a
// media-AI sub-host takes the LUM binding slot while holding its own (lock
// order: sub-host slot, then binding slot). Init and Teardown run under the
// factory's lock.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/login_assets.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/core/system_info.h"
#include "orrery/orrery/source/core/task_worker.h"
#include "orrery/orrery/source/core/time_services.h"

namespace Orrery {

// A one-pointer box holding an interface reference (slots 0 to 3 hand it out).
template <class Interface>
struct InterfaceBox {
    com_ptr<Interface> pointer;
};

// Sub-host indexes of the named users (AcquireLumSubHost(index)).
inline constexpr int kLumFaceDetectionSubHost = 5;
inline constexpr int kLumGestureSubHost = 6;
inline constexpr int kLumNdiSubHost = 7;
inline constexpr int kLumMediaPlayerSubHost = 8;

enum class RuntimeSlot : int {
    plain_allocator = 0,
    frame_allocator = 1,
    time_schedule = 2,
    task_worker = 3,
    opencl_binding = 4,
    codec_binding = 5,
    pqm_binding = 6,
    lum_sub_host_1 = 7,  // … lum_sub_host_9 = 15
    lum_binding = 16,
    login_assets = 17,
    screen_capture_loader = 18,
    turbojpeg_loader = 19,
    png_loader = 20,
    media_foundation_loader = 21,
    d3d9_loader = 22,
    d3d11_loader = 23,
    dxgi_loader = 24,
    dcomp_loader = 25,
};
inline constexpr int kRuntimeSlotCount = 26;
inline constexpr int kLumSubHostCount = 9;

class COrreryRuntime {
public:
    static COrreryRuntime& Instance();
    ~COrreryRuntime();
    COrreryRuntime(const COrreryRuntime&) = delete;
    COrreryRuntime& operator=(const COrreryRuntime&) = delete;

    bool Init();
    // Destroys every service whatever its users; a later Init starts empty.
    void Teardown();

    CSystemInfo* SystemInfo() const { return system_info_.get(); }
    CSettings* Settings() const { return settings_.get(); }
    // The shared clock holder (valid between Init and Teardown).
    InterfaceBox<IClock>* Clock() const { return clock_.get(); }

    InterfaceBox<IMemoryBufferAllocator>* AcquireMemoryAllocator();
    InterfaceBox<IMemoryBufferAllocator>* AcquireMemoryAllocatorIfCreated();
    void ReleaseMemoryAllocator(InterfaceBox<IMemoryBufferAllocator>* service);
    InterfaceBox<IMemoryBufferAllocator>* AcquireFrameAllocator();
    InterfaceBox<IMemoryBufferAllocator>* AcquireFrameAllocatorIfCreated();
    void ReleaseFrameAllocator(InterfaceBox<IMemoryBufferAllocator>* service);
    InterfaceBox<ITimeSchedule>* AcquireTimeSchedule();
    InterfaceBox<ITimeSchedule>* AcquireTimeScheduleIfCreated();
    void ReleaseTimeSchedule(InterfaceBox<ITimeSchedule>* service);
    InterfaceBox<ITaskWorker>* AcquireTaskWorker();
    InterfaceBox<ITaskWorker>* AcquireTaskWorkerIfCreated();
    void ReleaseTaskWorker(InterfaceBox<ITaskWorker>* service);
    CRvcVmkWrapper* AcquireRvcVmkWrapper();
    CRvcVmkWrapper* AcquireRvcVmkWrapperIfCreated();
    void ReleaseRvcVmkWrapper(CRvcVmkWrapper* service);
    CRvcWrapper* AcquireRvcWrapper();
    CRvcWrapper* AcquireRvcWrapperIfCreated();
    void ReleaseRvcWrapper(CRvcWrapper* service);
    CPqmWrapper* AcquirePqmWrapper();
    CPqmWrapper* AcquirePqmWrapperIfCreated();
    void ReleasePqmWrapper(CPqmWrapper* service);
    // index 1 to 9: slots 7 to 15.
    CLumSubHostHolder* AcquireLumSubHost(int index);
    CLumSubHostHolder* AcquireLumSubHostIfCreated(int index);
    void ReleaseLumSubHost(int index, CLumSubHostHolder* service);
    CLumWrapper* AcquireLumWrapper();
    CLumWrapper* AcquireLumWrapperIfCreated();
    void ReleaseLumWrapper(CLumWrapper* service);
    CHLLoginLayout* AcquireLoginAssets();
    CHLLoginLayout* AcquireLoginAssetsIfCreated();
    void ReleaseLoginAssets(CHLLoginLayout* service);
    // Loaders: slot 18 to 25.
    CModuleLoader* AcquireLoader(RuntimeSlot slot);
    CModuleLoader* AcquireLoaderIfCreated(RuntimeSlot slot);
    void ReleaseLoader(RuntimeSlot slot, CModuleLoader* service);

    // The named forms of the loader slots. "d3d9.dll": entries 0
    // "Direct3DCreate9" and 1 "Direct3DCreate9Ex" (either null when the module
    // lacks it); "d3d11.dll" (entry 0 "D3D11CreateDevice"), "dxgi.dll" (0
    // "CreateDXGIFactory", 1 and 2 its later forms, null when absent) and
    // "dcomp.dll" (0 "DCompositionCreateDevice"); "kqrshare.dll",
    // "turbojpeg.dll", "libpng.dll" beside the program and Media Foundation:
    // null when the module cannot be loaded.
#define ORRERY_LOADER_FORMS(Name, Slot)                                                                   \
    CModuleLoader* Acquire##Name##Loader() { return AcquireLoader(RuntimeSlot::Slot); }                   \
    CModuleLoader* Acquire##Name##LoaderIfCreated() { return AcquireLoaderIfCreated(RuntimeSlot::Slot); } \
    void Release##Name##Loader(CModuleLoader* loader) { ReleaseLoader(RuntimeSlot::Slot, loader); }
    ORRERY_LOADER_FORMS(KqrShare, screen_capture_loader)
    ORRERY_LOADER_FORMS(TurboJpeg, turbojpeg_loader)
    ORRERY_LOADER_FORMS(Png, png_loader)
    ORRERY_LOADER_FORMS(MediaFoundation, media_foundation_loader)
    ORRERY_LOADER_FORMS(D3d9, d3d9_loader)
    ORRERY_LOADER_FORMS(D3d11, d3d11_loader)
    ORRERY_LOADER_FORMS(Dxgi, dxgi_loader)
    ORRERY_LOADER_FORMS(Dcomp, dcomp_loader)
#undef ORRERY_LOADER_FORMS

    // The named forms of the sub-host slots: AcquireLumSubHost1 (slot 7) to
    // AcquireLumSubHost9 (slot 15).
#define ORRERY_SUB_HOST_FORMS(N)                                                                   \
    CLumSubHostHolder* AcquireLumSubHost##N() { return AcquireLumSubHost(N); }                     \
    CLumSubHostHolder* AcquireLumSubHost##N##IfCreated() { return AcquireLumSubHostIfCreated(N); } \
    void ReleaseLumSubHost##N(CLumSubHostHolder* service) { ReleaseLumSubHost(N, service); }
    ORRERY_SUB_HOST_FORMS(1)
    ORRERY_SUB_HOST_FORMS(2)
    ORRERY_SUB_HOST_FORMS(3)
    ORRERY_SUB_HOST_FORMS(4)
    ORRERY_SUB_HOST_FORMS(5)
    ORRERY_SUB_HOST_FORMS(6)
    ORRERY_SUB_HOST_FORMS(7)
    ORRERY_SUB_HOST_FORMS(8)
    ORRERY_SUB_HOST_FORMS(9)
#undef ORRERY_SUB_HOST_FORMS

    // The use count of a slot (for tests and diagnostics).
    int32_t UseCount(RuntimeSlot slot);
    // Changes with every Teardown: a use taken before it is not given back
    // after it (the service it named is gone).
    uint32_t Generation() const { return generation_.load(std::memory_order_acquire); }

    // Face detectors running; changed by the detectors themselves.
    std::atomic<int32_t> face_detector_count{0};

private:
    COrreryRuntime();

    struct Slot {
        CCriticalSection lock;
        void* service = nullptr;
        int32_t count = 0;
        void (*destroy)(void*) = nullptr;
    };

    // Under the slot's lock: the service, made by `make` when missing (null on failure).
    void* Acquire(int index, void* (*make)(int index), void (*destroy)(void*));
    void* AcquireIfCreated(int index);
    void Release(int index, void* service);
    static bool FreedAtZero(int index);

    std::unique_ptr<CSystemInfo> system_info_;
    std::unique_ptr<CSettings> settings_;
    std::unique_ptr<InterfaceBox<IClock>> clock_;
    Slot slots_[kRuntimeSlotCount];
    std::atomic<uint32_t> generation_{0};
};

}  // namespace Orrery
