// The Media Foundation interfaces of a hardware H.264 encoder transform, with
// the platform's names, as the hardware encoder core (codec/avc/enc_wrapper/
// hw_encoder_core.h) uses them: the platform module's six entry points, media
// types and attributes, memory buffers and samples, the asynchronous
// transform with its event generator, its codec settings (ICodecAPI) and
// shutdown. Written from what the encoder core does with them; members it
// never calls are left out, and the friendly name is read as UTF-8.
//
// No implementation lives here: this system has no "mfplat" module, so the
// production probe never reaches these objects; tests implement them with a
// fake transform over libx264 (tests/codec/enc_wrapper/fake_mft_support.h).
// Attribute keys whose numbers the encoder core does not depend on are this
// stand-in's own; the keys with published numbers keep them.
#pragma once

#include "compat/gpu/d3d11.h"

#include <cstdint>
#include <cstdlib>

namespace compat::gpu {

using GUID = IID;
using DWORD = uint32_t;
using BYTE = uint8_t;

// --- results -----------------------------------------------------------------------
inline constexpr HRESULT MF_E_NOTACCEPTING = hr(0xC00D36B5);
inline constexpr HRESULT MF_E_TRANSFORM_STREAM_CHANGE = hr(0xC00D6D61);
inline constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = hr(0xC00D6D72);
inline constexpr HRESULT MF_E_NO_EVENTS_AVAILABLE = hr(0xC00D3E80);
inline constexpr HRESULT MF_E_SHUTDOWN = hr(0xC00D3E85);

// --- numbers -----------------------------------------------------------------------
inline constexpr DWORD METransformNeedInput = 601;
inline constexpr DWORD METransformHaveOutput = 602;
inline constexpr DWORD MF_EVENT_FLAG_NO_WAIT = 1;
inline constexpr DWORD MFASYNC_SIGNAL_CALLBACK = 2;
inline constexpr DWORD MFASYNC_CALLBACK_QUEUE_IO = 3;
inline constexpr DWORD MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE = 0x100;
inline constexpr UINT MFT_ENUM_FLAG_HARDWARE = 0x4;
inline constexpr UINT MFT_ENUM_FLAG_SORTANDFILTER = 0x40;
inline constexpr UINT MF_VERSION = 0x00020070;
inline constexpr UINT MFVideoInterlace_Progressive = 2;

enum MFT_MESSAGE_TYPE : uint32_t {
    MFT_MESSAGE_COMMAND_FLUSH = 0,
    MFT_MESSAGE_COMMAND_DRAIN = 1,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};

// --- attribute keys and values -----------------------------------------------------
namespace mfkey {
constexpr GUID own(uint16_t n) { return GUID{0x6D660000u + n, 0x4D46, 0x5354, {0x8A, 0x11, 0, 0, 0, 0, 0, 0}}; }
}  // namespace mfkey
inline constexpr GUID MFT_CATEGORY_VIDEO_ENCODER = mfkey::own(1);
inline constexpr GUID MFMediaType_Video = mfkey::own(2);
inline constexpr GUID MFVideoFormat_H264 = mfkey::own(3);
inline constexpr GUID MFVideoFormat_NV12 = mfkey::own(4);
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute = mfkey::own(5);
inline constexpr GUID MF_TRANSFORM_ASYNC_UNLOCK = mfkey::own(6);
inline constexpr GUID MF_MT_MAJOR_TYPE = mfkey::own(7);
inline constexpr GUID MF_MT_SUBTYPE = mfkey::own(8);
inline constexpr GUID MF_MT_MPEG2_PROFILE = mfkey::own(9);
inline constexpr GUID MF_MT_COMPRESSED = mfkey::own(10);
inline constexpr GUID MF_MT_INTERLACE_MODE = mfkey::own(11);
inline constexpr GUID MF_MT_FRAME_SIZE = mfkey::own(12);  // UINT64: width << 32 | height
inline constexpr GUID MF_MT_FRAME_RATE = mfkey::own(13);  // UINT64: numerator << 32 | denominator
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = mfkey::own(14);
inline constexpr GUID MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE{
    0x53476A11, 0x3F13, 0x49FB, {0xAC, 0x42, 0xEE, 0x27, 0x33, 0xC9, 0x67, 0x41}};
inline constexpr GUID MF_LOW_LATENCY{0x9C27891A, 0xED7A, 0x40E1, {0x88, 0xE8, 0xB2, 0x27, 0x27, 0xA0, 0x24, 0xEE}};

inline constexpr GUID IID_IMFTransform = mfkey::own(0x100);
inline constexpr GUID IID_ICodecAPI = mfkey::own(0x101);
inline constexpr GUID IID_IMFMediaEventGenerator = mfkey::own(0x102);
inline constexpr GUID IID_IMFShutdown = mfkey::own(0x103);

// Codec settings of the encoder transform.
inline constexpr GUID CODECAPI_AVEncVideoTemporalLayerCount{
    0x19CAEBFF, 0xB74D, 0x4CFD, {0x8C, 0x27, 0xC2, 0xF9, 0xD9, 0x7D, 0x5F, 0x52}};
inline constexpr GUID CODECAPI_AVEncVideoForceKeyFrame{
    0x398C1B98, 0x8353, 0x475A, {0x9E, 0xF2, 0x8F, 0x26, 0x5D, 0x26, 0x03, 0x45}};
inline constexpr GUID CODECAPI_AVEncCommonQualityVsSpeed = mfkey::own(0x200);
inline constexpr GUID CODECAPI_AVEncVideoMinQP = mfkey::own(0x201);
inline constexpr GUID CODECAPI_AVEncVideoMaxQP = mfkey::own(0x202);
inline constexpr GUID CODECAPI_AVEncMPVGOPSize = mfkey::own(0x203);
inline constexpr GUID CODECAPI_AVEncSliceControlMode = mfkey::own(0x204);
inline constexpr GUID CODECAPI_AVEncSliceControlSize = mfkey::own(0x205);
inline constexpr GUID CODECAPI_AVEncH264CABACEnable = mfkey::own(0x206);
inline constexpr GUID CODECAPI_AVEncCommonRateControlMode = mfkey::own(0x207);
inline constexpr GUID CODECAPI_AVEncCommonMeanBitRate = mfkey::own(0x208);
inline constexpr GUID CODECAPI_AVEncVideoEncodeQP = mfkey::own(0x209);

// Rate-control modes of CODECAPI_AVEncCommonRateControlMode.
inline constexpr UINT eAVEncCommonRateControlMode_CBR = 0;
inline constexpr UINT eAVEncCommonRateControlMode_Quality = 3;

// The value of one codec setting.
enum VARTYPE : uint16_t { VT_EMPTY = 0, VT_BOOL = 11, VT_UI4 = 19, VT_UI8 = 21 };
inline constexpr int16_t VARIANT_TRUE = -1;
inline constexpr int16_t VARIANT_FALSE = 0;
struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    union {
        uint32_t ulVal;
        uint64_t ullVal;
        int16_t boolVal;
    };
    VARIANT() : ullVal(0) {}
};

// --- interfaces --------------------------------------------------------------------
class IMFAttributes : public IUnknown {
public:
    virtual HRESULT GetUINT32(const GUID& key, UINT* value) = 0;
    virtual HRESULT SetUINT32(const GUID& key, UINT value) = 0;
    virtual HRESULT GetUINT64(const GUID& key, uint64_t* value) = 0;
    virtual HRESULT SetUINT64(const GUID& key, uint64_t value) = 0;
    virtual HRESULT GetGUID(const GUID& key, GUID* value) = 0;
    virtual HRESULT SetGUID(const GUID& key, const GUID& value) = 0;
    // A copy of a text attribute (UTF-8, terminated), freed with CoTaskMemFree.
    virtual HRESULT GetAllocatedString(const GUID& key, char** text, UINT* length) = 0;

protected:
    ~IMFAttributes() = default;
};

class IMFMediaType : public IMFAttributes {
protected:
    ~IMFMediaType() = default;
};

class IMFActivate : public IMFAttributes {
public:
    virtual HRESULT ActivateObject(const IID& iid, void** out) = 0;

protected:
    ~IMFActivate() = default;
};

class IMFMediaBuffer : public IUnknown {
public:
    virtual HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetCurrentLength(DWORD* length) = 0;
    virtual HRESULT SetCurrentLength(DWORD length) = 0;
    virtual HRESULT GetMaxLength(DWORD* length) = 0;

protected:
    ~IMFMediaBuffer() = default;
};

class IMFSample : public IUnknown {
public:
    virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
    virtual HRESULT RemoveAllBuffers() = 0;
    virtual HRESULT GetBufferCount(DWORD* count) = 0;
    virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
    virtual HRESULT SetSampleTime(int64_t time_100ns) = 0;

protected:
    ~IMFSample() = default;
};

class IMFMediaEvent : public IUnknown {
public:
    virtual HRESULT GetType(DWORD* type) = 0;

protected:
    ~IMFMediaEvent() = default;
};

class IMFAsyncResult : public IUnknown {
public:
    virtual HRESULT GetStatus() = 0;

protected:
    ~IMFAsyncResult() = default;
};

class IMFAsyncCallback : public IUnknown {
public:
    virtual HRESULT GetParameters(DWORD* flags, DWORD* queue) = 0;
    virtual HRESULT Invoke(IMFAsyncResult* result) = 0;

protected:
    ~IMFAsyncCallback() = default;
};

class IMFMediaEventGenerator : public IUnknown {
public:
    virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) = 0;
    virtual HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) = 0;
    virtual HRESULT GetEvent(DWORD flags, IMFMediaEvent** event) = 0;

protected:
    ~IMFMediaEventGenerator() = default;
};

class IMFShutdown : public IUnknown {
public:
    virtual HRESULT Shutdown() = 0;

protected:
    ~IMFShutdown() = default;
};

class ICodecAPI : public IUnknown {
public:
    virtual HRESULT SetValue(const GUID* api, VARIANT* value) = 0;
    virtual HRESULT GetValue(const GUID* api, VARIANT* value) = 0;

protected:
    ~ICodecAPI() = default;
};

struct MFT_OUTPUT_DATA_BUFFER {
    DWORD dwStreamID = 0;
    IMFSample* pSample = nullptr;
    DWORD dwStatus = 0;
    IUnknown* pEvents = nullptr;
};

class IMFTransform : public IUnknown {
public:
    virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
    virtual HRESULT SetInputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT SetOutputType(DWORD stream, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, uintptr_t param) = 0;
    virtual HRESULT ProcessInput(DWORD stream, IMFSample* sample, DWORD flags) = 0;
    virtual HRESULT ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) = 0;

protected:
    ~IMFTransform() = default;
};

struct MFT_REGISTER_TYPE_INFO {
    GUID guidMajorType;
    GUID guidSubtype;
};

// The platform module's entry points ("mfplat": MFStartup, MFShutdown,
// MFTEnumEx, MFCreateMediaType, MFCreateMemoryBuffer, MFCreateSample). The
// activation array of MFTEnumEx is freed with CoTaskMemFree after each
// object is released.
struct mfplat_functions {
    HRESULT (*MFStartup)(UINT version, DWORD flags) = nullptr;
    HRESULT (*MFShutdown)() = nullptr;
    HRESULT (*MFTEnumEx)(const GUID& category, UINT flags, const MFT_REGISTER_TYPE_INFO* input,
                         const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT* count) = nullptr;
    HRESULT (*MFCreateMediaType)(IMFMediaType** type) = nullptr;
    HRESULT (*MFCreateMemoryBuffer)(DWORD max_length, IMFMediaBuffer** buffer) = nullptr;
    HRESULT (*MFCreateSample)(IMFSample** sample) = nullptr;
};

inline void CoTaskMemFree(void* p) { std::free(p); }

// The owning reference of a Media Foundation object: releases what it holds.
template <class T>
class mf_ref {
public:
    mf_ref() = default;
    ~mf_ref() { reset(); }
    mf_ref(const mf_ref&) = delete;
    mf_ref& operator=(const mf_ref&) = delete;
    mf_ref(mf_ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    mf_ref& operator=(mf_ref&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    void reset() {
        if (p_ != nullptr) {
            T* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }
    // The out-parameter of a call that hands out a new reference.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace compat::gpu
