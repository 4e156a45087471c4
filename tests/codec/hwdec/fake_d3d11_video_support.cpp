/*
 * Stands in for the D3D11 video decoding interfaces in tests: it records what a caller submits and
 * can be scripted to fail, throw or report pending. Most device and context calls first look up
 * their own name in the script, and only a call that gets past that does any work. A picture runs
 * through the context in order: begin opens a recorded frame and remembers the target view, get
 * and release move buffer contents into that frame, submit trims them and writes a picture into
 * the target slice, and end marks the frame ended. The platform at the bottom hands out the fake
 * device and context when it has them and otherwise defers to its base class.
 */
#include "tests/codec/hwdec/fake_d3d11_video_support.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hw_test {

namespace {

// Names match exactly, and a name listed in both places throws. Buffer calls append the numeric
// buffer type to their name, so one type can fail while the others work.
HRESULT Lookup(const std::map<std::string, HRESULT>& failures, const std::vector<std::string>& throws,
               const std::string& call) {
    if (std::find(throws.begin(), throws.end(), call) != throws.end()) throw std::runtime_error(call);
    const auto it = failures.find(call);
    return it == failures.end() ? S_OK : it->second;
}

}  // namespace

// ---------------------------------------------------------------- output view

FakeOutputView::FakeOutputView(ID3D11Resource* resource, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc)
    : resource_(resource), desc_(desc) {
    // The view holds its own reference, given back in the destructor, so the texture stays alive
    // as long as the view does.
    resource_->AddRef();
}
FakeOutputView::~FakeOutputView() { resource_->Release(); }
HRESULT FakeOutputView::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
UINT FakeOutputView::AddRef() { return UINT(++refs_); }
UINT FakeOutputView::Release() {
    // The count is copied to a local because refs_ is gone once the object deletes itself.
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return UINT(left);
}
void FakeOutputView::GetDevice(ID3D11Device** out) { resource_->GetDevice(out); }
void FakeOutputView::GetResource(ID3D11Resource** out) {
    resource_->AddRef();
    *out = resource_;
}

// ---------------------------------------------------------------- decoder

HRESULT FakeVideoDecoder::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
UINT FakeVideoDecoder::Release() {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return UINT(left);
}
HRESULT FakeVideoDecoder::GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc, D3D11_VIDEO_DECODER_CONFIG* config) {
    if (desc) *desc = desc_;
    if (config) *config = config_;
    return S_OK;
}

// ---------------------------------------------------------------- video context

HRESULT FakeVideoContext::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT FakeVideoContext::Scripted(const std::string& call) const {
    return Lookup(script.failures, script.throws, call);
}

HRESULT FakeVideoContext::DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, UINT,
                                            const void*) {
    // Counted before any check, so rejected, pending and failed attempts are included, while
    // frames grows only on success.
    ++beginCalls;
    if (!decoder || !view) return E_INVALIDARG;
    // With pendingBegins at 2, the first two calls with valid arguments return E_PENDING and the
    // third goes on to the scripted result.
    if (script.pendingBegins > 0) {
        --script.pendingBegins;
        return E_PENDING;
    }
    if (const HRESULT h = Scripted("DecoderBeginFrame"); FAILED(h)) return h;
    // The cast is unchecked, so the view must be one that FakeVideoDevice created.
    target_ = static_cast<FakeOutputView*>(view);
    RecordedFrame f;
    f.surface = int32_t(target_->slice());
    frames.push_back(std::move(f));
    return S_OK;
}

HRESULT FakeVideoContext::GetDecoderBuffer(ID3D11VideoDecoder*, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* size,
                                           void** buffer) {
    if (const HRESULT h = Scripted("GetDecoderBuffer:" + std::to_string(type)); FAILED(h)) return h;
    const auto it = script.bufferSizes.find(type);
    // A type without a scripted size gets 256 << 10, that is 262144 bytes.
    const UINT n = it == script.bufferSizes.end() ? (256u << 10) : it->second;
    // The storage is a member, one vector per type, so the pointer stays usable after the return;
    // asking for the same type again overwrites it and may move it.
    std::vector<uint8_t>& b = handedOut_[type];
    // Refilling with a nonzero byte each time wipes the previous picture's data and makes bytes
    // the caller never wrote stand out.
    b.assign(n, 0xCD);
    *buffer = b.data();
    *size = n;
    return S_OK;
}

HRESULT FakeVideoContext::ReleaseDecoderBuffer(ID3D11VideoDecoder*, D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
    if (const HRESULT h = Scripted("ReleaseDecoderBuffer:" + std::to_string(type)); FAILED(h)) return h;
    // The whole buffer is copied into the latest frame, because the used length is known only at
    // submit. Releasing the same type again replaces the earlier copy.
    if (!frames.empty()) frames.back().buffers[type] = handedOut_[type];
    return S_OK;
}

HRESULT FakeVideoContext::SubmitDecoderBuffers(ID3D11VideoDecoder*, UINT count,
                                               const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) {
    if (!descs || count == 0) return E_INVALIDARG;
    if (const HRESULT h = Scripted("SubmitDecoderBuffers"); FAILED(h)) return h;
    // Kept even when no frame has begun, unlike the per-frame record below.
    lastDescs.assign(descs, descs + count);
    if (frames.empty()) return S_OK;
    RecordedFrame& f = frames.back();
    // A second submit for the same frame replaces the descriptors instead of adding to them.
    f.descs.clear();
    for (UINT i = 0; i < count; ++i) {
        DXVA2_DecodeBufferDesc d;
        d.CompressedBufferType = descs[i].BufferType;
        d.DataSize = descs[i].DataSize;
        d.NumMBsInBuffer = descs[i].NumMBsInBuffer;
        f.descs.push_back(d);
        auto& b = f.buffers[descs[i].BufferType];
        // Cuts the copy to the bytes declared as used: a 262144-byte buffer with DataSize 1000
        // keeps its first 1000. A DataSize beyond the buffer leaves it unchanged.
        if (b.size() > descs[i].DataSize) b.resize(descs[i].DataSize);
    }
    // The picture is written at submit, so the surface has content even if DecoderEndFrame then
    // fails.
    WriteTarget(f);
    return S_OK;
}

HRESULT FakeVideoContext::DecoderEndFrame(ID3D11VideoDecoder*) {
    ++endCalls;
    if (const HRESULT h = Scripted("DecoderEndFrame"); FAILED(h)) return h;
    if (!frames.empty()) frames.back().ended = true;
    return S_OK;
}

// The picture goes into the target slice through the software device.
void FakeVideoContext::WriteTarget(RecordedFrame& f) {
    if (!target_) return;
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(target_->resource()->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture)))) return;
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    const int32_t pitch = int32_t(desc.Width);
    // NV12 is a full-size luma plane followed by half as much chroma: a 176x144 texture takes
    // 25344 * 3 / 2 = 38016 bytes.
    std::vector<uint8_t> nv12(size_t(pitch) * desc.Height * 3 / 2, 0);
    if (!script.libavcodecParameterSets.empty())
        f.decoded = libav_.Decode(script.libavcodecParameterSets, f.buffers[DXVA2_BitStreamDateBufferType],
                                  nv12.data(), pitch, int32_t(desc.Width), int32_t(desc.Height));
    // Used when there are no parameter sets or decoding fails. The current frame is already in the
    // list, so the first one passes 1.
    if (!f.decoded) FramePattern(nv12.data(), nv12.size(), frames.size());
    ID3D11Device* device = nullptr;
    texture->GetDevice(&device);
    ID3D11DeviceContext* context = nullptr;
    device->GetImmediateContext(&context);
    // The slice number serves as the subresource index, which is right for a texture with a single
    // mip level.
    context->UpdateSubresource(texture, target_->slice(), nullptr, nv12.data(), UINT(pitch), 0);
    context->Release();
    device->Release();
    texture->Release();
}

// ---------------------------------------------------------------- video device

FakeVideoDevice::FakeVideoDevice(VideoDeviceScript s) : script(std::move(s)) {
    // Guarantees at least one configuration after construction, so an empty script still lets a
    // caller pick one.
    if (script.configs.empty()) script.configs.push_back(Config(1));
}

FakeVideoDevice::~FakeVideoDevice() {
    // Drops only the reference kept here; a decoder the caller still holds lives on.
    for (FakeVideoDecoder* d : decoders) d->Release();
}

HRESULT FakeVideoDevice::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT FakeVideoDevice::Scripted(const std::string& call) const {
    return Lookup(script.failures, script.throws, call);
}

HRESULT FakeVideoDevice::GetVideoDecoderProfile(UINT index, GUID* out) {
    if (const HRESULT h = Scripted("GetVideoDecoderProfile"); FAILED(h)) return h;
    // An index past the end fails, so a caller can also enumerate until the first error.
    if (index >= script.profiles.size() || !out) return E_INVALIDARG;
    *out = script.profiles[index];
    return S_OK;
}

HRESULT FakeVideoDevice::CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) {
    if (const HRESULT h = Scripted("CheckVideoDecoderFormat"); FAILED(h)) return h;
    if (!profile || !supported) return E_INVALIDARG;
    *supported = script.nv12 && format == DXGI_FORMAT_NV12 ? 1 : 0;
    return S_OK;
}

HRESULT FakeVideoDevice::GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, UINT* count) {
    if (const HRESULT h = Scripted("GetVideoDecoderConfigCount"); FAILED(h)) return h;
    if (!desc || !count) return E_INVALIDARG;
    *count = UINT(script.configs.size());
    return S_OK;
}

HRESULT FakeVideoDevice::GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                               D3D11_VIDEO_DECODER_CONFIG* out) {
    if (const HRESULT h = Scripted("GetVideoDecoderConfig"); FAILED(h)) return h;
    if (!desc || !out || index >= script.configs.size()) return E_INVALIDARG;
    // Counts successful reads only.
    ++configsRead;
    *out = script.configs[index];
    return S_OK;
}

HRESULT FakeVideoDevice::CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc,
                                            const D3D11_VIDEO_DECODER_CONFIG* config, ID3D11VideoDecoder** out) {
    if (const HRESULT h = Scripted("CreateVideoDecoder"); FAILED(h)) return h;
    if (!desc || !config || !out || !(desc->Guid == D3D11_DECODER_PROFILE_H264_VLD_NOFGT)) return E_INVALIDARG;
    auto* d = new FakeVideoDecoder(*desc, *config);
    d->AddRef();  // one for the caller, one kept here
    decoders.push_back(d);
    decoderDesc = *desc;
    decoderConfig = *config;
    ++decodersMade;
    *out = d;
    return S_OK;
}

HRESULT FakeVideoDevice::CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                                      const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                      ID3D11VideoDecoderOutputView** out) {
    if (const HRESULT h = Scripted("CreateVideoDecoderOutputView"); FAILED(h)) return h;
    if (!resource || !desc || !out || desc->ViewDimension != D3D11_VDOV_DIMENSION_TEXTURE2D) return E_INVALIDARG;
    // Only a slice of a decode-target array.
    ID3D11Texture2D* texture = nullptr;
    if (FAILED(resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture)))) return E_INVALIDARG;
    D3D11_TEXTURE2D_DESC t;
    texture->GetDesc(&t);
    // The description is a copy, so this temporary reference can go now; the view takes its own on
    // the resource.
    texture->Release();
    // Slices count from zero: an array of 19 accepts 0 to 18.
    if (!(t.BindFlags & D3D11_BIND_DECODER) || desc->Texture2D.ArraySlice >= t.ArraySize) return E_INVALIDARG;
    *out = new FakeOutputView(resource, *desc);
    ++viewsMade;
    viewSlices.push_back(desc->Texture2D.ArraySlice);
    return S_OK;
}

// ---------------------------------------------------------------- platform

HRESULT FakeBothPlatform::QueryVideoDevice(ID3D11Device* device, ID3D11VideoDevice** out) {
    // Recorded before the throw, so a test can still see that the query was made and with which
    // device.
    ++d3d11Queried;
    deviceSeen = device;
    if (throwOnQuery) throw std::runtime_error("QueryVideoDevice");
    if (!device_) return rvcIHwVideoPlatform::QueryVideoDevice(device, out);
    // The caller receives its own reference and must release it.
    device_->AddRef();
    *out = device_;
    return S_OK;
}

HRESULT FakeBothPlatform::QueryVideoContext(ID3D11DeviceContext* context, ID3D11VideoContext** out) {
    if (!context_) return rvcIHwVideoPlatform::QueryVideoContext(context, out);
    context_->AddRef();
    *out = context_;
    return S_OK;
}

}  // namespace hw_test
