/*
 * Builds, hands out and tears down the image-processing interface, trying the OpenCL binding first
 * and the plain interface second. EnsureVpp makes the choice and stores the result in vpp_;
 * vmk_token_ is set only on the OpenCL path, and ReleaseAlgorithm uses it to pick the matching
 * teardown. The binding comes from a replaceable source shared by all objects.
 */
#include "orrery/orrery/source/vproc/video_vmk_process.h"

#include <atomic>

#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

constexpr int32_t kParamPlatform = static_cast<int32_t>(0xFF00000E);

CRvcVmkWrapper* AcquireFromRuntime() { return COrreryRuntime::Instance().AcquireRvcVmkWrapper(); }
void ReleaseToRuntime(CRvcVmkWrapper* binding) { COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding); }
void* PlatformOf(CRvcVmkWrapper* binding) { return binding->Platform(); }

const CVideoVmkProcess::VmkBindingSource kRuntimeSource{&AcquireFromRuntime, &ReleaseToRuntime, &PlatformOf};
std::atomic<const CVideoVmkProcess::VmkBindingSource*> g_source{&kRuntimeSource};

}  // namespace

// Swap the source only while no binding is held, because DestroyVmkVpp releases through the source
// installed at that moment.
void CVideoVmkProcess::SetVmkBindingSourceForTest(const VmkBindingSource* source) {
    g_source = source != nullptr ? source : &kRuntimeSource;
}

CVideoVmkProcess::~CVideoVmkProcess() {
    ReleaseAlgorithm();
    attempted_ = 0;
}

bool CVideoVmkProcess::EnsureVpp() {
    if (vpp_ != nullptr) return true;
    if (attempted_) return false;
    // Set before trying, so a double failure is not repeated on every operation; Reset clears it
    // and allows a new attempt.
    attempted_ = 1;
    if (CreateVmkVpp(&callback_, &vmk_token_, &vpp_)) return true;
    return CreateVpp(&callback_, &token_, &vpp_);
}

bool CVideoVmkProcess::CreateVmkVpp(ns_util::rvcIEventCallBack* callback, CRvcVmkWrapper** token,
                                    ns_vpp::rvcIVpp** out) {
    const VmkBindingSource* source = g_source;
    CRvcVmkWrapper* binding = source->acquire();
    if (binding == nullptr) return false;
    ns_vpp::rvcIVpp* vpp = nullptr;
    const VppCreator creator = VppCreatorForTest();
    const bool made = creator != nullptr ? creator(&vpp) : ns_vpp::rvcCreateVppInterface(&vpp) == 0;
    if (made && vpp != nullptr) {
        ns_vpp::rvcVppInitParam init;
        init.callback = callback;
        if (vpp->Init(&init, nullptr) == 0 && vpp->SetParam(kParamPlatform, source->platform(binding)) == 0) {
            *token = binding;
            *out = vpp;
            return true;
        }
    }
    // The interface goes before the binding, since it may already have been given the binding's
    // platform.
    if (vpp != nullptr) {
        vpp->Uninit();
        delete vpp;
    }
    source->release(binding);
    return false;
}

void CVideoVmkProcess::DestroyVmkVpp(CRvcVmkWrapper* token, ns_vpp::rvcIVpp* vpp) {
    if (vpp != nullptr) {
        vpp->Uninit();
        delete vpp;
    }
    if (token != nullptr) g_source.load()->release(token);
}

void CVideoVmkProcess::ReleaseAlgorithm() {
    if (vmk_token_ != nullptr) {
        DestroyVmkVpp(vmk_token_, vpp_);
    } else {
        DestroyVpp(token_, vpp_);
    }
    // Clearing all three makes a second release harmless, as when the destructor follows Reset.
    vpp_ = nullptr;
    token_ = nullptr;
    vmk_token_ = nullptr;
}

void CVideoVmkProcess::Reset() {
    ReleaseAlgorithm();
    attempted_ = 0;
}

}  // namespace Orrery
