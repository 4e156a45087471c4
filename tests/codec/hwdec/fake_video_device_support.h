// A scripted DXVA2 video-decode device for the hardware decode tests: the
// decoder service answers with scripted device GUIDs, render-target formats
// and configurations (bitstream form, encryption) and makes NV12 decode
// surfaces and decoders; a decoder records every frame (the target surface
// and the four buffers' bytes and descriptions) and can be told to answer
// "pending" to BeginFrame a number of times, to fail a named call, to hand
// out buffers that are too small, or never to finish Execute until released.
//
// Threads: a frame may be submitted from a worker thread while the test
// thread waits; the recorded frames are read after the submission returned.
// The hang is released from the test thread (Release or the destructor).
#pragma once

#include "codec/avc/hwdec/hw_decode_core.h"
#include "compat/gpu/dxva2.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AVCodecContext;

namespace hw_test {

using namespace compat::gpu;

class FakeSurface final : public IDirect3DSurface9 {
public:
    FakeSurface(int32_t index, UINT width, UINT height, int32_t pitch);
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override;
    UINT Release() override;
    HRESULT GetDevice(IDirect3DDevice9** out) override;
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
    HRESULT GetDesc(D3DSURFACE_DESC* out) override;
    HRESULT LockRect(D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) override;
    HRESULT UnlockRect() override;

    int32_t index() const { return index_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    int32_t pitch() const { return pitch_; }
    int32_t locks = 0;

private:
    int32_t index_;
    UINT width_, height_;
    int32_t pitch_;
    std::vector<uint8_t> bytes_;
    int32_t refs_ = 1;
};

// libavcodec over one picture's bitstream buffer (after the stream's
// parameter sets, Annex B), written as NV12 rows (luma, then the interleaved
// chroma rows) of the given pitch; false when no picture came out.
class LibavPictures {
public:
    LibavPictures() = default;
    ~LibavPictures();
    LibavPictures(const LibavPictures&) = delete;
    LibavPictures& operator=(const LibavPictures&) = delete;
    bool Decode(const std::vector<uint8_t>& parameterSets, const std::vector<uint8_t>& bits, uint8_t* nv12,
                int32_t pitch, int32_t width, int32_t height);

private:
    AVCodecContext* avc_ = nullptr;
};

// The bytes the fakes write into a target when they do not decode: a
// pattern of the frame's number (1 for the first frame).
void FramePattern(uint8_t* bytes, size_t size, size_t frameNumber);

struct RecordedFrame {
    int32_t surface = -1;                                // index of the BeginFrame target
    std::map<UINT, std::vector<uint8_t>> buffers;        // buffer type -> bytes released
    std::vector<DXVA2_DecodeBufferDesc> descs;           // what Execute was given
    bool ended = false;
    bool statusQueried = false;
    bool decoded = false;  // libavcodec gave a picture for it
};

struct DecoderScript {
    int32_t pendingBegins = 0;                  // BeginFrame answers E_PENDING this many times first
    std::map<std::string, HRESULT> failures;    // "BeginFrame", "GetBuffer:<type>", "ReleaseBuffer:<type>",
                                                // "Execute", "EndFrame", "Status"
    std::map<UINT, UINT> bufferSizes;           // size handed out per type (default 256 KiB)
    bool hangExecute = false;                   // Execute waits until ReleaseHang
    // When set, Execute decodes the bitstream buffer with libavcodec, after
    // these parameter sets (Annex B), into the target surface as NV12.
    std::vector<uint8_t> libavcodecParameterSets;
};

class FakeDecoder final : public IDirectXVideoDecoder {
public:
    FakeDecoder(DecoderScript* script, std::vector<FakeSurface*> targets);
    ~FakeDecoder();
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override;
    UINT Release() override;
    HRESULT GetBuffer(UINT type, void** buffer, UINT* size) override;
    HRESULT ReleaseBuffer(UINT type) override;
    HRESULT BeginFrame(IDirect3DSurface9* target, void* data) override;
    HRESULT EndFrame(HANDLE* handle) override;
    HRESULT Execute(const DXVA2_DecodeExecuteParams* params) override;

    void ReleaseHang();
    std::vector<RecordedFrame> frames;
    int32_t beginCalls = 0;
    int32_t endCalls = 0;

private:
    HRESULT Scripted(const std::string& call) const;
    void DecodeInto(RecordedFrame& frame);
    DecoderScript* script_;
    LibavPictures libav_;
    std::vector<FakeSurface*> targets_;
    std::map<UINT, std::vector<uint8_t>> handedOut_;
    int32_t refs_ = 1;
    std::mutex hangLock_;
    std::condition_variable hangWake_;
    bool hangReleased_ = false;
};

struct ServiceScript {
    std::vector<GUID> deviceGuids{DXVA2_ModeH264_E};
    std::vector<D3DFORMAT> renderTargets{D3DFMT_NV12};
    std::vector<DXVA2_ConfigPictureDecode> configs;  // default: one unencrypted ConfigBitstreamRaw 1
    std::map<std::string, HRESULT> failures;         // "GetDecoderDeviceGuids", ..., "CreateSurface", "CreateVideoDecoder"
    int32_t surfacePitch = 0;                        // 0: the width rounded up to 64
    DecoderScript decoder;
};

// The device's event query: pending for `pending` polls after each end, or
// failing Issue with `issueFailure`.
class FakeQuery9 final : public IDirect3DQuery9 {
public:
    HRESULT QueryInterface(const IID&, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    UINT AddRef() override { return UINT(++refs_); }
    UINT Release() override { return UINT(--refs_); }  // owned by the test
    HRESULT GetDevice(IDirect3DDevice9** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    D3DQUERYTYPE GetType() override { return D3DQUERYTYPE_EVENT; }
    DWORD GetDataSize() override { return sizeof(BOOL); }
    HRESULT Issue(DWORD flags) override {
        if (FAILED(issueFailure)) return issueFailure;
        if (flags & D3DISSUE_END) {
            ++issued;
            left_ = pending;
        }
        return S_OK;
    }
    HRESULT GetData(void*, DWORD, DWORD flags) override {
        ++polls;
        lastFlags = flags;
        if (left_ != 0) {
            if (left_ > 0) --left_;
            return S_FALSE;
        }
        return S_OK;
    }
    int32_t pending = 0;  // -1: never done
    HRESULT issueFailure = S_OK;
    int32_t issued = 0;
    int32_t polls = 0;
    DWORD lastFlags = 0;

private:
    int32_t left_ = 0;
    int32_t refs_ = 1;
};

// The platform a hardware core opens: this service, or a scripted failure.
class FakePlatform final : public ns_codec::rvcIHwVideoPlatform {
public:
    explicit FakePlatform(IDirectXVideoDecoderService* service) : service_(service) {}
    HRESULT CreateDxva2EventQuery(IDirect3DQuery9** out) override {
        if (FAILED(queryFailure)) return queryFailure;
        query.AddRef();
        *out = &query;
        return S_OK;
    }
    FakeQuery9 query;
    HRESULT queryFailure = S_OK;
    HRESULT OpenDxva2(IDirectXVideoDecoderService** service, uint64_t* luid) override {
        ++opened;
        if (FAILED(failure)) return failure;
        service_->AddRef();
        *service = service_;
        *luid = 0x1234;
        return S_OK;
    }
    HRESULT failure = S_OK;
    int32_t opened = 0;

private:
    IDirectXVideoDecoderService* service_;
};

DXVA2_ConfigPictureDecode Config(UINT raw, bool encrypted = false);

class FakeService final : public IDirectXVideoDecoderService {
public:
    explicit FakeService(ServiceScript script);
    ~FakeService();
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override;
    UINT Release() override;
    HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool, DWORD usage,
                          DWORD type, IDirect3DSurface9** surfaces, HANDLE* shared) override;
    HRESULT GetDecoderDeviceGuids(UINT* count, GUID** guids) override;
    HRESULT GetDecoderRenderTargets(REFGUID device, UINT* count, D3DFORMAT** formats) override;
    HRESULT GetDecoderConfigurations(REFGUID device, const DXVA2_VideoDesc* desc, void* reserved, UINT* count,
                                     DXVA2_ConfigPictureDecode** configs) override;
    HRESULT CreateVideoDecoder(REFGUID device, const DXVA2_VideoDesc* desc, const DXVA2_ConfigPictureDecode* config,
                               IDirect3DSurface9** targets, UINT count, IDirectXVideoDecoder** decoder) override;

    ServiceScript script;
    // The last decoder made (owned by whoever holds it; kept alive here too).
    FakeDecoder* decoder() const { return decoder_; }
    DXVA2_VideoDesc decoderDesc;
    DXVA2_ConfigPictureDecode decoderConfig;
    int32_t surfacesMade = 0;
    std::vector<FakeSurface*> made;  // the last surfaces made (a reference kept here)
    int32_t decodersMade = 0;

private:
    FakeDecoder* decoder_ = nullptr;
    int32_t refs_ = 1;
};

}  // namespace hw_test
