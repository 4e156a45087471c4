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

// The SPS and PPS units of an Annex B stream, as they stand in it (still
// escaped), each behind a 4-byte start code: what libavcodecParameterSets wants.
std::vector<uint8_t> LibavcodecParameterSets(const std::vector<uint8_t>& stream);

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

// The fake device's place behind the DXVA2 device manager: while it lives it
// is the process's video-decode provider (the previous one comes back
// afterwards), so a core's GetVideoService hands out this service.
class FakeDxva2Provider : public dxva2_video_provider {
public:
    // A null service: every request fails with E_FAIL.
    explicit FakeDxva2Provider(IDirectXVideoDecoderService* service)
        : service_(service), previous_(set_dxva2_video_provider(this)) {}
    virtual ~FakeDxva2Provider() { set_dxva2_video_provider(previous_); }
    FakeDxva2Provider(const FakeDxva2Provider&) = delete;
    FakeDxva2Provider& operator=(const FakeDxva2Provider&) = delete;

    HRESULT CreateDecoderService(IDirect3DDevice9* device, IDirectXVideoDecoderService** out) override {
        ++opened;
        d3d9DeviceSeen = device;
        if (FAILED(failure)) return failure;
        if (!service_) return E_FAIL;
        service_->AddRef();
        *out = service_;
        return S_OK;
    }
    HRESULT failure = S_OK;  // answered instead of the service
    int32_t opened = 0;      // requests for the service
    IDirect3DDevice9* d3d9DeviceSeen = nullptr;  // the device of the last request

private:
    IDirectXVideoDecoderService* service_;
    dxva2_video_provider* previous_;
};

// What a DXVA2-only core is given: the device's own Direct3D 11 answers
// and this service behind the device manager.
class FakePlatform final : public ns_codec::rvcIHwVideoPlatform, public FakeDxva2Provider {
public:
    explicit FakePlatform(IDirectXVideoDecoderService* service) : FakeDxva2Provider(service) {}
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
