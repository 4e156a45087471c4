// Bindings of the graph to codec and analysis code: the in-process codec
// library's trace callback, the OpenCL layer, the outside codec module "pqm"
// and the outside media-AI module "ziredevo" with its sub-hosts. Each lives
// in a runtime slot and is loaded and unloaded under that slot's lock; trace
// and event callbacks may arrive on any thread and only forward.
#pragma once

#include <cstdint>

#include "codec/util/err_help.h"
#include "codec/util/trace.h"
#include "compat/module/module.h"

namespace ns_vmk {
class vmkPlatform;
}  // namespace ns_vmk

namespace Orrery {

// Codec trace levels: 1 debug, 2 info, 4 warning, 8 error, 16 server.
uint32_t MapCodecTraceLevel(uint32_t level);

// The in-process codec library's binding. While it lives it is the codec
// library's trace sink with every level enabled; its traces go to the
// framework under category 4. Its destruction takes the sink back (when it is
// still the one installed), so a late codec trace reaches no destroyed sink.
class CRvcWrapper final : public ns_util::rvcITraceCallBack {
public:
    CRvcWrapper();
    ~CRvcWrapper() override;
    CRvcWrapper(const CRvcWrapper&) = delete;
    CRvcWrapper& operator=(const CRvcWrapper&) = delete;

    ns_util::rvcResult Trace(int32_t level, const char* text, int32_t length) override;
};

// The OpenCL layer's binding: it holds the codec binding and the layer's
// platform, created by Load and deleted with the binding. The platform's
// set-up runs on a thread of its own; users hand the platform on and the
// layer's users check IsReady. Events come from that thread and only forward.
class CRvcVmkWrapper final : public ns_util::rvcIEventCallBack {
public:
    CRvcVmkWrapper() = default;
    ~CRvcVmkWrapper() override;
    CRvcVmkWrapper(const CRvcVmkWrapper&) = delete;
    CRvcVmkWrapper& operator=(const CRvcVmkWrapper&) = delete;

    // False when the codec binding is missing or the layer refuses to create
    // its platform (switched off by "VmkEnable", no thread for its set-up).
    bool Load();
    // Events of type 1 carry a text message of 64 bytes and its length.
    int32_t OnEvent(int32_t type, void* data) override;
    // The layer's platform object (a vmkPlatform*), handed to the library as
    // it is; null while the layer is not loaded.
    void* Platform() const { return platform_; }

private:
    CRvcWrapper* codec_binding_ = nullptr;
    ns_vmk::vmkPlatform* platform_ = nullptr;
};

// "pqm.dll": the outside codec module, beside the program.
// The module is handed this object as its trace callback (an
// ns_util::rvcITraceCallBack*).
class CPqmWrapper final : public ns_util::rvcITraceCallBack {
public:
    ~CPqmWrapper() override { Unload(); }
    bool Load();
    void Unload();
    ns_util::rvcResult Trace(int32_t level, const char* text, int32_t length) override;

    // The decoder entry point takes the kind of decoder (1: H.263) and hands
    // out an ns_util::rvcIDecoder; the encoder's is not used here.
    using CreateDecoderFn = int32_t (*)(void** out, int32_t kind);
    using CreateFn = int32_t (*)(void** out);
    using DestroyFn = int32_t (*)(void* object);
    using FeatureFn = int32_t (*)(uint32_t feature, void* value, uint32_t size);
    CreateDecoderFn pqmCreateDecoderInterface = nullptr;
    DestroyFn pqmDestroyDecoderInterface = nullptr;
    FeatureFn pqmDecoderSpecialFeature = nullptr;
    CreateFn pqmCreateEncoderInterface = nullptr;
    DestroyFn pqmDestroyEncoderInterface = nullptr;
    FeatureFn pqmEncoderSpecialFeature = nullptr;

private:
    compat::module module_;
};

// The monitor-log callback the media-AI module calls.
class ILUMMonitorLogCallBack {
public:
    virtual int32_t OnMonitorLog(const void* record, uint32_t value) = 0;

protected:
    ~ILUMMonitorLogCallBack() = default;
};

class ILumPlayer;
class ILumProcessor;
class ILumSender;

// A media-AI sub-host as the module hands it out.
class ILumSubHost {
public:
    virtual int32_t SetUp(uint32_t mode, uint32_t reserved) = 0;
    virtual void TearDown() = 0;
    // The media player of a sub-host of the player kind; DestroyPlayer also
    // takes a half-made one and clears the pointer.
    virtual int32_t CreatePlayer(ILumPlayer** out) = 0;
    virtual int32_t DestroyPlayer(ILumPlayer** player) = 0;
    // The processors of a sub-host of kind 1 and the NDI sender of a sub-host
    // of kind 4 (lum_processor_module.h); sub-hosts of other kinds refuse them.
    // The Destroy calls take the address of the pointer and clear it.
    virtual int32_t CreateProcessor(uint32_t /*kind*/, ILumProcessor** /*out*/) { return kNotAnswered; }
    virtual int32_t DestroyProcessor(ILumProcessor** /*processor*/) { return kNotAnswered; }
    virtual int32_t CreateSender(ILumSender** /*out*/) { return kNotAnswered; }
    virtual int32_t DestroySender(ILumSender** /*sender*/) { return kNotAnswered; }

    // The answer of a sub-host to a call its kind does not take.
    static constexpr int32_t kNotAnswered = 4;

protected:
    ~ILumSubHost() = default;
};

// "ziredevo.dll": the outside media-AI module, beside the program. Only the
// low 16 bits of its results count.
class CLumWrapper final : public ILUMMonitorLogCallBack {
public:
    // The monitor-log callback parameter: an 8-byte pointer.
    static constexpr uint32_t kMonitorLogParam = 0x10001;

    ~CLumWrapper() { Unload(); }
    bool Load();
    void Unload();
    int32_t OnMonitorLog(const void* record, uint32_t value) override;

    using InitializeFn = int32_t (*)();
    using CreateSubHostFn = int32_t (*)(uint32_t kind, ILumSubHost** out);
    using DestroySubHostFn = int32_t (*)(ILumSubHost** sub_host);
    using SetParamFn = int32_t (*)(uint32_t param, const void* value, uint32_t size);
    using GetParamFn = int32_t (*)(uint32_t param, void* value, uint32_t size);
    using UninitializeFn = int32_t (*)();
    InitializeFn LUMInitialize = nullptr;
    CreateSubHostFn LUMCreateSubHost = nullptr;
    DestroySubHostFn LUMDestroySubHost = nullptr;
    SetParamFn LUMSetParam = nullptr;
    GetParamFn LUMGetParam = nullptr;
    UninitializeFn LUMUninitialize = nullptr;

private:
    compat::module module_;
    bool initialised_ = false;
};

// Succeeded: 0 in the low 16 bits.
constexpr bool LumSucceeded(int32_t result) { return (static_cast<uint32_t>(result) & 0xFFFF) == 0; }

// One media-AI sub-host of a runtime slot. The holder takes the runtime's
// LUM binding while it has a sub-host.
class CLumSubHostHolder {
public:
    ~CLumSubHostHolder() { Destroy(); }
    bool Create(uint32_t kind, uint32_t mode);
    void Destroy();
    ILumSubHost* SubHost() const { return sub_host_; }
    CLumWrapper* Binding() const { return binding_; }

private:
    CLumWrapper* binding_ = nullptr;
    ILumSubHost* sub_host_ = nullptr;
};

}  // namespace Orrery
