/*
 * Binds the codec library, the OpenCL layer and two program-folder modules to the framework. Each
 * wrapper installs itself as its library's callback and forwards what arrives under a category
 * number of its own, answering 0 in every case. The OpenCL binding and the sub-host holder also
 * borrow another binding from COrreryRuntime, and give it back only after the object that was made
 * on top of it is gone. For the two outside modules a failed Load ends in Unload, so no entry
 * pointer is left set.
 */
#include "orrery/orrery/source/core/module_wrappers.h"

#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/trace.h"
#include "vpp/opencl/platform.h"
#include "vpp/vpp_interface.h"

#include <cstring>

namespace Orrery {

namespace {

constexpr uint32_t kCodecTraceCategory = 4;
constexpr uint32_t kOpenClEventCategory = 2;
constexpr uint32_t kPqmTraceCategory = 16;
constexpr uint32_t kLumEventCategory = 8;
constexpr uint32_t kTraceCallBackFeature = 1;
// The codec's trace-sink mask 0xFFFFFFFF: every level.
constexpr int32_t kEveryTraceLevel = -1;

// Writes the result even when it is null and reports whether it was found, so the chained checks
// in the Load methods stop at the first missing name.
template <class Function>
bool Resolve(const compat::module& module, const char* name, Function* out) {
    *out = module.function<Function>(name);
    return *out != nullptr;
}

}  // namespace

// Matches whole values, not bits: 16 joins 4, while a combined value such as 6 falls to the
// default and becomes 1.
uint32_t MapCodecTraceLevel(uint32_t level) {
    switch (level) {
        case 2: return 2;
        case 4:
        case 16: return 4;
        case 8: return 8;
        default: return 1;
    }
}

// Traces may arrive before the constructor returns; the class has no fields that could be read
// half-built.
CRvcWrapper::CRvcWrapper() { ns_util::rvcSetTraceSink(kEveryTraceLevel, this); }

CRvcWrapper::~CRvcWrapper() { ns_util::rvcClearTraceSink(this); }

ns_util::rvcResult CRvcWrapper::Trace(int32_t level, const char* text, int32_t length) {
    ForwardTrace(kCodecTraceCategory, MapCodecTraceLevel(static_cast<uint32_t>(level)), text,
                 static_cast<uint32_t>(length));
    return 0;
}

CRvcVmkWrapper::~CRvcVmkWrapper() {
    // The platform waits for its set-up job, whose events come here.
    delete platform_;
    platform_ = nullptr;
    // Released last, the reverse of the order in Load. It can be set without a platform, because a
    // failed Load keeps the codec binding for the next attempt.
    if (codec_binding_ != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(codec_binding_);
}

bool CRvcVmkWrapper::Load() {
    if (platform_ != nullptr) return true;
    if (codec_binding_ == nullptr) codec_binding_ = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (codec_binding_ == nullptr) return false;
    ns_vpp::rvcVppInitParam init;
    init.callback = this;
    ns_vmk::vmkPlatform* platform = nullptr;
    const int32_t result = ns_vmk::vmkCreatePlatform(&platform, &init);
    // Only the low 16 bits decide: 0x00010000 passes and 0x00010001 fails. A null platform fails
    // whatever the result, and a platform handed out with a failing result is deleted here.
    if ((static_cast<uint32_t>(result) & 0xFFFF) != 0 || platform == nullptr) {
        delete platform;
        return false;
    }
    platform_ = platform;
    return true;
}

int32_t CRvcVmkWrapper::OnEvent(int32_t type, void* data) {
    constexpr int32_t kTextMessage = 1;
    constexpr size_t kTextBytes = 64;
    if (type == kTextMessage && data != nullptr) {
        uint32_t length = 0;
        // The length sits right behind the 64 text bytes. It is copied with memcpy because a void
        // pointer promises no alignment for a uint32_t read.
        std::memcpy(&length, static_cast<const uint8_t*>(data) + kTextBytes, sizeof(length));
        ForwardModuleEvent(kOpenClEventCategory, data, length);
    }
    return 0;
}

bool CPqmWrapper::Load() {
    Unload();
    module_ = compat::module::load_program_module("pqm.dll");
    // The checks short-circuit, so nothing is looked up in a module that did not load.
    if (!module_.loaded() || !Resolve(module_, "pqmCreateDecoderInterface", &pqmCreateDecoderInterface) ||
        !Resolve(module_, "pqmDestroyDecoderInterface", &pqmDestroyDecoderInterface) ||
        !Resolve(module_, "pqmDecoderSpecialFeature", &pqmDecoderSpecialFeature) ||
        !Resolve(module_, "pqmCreateEncoderInterface", &pqmCreateEncoderInterface) ||
        !Resolve(module_, "pqmDestroyEncoderInterface", &pqmDestroyEncoderInterface) ||
        !Resolve(module_, "pqmEncoderSpecialFeature", &pqmEncoderSpecialFeature)) {
        Unload();
        return false;
    }
    // The module traces through this object from now on.
    pqmDecoderSpecialFeature(kTraceCallBackFeature, static_cast<ns_util::rvcITraceCallBack*>(this), 0);
    // The cast picks the interface pointer before it becomes void*, which loses the type the
    // module has to cast back to. The results are ignored, so Load does not depend on them.
    pqmEncoderSpecialFeature(kTraceCallBackFeature, static_cast<ns_util::rvcITraceCallBack*>(this), 0);
    return true;
}

void CPqmWrapper::Unload() {
    module_.reset();
    pqmCreateDecoderInterface = nullptr;
    pqmDestroyDecoderInterface = nullptr;
    pqmDecoderSpecialFeature = nullptr;
    pqmCreateEncoderInterface = nullptr;
    pqmDestroyEncoderInterface = nullptr;
    pqmEncoderSpecialFeature = nullptr;
}

ns_util::rvcResult CPqmWrapper::Trace(int32_t level, const char* text, int32_t length) {
    ForwardTrace(kPqmTraceCategory, MapCodecTraceLevel(static_cast<uint32_t>(level)), text,
                 static_cast<uint32_t>(length));
    return 0;
}

bool CLumWrapper::Load() {
    Unload();
    module_ = compat::module::load_program_module("ziredevo.dll");
    if (!module_.loaded() || !Resolve(module_, "LUMInitialize", &LUMInitialize) ||
        !Resolve(module_, "LUMCreateSubHost", &LUMCreateSubHost) ||
        !Resolve(module_, "LUMDestroySubHost", &LUMDestroySubHost) || !Resolve(module_, "LUMSetParam", &LUMSetParam) ||
        !Resolve(module_, "LUMGetParam", &LUMGetParam) || !Resolve(module_, "LUMUninitialize", &LUMUninitialize)) {
        Unload();
        return false;
    }
    // The parameter's value is the pointer itself, so the module gets the address of this
    // variable, already converted to the callback interface.
    ILUMMonitorLogCallBack* callback = this;
    // The callback is set before LUMInitialize, so it is in place during initialisation; if
    // setting it fails, LUMInitialize is not called.
    if (!LumSucceeded(LUMSetParam(kMonitorLogParam, &callback, sizeof(void*))) || !LumSucceeded(LUMInitialize())) {
        Unload();
        return false;
    }
    initialised_ = true;
    return true;
}

void CLumWrapper::Unload() {
    // Must run while the module is still loaded, as the function lives in it. The flag limits it
    // to modules whose LUMInitialize succeeded.
    if (initialised_ && LUMUninitialize != nullptr) LUMUninitialize();
    initialised_ = false;
    module_.reset();
    LUMInitialize = nullptr;
    LUMCreateSubHost = nullptr;
    LUMDestroySubHost = nullptr;
    LUMSetParam = nullptr;
    LUMGetParam = nullptr;
    LUMUninitialize = nullptr;
}

int32_t CLumWrapper::OnMonitorLog(const void* record, uint32_t value) {
    if (record != nullptr) ForwardModuleEvent(kLumEventCategory, record, value);
    return 0;
}

// Expects an empty holder, since binding_ is overwritten. After a failure the binding may still be
// held until Destroy, which the destructor also calls.
bool CLumSubHostHolder::Create(uint32_t kind, uint32_t mode) {
    binding_ = COrreryRuntime::Instance().AcquireLumWrapper();
    if (binding_ == nullptr) return false;
    ILumSubHost* sub_host = nullptr;
    if (!LumSucceeded(binding_->LUMCreateSubHost(kind, &sub_host)) || sub_host == nullptr) return false;
    if (!LumSucceeded(sub_host->SetUp(mode, 0))) {
        binding_->LUMDestroySubHost(&sub_host);
        return false;
    }
    // Stored only after SetUp succeeded, so Destroy calls TearDown just on sub-hosts that were set
    // up.
    sub_host_ = sub_host;
    return true;
}

// The sub-host goes first because destroying it needs the binding's function. Both pointers end
// null, so a repeated call does nothing.
void CLumSubHostHolder::Destroy() {
    if (sub_host_ != nullptr) {
        sub_host_->TearDown();
        binding_->LUMDestroySubHost(&sub_host_);
        sub_host_ = nullptr;
    }
    if (binding_ != nullptr) {
        COrreryRuntime::Instance().ReleaseLumWrapper(binding_);
        binding_ = nullptr;
    }
}

}  // namespace Orrery
