// The event query of the Direct3D 9 face. Every call of the software device
// has finished when it returns, so an issued end is done at once; a fault
// rule on "IDirect3DQuery9::GetData" answering S_FALSE stands for a device
// still busy (its count says for how many polls), one on
// "IDirect3DQuery9::Issue" for a failing issue.
#include "compat/gpu/detail/d3d9_objects.h"

#include <cstring>

namespace compat::gpu::detail {

namespace {

class d3d9_event_query final : public IDirect3DQuery9, public d3d9_child {
public:
    explicit d3d9_event_query(std::shared_ptr<d3d9_core> core) : d3d9_child(std::move(core), false) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirect3DQuery9) {
            *out = static_cast<IDirect3DQuery9*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU9_REFCOUNT

    HRESULT GetDevice(IDirect3DDevice9** out) override { return device(out); }
    D3DQUERYTYPE GetType() override { return D3DQUERYTYPE_EVENT; }
    DWORD GetDataSize() override { return sizeof(BOOL); }

    HRESULT Issue(DWORD flags) override {
        if (HRESULT f = fault_point("IDirect3DQuery9::Issue"); FAILED(f)) return f;
        // An event query has only an end.
        if (flags != D3DISSUE_END) return D3DERR_INVALIDCALL;
        return D3D_OK;
    }

    HRESULT GetData(void* data, DWORD size, DWORD) override {
        if (size != 0 && !data) return D3DERR_INVALIDCALL;
        const HRESULT f = fault_point("IDirect3DQuery9::GetData");
        if (f != S_OK) return f;
        if (data && size >= sizeof(BOOL)) {
            const BOOL done = 1;
            std::memcpy(data, &done, sizeof(done));
        }
        return S_OK;
    }
};

}  // namespace

HRESULT make_d3d9_event_query(const std::shared_ptr<d3d9_core>& core, IDirect3DQuery9** out) {
    *out = new d3d9_event_query(core);
    return D3D_OK;
}

}  // namespace compat::gpu::detail
