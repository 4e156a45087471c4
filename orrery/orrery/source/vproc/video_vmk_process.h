// CVideoVmkProcess: the image-processing base whose library interface is
// bound to the OpenCL layer when the layer is there, so that background
// extraction (algorithm 14) runs on the OpenCL platform; otherwise the plain
// interface of CVideoProcess. The choice is made once, at the first
// operation; a failure anywhere on the OpenCL path falls back silently.
//
// Threads: as CVideoProcess.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoVmkProcess : public CVideoProcess {
public:
    CVideoVmkProcess() = default;
    ~CVideoVmkProcess() override;

    bool EnsureVpp() override;
    // The OpenCL path: the runtime's OpenCL binding, a new interface, Init,
    // and parameter 255 of algorithm 14 = the platform. False (everything
    // made given back) when any step fails.
    static bool CreateVmkVpp(ns_util::rvcIEventCallBack* callback, CRvcVmkWrapper** token, ns_vpp::rvcIVpp** out);
    static void DestroyVmkVpp(CRvcVmkWrapper* token, ns_vpp::rvcIVpp* vpp);
    void ReleaseAlgorithm();
    void Reset();

    bool OnOpenCLPath() const { return vmk_token_ != nullptr; }

    // For tests: where the OpenCL binding comes from (null restores the runtime).
    struct VmkBindingSource {
        CRvcVmkWrapper* (*acquire)();
        void (*release)(CRvcVmkWrapper* binding);
        void* (*platform)(CRvcVmkWrapper* binding);
    };
    static void SetVmkBindingSourceForTest(const VmkBindingSource* source);

private:
    CRvcVmkWrapper* vmk_token_ = nullptr;
};

}  // namespace Orrery
