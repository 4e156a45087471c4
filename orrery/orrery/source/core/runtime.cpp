/*
 * Keeps the process's shared services in a table of slots, each filled at its first successful
 * Acquire and counted from then on. The typed accessors hand Acquire a slot with its make and
 * destroy functions, and each pointer goes back through the matching Release. A service whose
 * count falls to 0 stays for the next user unless FreedAtZero names its slot; Teardown frees what
 * is left. Each slot has its own lock, held while its service is made or destroyed. System
 * information, settings and clock stand outside the table and are set up by Init.
 */
#include "orrery/orrery/source/core/runtime.h"

#include <new>

#include "compat/clock/clock.h"

namespace Orrery {

namespace {

constexpr const char* kFrameAllocatorTag = "CFrameMemoryBufferAllocatorWrapper::m_pFrameMemoryBufferAllocator";
constexpr uint32_t kSharedAlignment = 64;

// The kind and mode flag of the media-AI sub-host of each slot 7 to 15.
struct SubHostKind {
    uint32_t kind;
    uint32_t mode;
};
constexpr SubHostKind kSubHostKinds[kLumSubHostCount] = {{1, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 0},
                                                         {1, 0}, {4, 0}, {2, 0}, {3, 0}};

constexpr int Index(RuntimeSlot slot) { return static_cast<int>(slot); }

// T must be the type that the slot's make function turned into void*, since a cast from void*
// adjusts no base-class offset.
template <class T>
void Delete(void* service) {
    delete static_cast<T*>(service);
}

template <class Interface>
InterfaceBox<Interface>* Boxed(com_ptr<Interface> pointer) {
    if (!pointer) return nullptr;
    // The box takes over the reference; if it cannot be allocated, the parameter still holds the
    // reference and drops it on return.
    auto* box = new (std::nothrow) InterfaceBox<Interface>();
    if (box != nullptr) box->pointer = std::move(pointer);
    return box;
}

void* MakePlainAllocator(int) {
    com_ptr<IMemoryBufferAllocator> allocator;
    if (CMemoryBufferAllocator::Create(kSharedAlignment, allocator.put()) != err::ok) return nullptr;
    return Boxed(std::move(allocator));
}

void* MakeFrameAllocator(int) {
    com_ptr<IMemoryBufferAllocator> allocator;
    if (CRecyclableMemoryBufferAllocator::Create(kFrameAllocatorTag, kSharedAlignment, allocator.put()) != err::ok) {
        return nullptr;
    }
    return Boxed(std::move(allocator));
}

void* MakeTimeSchedule(int) {
    com_ptr<ITimeSchedule> schedule;
    if (CTimeSchedule::Create(schedule.put()) != err::ok) return nullptr;
    return Boxed(std::move(schedule));
}

void* MakeTaskWorker(int) {
    com_ptr<ITaskWorker> worker;
    if (CTaskWorker::Create(worker.put()) != err::ok) return nullptr;
    return Boxed(std::move(worker));
}

template <class Binding>
void* MakeLoaded(int) {
    auto* binding = new (std::nothrow) Binding();
    if (binding != nullptr && !binding->Load()) {
        delete binding;
        return nullptr;
    }
    return binding;
}

// Unlike MakeLoaded, this calls no Load, so a non-null result says only that the object was
// allocated.
void* MakeRvcWrapper(int) { return new (std::nothrow) CRvcWrapper(); }

void* MakeSubHost(int index) {
    auto* holder = new (std::nothrow) CLumSubHostHolder();
    // The table starts at the first sub-host slot: AcquireLumSubHost(7) passes that slot plus 6,
    // which picks entry 6, kind 4 and mode 0.
    const SubHostKind& kind = kSubHostKinds[index - Index(RuntimeSlot::lum_sub_host_1)];
    if (holder != nullptr && !holder->Create(kind.kind, kind.mode)) {
        delete holder;
        return nullptr;
    }
    return holder;
}

void* MakeLoginAssets(int) { return new (std::nothrow) CHLLoginLayout(); }

// A slot without a case gets the DirectComposition spec, so a new loader slot needs a case of its
// own. Media Foundation does not come here, as MakeLoader builds its class directly.
const LoaderSpec& SpecOf(int index) {
    switch (static_cast<RuntimeSlot>(index)) {
        case RuntimeSlot::screen_capture_loader: return ScreenCaptureSpec();
        case RuntimeSlot::turbojpeg_loader: return TurboJpegSpec();
        case RuntimeSlot::png_loader: return PngWriterSpec();
        case RuntimeSlot::d3d9_loader: return Direct3D9Spec();
        case RuntimeSlot::d3d11_loader: return Direct3D11Spec();
        case RuntimeSlot::dxgi_loader: return DxgiSpec();
        default: return DirectCompositionSpec();
    }
}

void* MakeLoader(int index) {
    CModuleLoader* loader = nullptr;
    if (index == Index(RuntimeSlot::media_foundation_loader)) {
        loader = new (std::nothrow) CMediaFoundationLoader();
    } else {
        loader = new (std::nothrow) CModuleLoader(SpecOf(index));
    }
    if (loader != nullptr && !loader->Load()) {
        delete loader;
        return nullptr;
    }
    return loader;
}

bool IsLoaderSlot(RuntimeSlot slot) {
    // Relies on the loader slots being contiguous in the enum; AcquireLoader would refuse a loader
    // added outside this range.
    return Index(slot) >= Index(RuntimeSlot::screen_capture_loader) && Index(slot) <= Index(RuntimeSlot::dcomp_loader);
}

bool IsSubHostIndex(int index) { return index >= 1 && index <= kLumSubHostCount; }

}  // namespace

COrreryRuntime& COrreryRuntime::Instance() {
    static COrreryRuntime runtime;
    return runtime;
}

COrreryRuntime::COrreryRuntime() {
    for (Slot& slot : slots_) slot.lock.Init(0);
}

// At process exit only the slot locks go (with the object).
COrreryRuntime::~COrreryRuntime() = default;

bool COrreryRuntime::FreedAtZero(int index) {
    // The face-detection and gesture sub-hosts and three loaders go with their last user.
    constexpr int kFaceDetection = Index(RuntimeSlot::lum_sub_host_1) + 4;
    // Offsets 4 and 5 are the sub-hosts that callers number 5 and 6, because AcquireLumSubHost
    // counts from 1.
    constexpr int kGesture = Index(RuntimeSlot::lum_sub_host_1) + 5;
    return index == kFaceDetection || index == kGesture || index == Index(RuntimeSlot::screen_capture_loader) ||
           index == Index(RuntimeSlot::turbojpeg_loader) || index == Index(RuntimeSlot::png_loader);
}

// False only when the clock cannot be created, after which everything set up so far is torn down.
// System information that does not start is dropped, so system_info_ can be null even after a true
// result.
bool COrreryRuntime::Init() {
    auto info = std::make_unique<CSystemInfo>();
    if (!info->Start()) info.reset();
    system_info_ = std::move(info);
    settings_ = std::make_unique<CSettings>();
    settings_->Load();
    clock_ = std::make_unique<InterfaceBox<IClock>>();
    if (CClock::Create(clock_->pointer.put()) != err::ok) {
        Teardown();
        return false;
    }
    return true;
}

// Frees each service whatever its count, so pointers still held from Acquire dangle afterwards. A
// Release that comes while the slot is empty does nothing, and a later Acquire builds a new
// service there. System information, settings and clock go first, so a service's destruction must
// not count on them.
void COrreryRuntime::Teardown() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    system_info_.reset();
    settings_.reset();
    clock_.reset();
    for (int index = 0; index < kRuntimeSlotCount; ++index) {
        Slot& slot = slots_[index];
        CAutoLock hold(slot.lock);
        slot.count = 0;
        if (slot.service != nullptr) slot.destroy(slot.service);
        slot.service = nullptr;
    }
}

// The lock is held across make, so two threads that ask at once share one service. If make fails,
// the slot stays empty and nothing is counted: no Release is due, and the next call tries again.
void* COrreryRuntime::Acquire(int index, void* (*make)(int index), void (*destroy)(void*)) {
    Slot& slot = slots_[index];
    CAutoLock hold(slot.lock);
    if (slot.service == nullptr) {
        slot.service = make(index);
        if (slot.service == nullptr) return nullptr;
        slot.destroy = destroy;
        slot.count = 0;
    }
    ++slot.count;
    return slot.service;
}

// Never creates. A service idle at count 0 still counts as created, so it is handed out and needs
// a Release like one from Acquire.
void* COrreryRuntime::AcquireIfCreated(int index) {
    Slot& slot = slots_[index];
    CAutoLock hold(slot.lock);
    if (slot.service == nullptr) return nullptr;
    ++slot.count;
    return slot.service;
}

void COrreryRuntime::Release(int index, void* service) {
    Slot& slot = slots_[index];
    CAutoLock hold(slot.lock);
    // Ignores null, a pointer that is not the slot's current service, and a release beyond the
    // last acquire, so the count cannot go below 0.
    if (service == nullptr || slot.service != service || slot.count <= 0) return;
    // With two users of the PNG loader, the second release frees it. With two users of the plain
    // allocator the count also reaches 0, but the service stays for the next Acquire.
    if (--slot.count == 0 && FreedAtZero(index)) {
        slot.destroy(slot.service);
        slot.service = nullptr;
    }
}

// A snapshot that can be out of date once the lock is dropped; 0 does not tell whether the slot
// holds a service.
int32_t COrreryRuntime::UseCount(RuntimeSlot slot) {
    Slot& s = slots_[Index(slot)];
    CAutoLock hold(s.lock);
    return s.count;
}

// Writes the three accessors of one boxed service. Interface must be the one that Make boxes,
// which the compiler cannot check through void*.
#define ORRERY_BOX_SLOT(Name, Interface, Slot, Make)                                                          \
    InterfaceBox<Interface>* COrreryRuntime::Acquire##Name() {                                                \
        return static_cast<InterfaceBox<Interface>*>(                                                         \
            Acquire(Index(RuntimeSlot::Slot), &Make, &Delete<InterfaceBox<Interface>>));                      \
    }                                                                                                         \
    InterfaceBox<Interface>* COrreryRuntime::Acquire##Name##IfCreated() {                                     \
        return static_cast<InterfaceBox<Interface>*>(AcquireIfCreated(Index(RuntimeSlot::Slot)));             \
    }                                                                                                         \
    void COrreryRuntime::Release##Name(InterfaceBox<Interface>* service) { Release(Index(RuntimeSlot::Slot), service); }

// The two allocators share a box type but not a slot, so a frame allocator's box given to
// ReleaseMemoryAllocator matches nothing there and its own count stays up.
ORRERY_BOX_SLOT(MemoryAllocator, IMemoryBufferAllocator, plain_allocator, MakePlainAllocator)
ORRERY_BOX_SLOT(FrameAllocator, IMemoryBufferAllocator, frame_allocator, MakeFrameAllocator)
ORRERY_BOX_SLOT(TimeSchedule, ITimeSchedule, time_schedule, MakeTimeSchedule)
ORRERY_BOX_SLOT(TaskWorker, ITaskWorker, task_worker, MakeTaskWorker)
#undef ORRERY_BOX_SLOT

CRvcVmkWrapper* COrreryRuntime::AcquireRvcVmkWrapper() {
    return static_cast<CRvcVmkWrapper*>(
        Acquire(Index(RuntimeSlot::opencl_binding), &MakeLoaded<CRvcVmkWrapper>, &Delete<CRvcVmkWrapper>));
}
CRvcVmkWrapper* COrreryRuntime::AcquireRvcVmkWrapperIfCreated() {
    return static_cast<CRvcVmkWrapper*>(AcquireIfCreated(Index(RuntimeSlot::opencl_binding)));
}
void COrreryRuntime::ReleaseRvcVmkWrapper(CRvcVmkWrapper* service) {
    Release(Index(RuntimeSlot::opencl_binding), service);
}

CRvcWrapper* COrreryRuntime::AcquireRvcWrapper() {
    return static_cast<CRvcWrapper*>(Acquire(Index(RuntimeSlot::codec_binding), &MakeRvcWrapper, &Delete<CRvcWrapper>));
}
CRvcWrapper* COrreryRuntime::AcquireRvcWrapperIfCreated() {
    return static_cast<CRvcWrapper*>(AcquireIfCreated(Index(RuntimeSlot::codec_binding)));
}
void COrreryRuntime::ReleaseRvcWrapper(CRvcWrapper* service) { Release(Index(RuntimeSlot::codec_binding), service); }

CPqmWrapper* COrreryRuntime::AcquirePqmWrapper() {
    return static_cast<CPqmWrapper*>(
        Acquire(Index(RuntimeSlot::pqm_binding), &MakeLoaded<CPqmWrapper>, &Delete<CPqmWrapper>));
}
CPqmWrapper* COrreryRuntime::AcquirePqmWrapperIfCreated() {
    return static_cast<CPqmWrapper*>(AcquireIfCreated(Index(RuntimeSlot::pqm_binding)));
}
void COrreryRuntime::ReleasePqmWrapper(CPqmWrapper* service) { Release(Index(RuntimeSlot::pqm_binding), service); }

// Sub-host numbers start at 1, so 1 maps to the first sub-host slot and 5 to that slot plus 4. A
// number out of range gets null before any slot is touched.
CLumSubHostHolder* COrreryRuntime::AcquireLumSubHost(int index) {
    if (!IsSubHostIndex(index)) return nullptr;
    return static_cast<CLumSubHostHolder*>(Acquire(Index(RuntimeSlot::lum_sub_host_1) + index - 1, &MakeSubHost,
                                                   &Delete<CLumSubHostHolder>));
}
CLumSubHostHolder* COrreryRuntime::AcquireLumSubHostIfCreated(int index) {
    if (!IsSubHostIndex(index)) return nullptr;
    return static_cast<CLumSubHostHolder*>(AcquireIfCreated(Index(RuntimeSlot::lum_sub_host_1) + index - 1));
}
void COrreryRuntime::ReleaseLumSubHost(int index, CLumSubHostHolder* service) {
    if (IsSubHostIndex(index)) Release(Index(RuntimeSlot::lum_sub_host_1) + index - 1, service);
}

CLumWrapper* COrreryRuntime::AcquireLumWrapper() {
    return static_cast<CLumWrapper*>(
        Acquire(Index(RuntimeSlot::lum_binding), &MakeLoaded<CLumWrapper>, &Delete<CLumWrapper>));
}
CLumWrapper* COrreryRuntime::AcquireLumWrapperIfCreated() {
    return static_cast<CLumWrapper*>(AcquireIfCreated(Index(RuntimeSlot::lum_binding)));
}
void COrreryRuntime::ReleaseLumWrapper(CLumWrapper* service) { Release(Index(RuntimeSlot::lum_binding), service); }

CHLLoginLayout* COrreryRuntime::AcquireLoginAssets() {
    return static_cast<CHLLoginLayout*>(
        Acquire(Index(RuntimeSlot::login_assets), &MakeLoginAssets, &Delete<CHLLoginLayout>));
}
CHLLoginLayout* COrreryRuntime::AcquireLoginAssetsIfCreated() {
    return static_cast<CHLLoginLayout*>(AcquireIfCreated(Index(RuntimeSlot::login_assets)));
}
void COrreryRuntime::ReleaseLoginAssets(CHLLoginLayout* service) { Release(Index(RuntimeSlot::login_assets), service); }

// Slots outside the loader range hold services that are not a CModuleLoader, so they are refused
// before the cast.
CModuleLoader* COrreryRuntime::AcquireLoader(RuntimeSlot slot) {
    if (!IsLoaderSlot(slot)) return nullptr;
    return static_cast<CModuleLoader*>(Acquire(Index(slot), &MakeLoader, &Delete<CModuleLoader>));
}
CModuleLoader* COrreryRuntime::AcquireLoaderIfCreated(RuntimeSlot slot) {
    if (!IsLoaderSlot(slot)) return nullptr;
    return static_cast<CModuleLoader*>(AcquireIfCreated(Index(slot)));
}
void COrreryRuntime::ReleaseLoader(RuntimeSlot slot, CModuleLoader* service) {
    if (IsLoaderSlot(slot)) Release(Index(slot), service);
}

}  // namespace Orrery
