// The Direct3D 9 device manager and the registry of the video-decode
// provider its GetVideoService asks (see dxva2.h).
#include "compat/gpu/dxva2.h"
#include "compat/gpu/machine_model.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace compat::gpu {

namespace {

struct provider_registry {
    std::mutex lock;
    dxva2_video_provider* provider = nullptr;
};

provider_registry& registry() {
    static provider_registry r;
    return r;
}

// The registry lock stays held through the provider's call, so a provider cannot be swapped out
// while it is creating a service. The provider must therefore not call set_dxva2_video_provider
// from inside CreateDecoderService, as the mutex is not recursive.
HRESULT create_decoder_service(IDirect3DDevice9* device, IDirectXVideoDecoderService** out) {
    provider_registry& r = registry();
    std::lock_guard hold(r.lock);
    if (!r.provider) return E_NOINTERFACE;
    return r.provider->CreateDecoderService(device, out);
}

// Tokens differ between managers so that one manager's token resets no other.
std::atomic<UINT> g_next_token{0x5EED0001};

// Handles are numbers mapped to the device generation they were opened on. ResetDevice raises the
// generation, which makes earlier handles stale without touching the map. One handle at a time may
// hold the device lock, recorded in locker_; lock_ guards this state only briefly and is not the
// device lock itself.
class device_manager final : public IDirect3DDeviceManager9 {
public:
    explicit device_manager(UINT token) : token_(token) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirect3DDeviceManager9) {
            *out = static_cast<IDirect3DDeviceManager9*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    UINT AddRef() override { return ++refs_; }
    UINT Release() override {
        // The count is kept in a local because the object may be gone by the return.
        const UINT left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT ResetDevice(IDirect3DDevice9* device, UINT reset_token) override {
        if (HRESULT f = fault_point("IDirect3DDeviceManager9::ResetDevice"); FAILED(f)) return f;
        if (!device || reset_token != token_) return E_INVALIDARG;
        // The new reference is taken before the old one is dropped, so resetting to the device
        // already held cannot bring its count to zero in between.
        device->AddRef();
        IDirect3DDevice9* previous = nullptr;
        {
            std::lock_guard hold(lock_);
            previous = device_;
            device_ = device;
            ++generation_;
        }
        // Waiters on a handle now stale must see it.
        wake_.notify_all();
        // Released outside lock_, since a last release runs the device's own teardown.
        if (previous) previous->Release();
        return S_OK;
    }

    HRESULT OpenDeviceHandle(HANDLE* out) override {
        if (HRESULT f = fault_point("IDirect3DDeviceManager9::OpenDeviceHandle"); FAILED(f)) return f;
        if (!out) return E_POINTER;
        *out = nullptr;
        std::lock_guard hold(lock_);
        if (!device_) return DXVA2_E_NOT_INITIALIZED;
        // Ids only count up, so a closed handle's number is not given to a later one.
        const uintptr_t id = next_handle_++;
        handles_[id] = generation_;
        *out = reinterpret_cast<HANDLE>(id);
        return S_OK;
    }

    HRESULT CloseDeviceHandle(HANDLE device) override {
        {
            std::lock_guard hold(lock_);
            auto it = handles_.find(id_of(device));
            if (it == handles_.end()) return E_HANDLE;
            // Closing the handle that holds the device lock also gives up that lock.
            if (locker_ == it->first) locker_ = 0;
            handles_.erase(it);
        }
        // This wakes threads waiting for the lock and those waiting on the closed handle itself,
        // which then get E_HANDLE.
        wake_.notify_all();
        return S_OK;
    }

    HRESULT TestDevice(HANDLE device) override {
        std::lock_guard hold(lock_);
        return check_locked(device);
    }

    // Waits until no handle holds the lock, or fails at once when block is false. On success the
    // caller owns a reference to the returned device.
    HRESULT LockDevice(HANDLE device, IDirect3DDevice9** out, BOOL block) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        const uintptr_t id = id_of(device);
        std::unique_lock hold(lock_);
        for (;;) {
            // Checked again after each wake, because the handle may have been closed or made stale
            // during the wait.
            if (HRESULT h = check_locked(device); FAILED(h)) return h;
            if (locker_ == 0) break;
            // A handle that already holds the lock is refused even when blocking, since it would
            // be waiting for itself.
            if (locker_ == id || !block) return DXVA2_E_VIDEO_DEVICE_LOCKED;
            wake_.wait(hold);
        }
        locker_ = id;
        // device_ is not null here: a handle opens only once a device is set, and ResetDevice
        // rejects null.
        device_->AddRef();
        *out = device_;
        return S_OK;
    }

    HRESULT UnlockDevice(HANDLE device, BOOL) override {
        {
            std::lock_guard hold(lock_);
            const uintptr_t id = id_of(device);
            // Only the handle's existence is checked, not its generation, so a holder made stale
            // by a reset can still unlock.
            if (!handles_.count(id)) return E_HANDLE;
            if (locker_ != id) return E_INVALIDARG;
            locker_ = 0;
        }
        wake_.notify_all();
        return S_OK;
    }

    HRESULT GetVideoService(HANDLE device, const IID& iid, void** out) override {
        if (HRESULT f = fault_point("IDirect3DDeviceManager9::GetVideoService"); FAILED(f)) return f;
        if (!out) return E_POINTER;
        *out = nullptr;
        IDirect3DDevice9* d = nullptr;
        {
            std::lock_guard hold(lock_);
            if (HRESULT h = check_locked(device); FAILED(h)) return h;
            d = device_;
            // This reference keeps the device alive after lock_ is dropped, even if a reset
            // replaces it while the service is being created.
            d->AddRef();
        }
        HRESULT h = E_NOINTERFACE;
        if (iid == IID_IDirectXVideoDecoderService) {
            IDirectXVideoDecoderService* service = nullptr;
            h = create_decoder_service(d, &service);
            // A provider that reports success but hands back nothing is turned into a failure, so
            // success comes with a service.
            if (SUCCEEDED(h) && !service) h = E_NOINTERFACE;
            if (SUCCEEDED(h)) *out = service;
        }
        d->Release();
        return h;
    }

private:
    ~device_manager() {
        if (device_) device_->Release();
    }

    static uintptr_t id_of(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }

    // With lock_ held: E_HANDLE for a handle never opened or closed,
    // DXVA2_E_NEW_VIDEO_DEVICE for one opened before the last reset.
    HRESULT check_locked(HANDLE device) const {
        auto it = handles_.find(id_of(device));
        if (it == handles_.end()) return E_HANDLE;
        // For example, a handle opened at generation 1 fails here once a second reset has moved
        // generation_ to 2.
        if (it->second != generation_) return DXVA2_E_NEW_VIDEO_DEVICE;
        return S_OK;
    }

    const UINT token_;
    std::atomic<UINT> refs_{1};
    std::mutex lock_;
    std::condition_variable wake_;
    IDirect3DDevice9* device_ = nullptr;
    uint64_t generation_ = 0;
    std::map<uintptr_t, uint64_t> handles_;  // handle -> the device generation it was opened on
    // Starts at 1 because locker_ uses 0 for no holder.
    uintptr_t next_handle_ = 1;
    uintptr_t locker_ = 0;  // the handle holding the lock, 0 none
};

}  // namespace

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* reset_token, IDirect3DDeviceManager9** out) {
    // Cleared before the checks so that it is null on each failure, including a missing
    // reset_token.
    if (out) *out = nullptr;
    if (!reset_token || !out) return E_POINTER;
    if (HRESULT f = fault_point("DXVA2CreateDirect3DDeviceManager9"); FAILED(f)) return f;
    *reset_token = g_next_token.fetch_add(1);
    *out = new device_manager(*reset_token);
    return S_OK;
}

// Returns the provider it replaces, so the caller can put it back. Null unregisters, after which
// service requests get E_NOINTERFACE. Once this returns, no call into the previous provider is
// still running through the registry.
dxva2_video_provider* set_dxva2_video_provider(dxva2_video_provider* provider) {
    provider_registry& r = registry();
    std::lock_guard hold(r.lock);
    dxva2_video_provider* previous = r.provider;
    r.provider = provider;
    return previous;
}

}  // namespace compat::gpu
