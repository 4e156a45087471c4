/*
 * Plays the part of a DXVA2 decoder service in memory, so that decode code can run without a
 * graphics driver. The service answers capability queries from its script, makes NV12 surfaces and
 * then a decoder over them. For each frame the decoder expects BeginFrame, a GetBuffer and
 * ReleaseBuffer pair per buffer type, Execute and EndFrame, and gathers what it was given in the
 * last entry of its frame list. Execute can turn the recorded bitstream into a real picture
 * through libavcodec; otherwise EndFrame fills the target with a numbered pattern. Before acting,
 * the service's creation and query calls and the decoder's frame calls look up their own name in a
 * table of scripted failures.
 */
#include "tests/codec/hwdec/fake_video_device_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

namespace hw_test {

// ---------------------------------------------------------------- surface

FakeSurface::FakeSurface(int32_t index, UINT width, UINT height, int32_t pitch)
    : index_(index), width_(width), height_(height), pitch_(pitch), bytes_(size_t(pitch) * height * 3 / 2, 0) {}

HRESULT FakeSurface::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
UINT FakeSurface::AddRef() { return UINT(++refs_); }
UINT FakeSurface::Release() {
    // The count is copied out first because the member is gone once the object has deleted itself.
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return UINT(left);
}
HRESULT FakeSurface::GetDevice(IDirect3DDevice9** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
HRESULT FakeSurface::GetDesc(D3DSURFACE_DESC* out) {
    if (!out) return E_POINTER;
    *out = D3DSURFACE_DESC{};
    out->Format = D3DFMT_NV12;
    out->Width = width_;
    out->Height = height_;
    return S_OK;
}
// The rectangle and flags are ignored: the caller gets the whole surface from its first byte, and
// locks counts the calls.
HRESULT FakeSurface::LockRect(D3DLOCKED_RECT* out, const RECT*, DWORD) {
    if (!out) return E_POINTER;
    ++locks;
    out->Pitch = pitch_;
    out->pBits = bytes_.data();
    return S_OK;
}
HRESULT FakeSurface::UnlockRect() { return S_OK; }

// ---------------------------------------------------------------- decoder

FakeDecoder::FakeDecoder(DecoderScript* script, std::vector<FakeSurface*> targets)
    : script_(script), targets_(std::move(targets)) {}

FakeDecoder::~FakeDecoder() = default;

LibavPictures::~LibavPictures() { avcodec_free_context(&avc_); }

// The codec context lives across calls, so pictures must arrive in decode order for later ones to
// find their references. Each call feeds one packet and expects its picture at once.
bool LibavPictures::Decode(const std::vector<uint8_t>& parameterSets, const std::vector<uint8_t>& bits, uint8_t* b,
                           int32_t pitch, int32_t width, int32_t height) {
    if (!avc_) {
        avc_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
        if (!avc_) return false;
        // Frame threading would hold pictures back by some packets. One thread and the low-delay
        // flag let the single receive call below get the picture just sent.
        avc_->thread_count = 1;
        avc_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(avc_, avcodec_find_decoder(AV_CODEC_ID_H264), nullptr) < 0) return false;
    }
    std::vector<uint8_t> unit = parameterSets;
    unit.insert(unit.end(), bits.begin(), bits.end());
    // libavcodec may read past the end of a packet, so zeroed padding follows the data; the packet
    // size below leaves it out.
    unit.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // The packet only borrows the vector's memory, so freeing the packet does not free the bytes.
    pkt->data = unit.data();
    pkt->size = int(unit.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    bool decoded = false;
    if (avcodec_send_packet(avc_, pkt) == 0 && avcodec_receive_frame(avc_, frame) == 0) {
        // Surface and picture may differ in size, so only the common area is copied. A 1080-row
        // picture in a 1088-row surface leaves the last 8 rows as they were.
        const int w = std::min<int>(frame->width, width), h = std::min<int>(frame->height, height);
        for (int y = 0; y < h; ++y) std::memcpy(b + y * pitch, frame->data[0] + y * frame->linesize[0], size_t(w));
        // Chroma begins after the surface's rows, not the picture's: with pitch 1920 and height
        // 1088 that is byte 2088960.
        uint8_t* uv = b + int64_t(height) * pitch;
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w / 2; ++x) {
                // The decoder's separate U and V planes are woven into NV12's U, V byte pairs.
                uv[y * pitch + 2 * x] = frame->data[1][y * frame->linesize[1] + x];
                uv[y * pitch + 2 * x + 1] = frame->data[2][y * frame->linesize[2] + x];
            }
        decoded = true;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return decoded;
}

void FramePattern(uint8_t* b, size_t size, size_t n) {
    // Values wrap at 256. In frame 1, byte 0 is 37, byte 1 is 44 and byte 251 is 3 (37 + 1757 + 1
    // = 1795). The division term keeps the pattern from repeating exactly every 256 bytes.
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(n * 37 + i * 7 + i / 251);
}

void FakeDecoder::DecodeInto(RecordedFrame& f) {
    for (FakeSurface* s : targets_) {
        // A frame whose target was not recognised has surface -1, matches nothing here and stays
        // undecoded.
        if (s->index() != f.surface) continue;
        D3DSURFACE_DESC d;
        s->GetDesc(&d);
        f.decoded = libav_.Decode(script_->libavcodecParameterSets, f.buffers[DXVA2_BitStreamDateBufferType],
                                  s->bytes().data(), s->pitch(), int32_t(d.Width), int32_t(d.Height));
    }
}

HRESULT FakeDecoder::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
UINT FakeDecoder::AddRef() { return UINT(++refs_); }
UINT FakeDecoder::Release() {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return UINT(left);
}

// A call missing from the table succeeds. Callers test the result with FAILED, so a success code
// in the table changes nothing.
HRESULT FakeDecoder::Scripted(const std::string& call) const {
    const auto it = script_->failures.find(call);
    return it == script_->failures.end() ? S_OK : it->second;
}

HRESULT FakeDecoder::BeginFrame(IDirect3DSurface9* target, void*) {
    // Pending answers are counted too: with pendingBegins at 2, the first frame to start leaves
    // beginCalls at 3. Only a successful call adds a frame.
    ++beginCalls;
    if (script_->pendingBegins > 0) {
        --script_->pendingBegins;
        return E_PENDING;
    }
    if (const HRESULT h = Scripted("BeginFrame"); FAILED(h)) return h;
    RecordedFrame f;
    for (FakeSurface* s : targets_)
        if (s == target) f.surface = s->index();
    frames.push_back(std::move(f));
    return S_OK;
}

HRESULT FakeDecoder::GetBuffer(UINT type, void** buffer, UINT* size) {
    if (const HRESULT h = Scripted("GetBuffer:" + std::to_string(type)); FAILED(h)) return h;
    const auto it = script_->bufferSizes.find(type);
    const UINT n = it == script_->bufferSizes.end() ? (256u << 10) : it->second;
    std::vector<uint8_t>& b = handedOut_[type];
    // The filler makes bytes the caller never wrote stand out from zeros. The pointer handed out
    // holds until the next GetBuffer of the same type, which may reallocate.
    b.assign(n, 0xCD);
    *buffer = b.data();
    *size = n;
    return S_OK;
}

HRESULT FakeDecoder::ReleaseBuffer(UINT type) {
    if (const HRESULT h = Scripted("ReleaseBuffer:" + std::to_string(type)); FAILED(h)) return h;
    // The bytes are copied at this moment, at the full size handed out, so the caller must have
    // finished writing. Execute cuts them to length later.
    if (!frames.empty()) frames.back().buffers[type] = handedOut_[type];
    return S_OK;
}

HRESULT FakeDecoder::Execute(const DXVA2_DecodeExecuteParams* params) {
    if (!params) return E_POINTER;
    // An Execute without compressed buffers is taken as a status query and marks the latest frame
    // instead of submitting anything.
    if (params->NumCompBuffers == 0) {
        if (const HRESULT h = Scripted("Status"); FAILED(h)) return h;
        if (!frames.empty()) frames.back().statusQueried = true;
        return S_OK;
    }
    if (script_->hangExecute) {
        std::unique_lock<std::mutex> lock(hangLock_);
        // The predicate covers a release that came before the wait. The flag is never reset, so
        // after one release later calls pass straight through.
        hangWake_.wait(lock, [this] { return hangReleased_; });
    }
    if (const HRESULT h = Scripted("Execute"); FAILED(h)) return h;
    if (!frames.empty()) {
        frames.back().descs.assign(params->pCompressedBuffers, params->pCompressedBuffers + params->NumCompBuffers);
        // The sizes the descriptions give are the bytes that count.
        for (const DXVA2_DecodeBufferDesc& d : frames.back().descs) {
            auto& b = frames.back().buffers[d.CompressedBufferType];
            // A 262144-byte buffer described with DataSize 1000 is cut to 1000 bytes; a DataSize
            // beyond the buffer leaves it unchanged.
            if (b.size() > d.DataSize) b.resize(d.DataSize);
        }
        // This has to follow the trimming above, or the filler bytes would reach libavcodec as
        // bitstream.
        if (!script_->libavcodecParameterSets.empty()) DecodeInto(frames.back());
    }
    return S_OK;
}

HRESULT FakeDecoder::EndFrame(HANDLE*) {
    ++endCalls;
    if (const HRESULT h = Scripted("EndFrame"); FAILED(h)) return h;
    if (!frames.empty()) {
        RecordedFrame& f = frames.back();
        f.ended = true;
        // Without libavcodec, "decoding" writes a pattern of the frame's
        // number into the surface.
        for (FakeSurface* s : f.decoded ? std::vector<FakeSurface*>{} : targets_) {
            if (s->index() != f.surface) continue;
            // The current frame is already in the list, so its size is the frame's number, 1 for
            // the first. A frame for which libavcodec gave no picture gets the pattern as well.
            FramePattern(s->bytes().data(), s->bytes().size(), frames.size());
        }
    }
    return S_OK;
}

void FakeDecoder::ReleaseHang() {
    std::lock_guard<std::mutex> lock(hangLock_);
    // Setting the flag under the lock keeps a waiter from missing the wake-up between testing the
    // flag and going to sleep.
    hangReleased_ = true;
    hangWake_.notify_all();
}

// ---------------------------------------------------------------- service

DXVA2_ConfigPictureDecode Config(UINT raw, bool encrypted) {
    DXVA2_ConfigPictureDecode c;
    c.guidConfigBitstreamEncryption = encrypted ? DXVA2_ModeH264_E : DXVA_NoEncrypt;
    c.ConfigBitstreamRaw = raw;
    return c;
}

FakeService::FakeService(ServiceScript s) : script(std::move(s)) {
    if (script.configs.empty()) script.configs.push_back(Config(1));
}

FakeService::~FakeService() {
    for (auto* s : made) s->Release();
    if (decoder_) {
        // Wakes an Execute still waiting in the scripted hang before the service gives up its
        // reference.
        decoder_->ReleaseHang();
        decoder_->Release();
    }
}

HRESULT FakeService::QueryInterface(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
UINT FakeService::AddRef() { return UINT(++refs_); }
UINT FakeService::Release() { return UINT(--refs_); }  // owned by the test

namespace {
template <typename T>
T* CoArray(const std::vector<T>& v) {
    // DXVA2 callers free these arrays with CoTaskMemFree, hence this allocator. The extra element
    // keeps the request above zero bytes for an empty list.
    auto* p = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (v.size() + 1)));
    for (size_t i = 0; i < v.size(); ++i) p[i] = v[i];
    return p;
}
HRESULT Lookup(const std::map<std::string, HRESULT>& m, const char* call) {
    const auto it = m.find(call);
    return it == m.end() ? S_OK : it->second;
}
}  // namespace

HRESULT FakeService::CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL, DWORD,
                                   DWORD type, IDirect3DSurface9** surfaces, HANDLE*) {
    if (const HRESULT h = Lookup(script.failures, "CreateSurface"); FAILED(h)) return h;
    if (format != D3DFMT_NV12 || type != DXVA2_VideoDecoderRenderTarget || !surfaces) return E_INVALIDARG;
    // Rounds up to a multiple of 64: width 1000 gives 1024, and 1920 stays 1920.
    const int32_t pitch = script.surfacePitch ? script.surfacePitch : int32_t((width + 63) / 64 * 64);
    // Only the service's own references to the previous set are dropped; surfaces the caller still
    // holds live on.
    for (auto* s : made) s->Release();
    made.clear();
    // Back buffers come on top of the first surface, so 3 makes four surfaces with indices 0 to 3,
    // and the caller's array needs room for them all.
    for (UINT i = 0; i <= backBuffers; ++i) {
        auto* s = new FakeSurface(int32_t(i), width, height, pitch);
        // The reference from construction goes to the caller; this second one belongs to the
        // service's list.
        s->AddRef();
        made.push_back(s);
        surfaces[i] = s;
    }
    surfacesMade += int32_t(backBuffers) + 1;
    return S_OK;
}

HRESULT FakeService::GetDecoderDeviceGuids(UINT* count, GUID** guids) {
    if (const HRESULT h = Lookup(script.failures, "GetDecoderDeviceGuids"); FAILED(h)) return h;
    *count = UINT(script.deviceGuids.size());
    *guids = CoArray(script.deviceGuids);
    return S_OK;
}

HRESULT FakeService::GetDecoderRenderTargets(REFGUID, UINT* count, D3DFORMAT** formats) {
    if (const HRESULT h = Lookup(script.failures, "GetDecoderRenderTargets"); FAILED(h)) return h;
    *count = UINT(script.renderTargets.size());
    *formats = CoArray(script.renderTargets);
    return S_OK;
}

HRESULT FakeService::GetDecoderConfigurations(REFGUID, const DXVA2_VideoDesc*, void*, UINT* count,
                                              DXVA2_ConfigPictureDecode** configs) {
    if (const HRESULT h = Lookup(script.failures, "GetDecoderConfigurations"); FAILED(h)) return h;
    *count = UINT(script.configs.size());
    *configs = CoArray(script.configs);
    return S_OK;
}

HRESULT FakeService::CreateVideoDecoder(REFGUID device, const DXVA2_VideoDesc* desc,
                                        const DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** targets,
                                        UINT count, IDirectXVideoDecoder** decoder) {
    if (const HRESULT h = Lookup(script.failures, "CreateVideoDecoder"); FAILED(h)) return h;
    if (!(device == DXVA2_ModeH264_E) || !desc || !config || !targets || count == 0 || !decoder) return E_INVALIDARG;
    std::vector<FakeSurface*> list;
    // The cast requires targets that are FakeSurface objects. The decoder keeps plain pointers
    // without adding references.
    for (UINT i = 0; i < count; ++i) list.push_back(static_cast<FakeSurface*>(targets[i]));
    if (decoder_) decoder_->Release();
    // The decoder reads the service's script through this pointer, so later edits to it take
    // effect and pendingBegins counts down there. The service must outlive the decoder's use.
    decoder_ = new FakeDecoder(&script.decoder, std::move(list));
    decoder_->AddRef();  // one for the caller, one kept here
    decoderDesc = *desc;
    decoderConfig = *config;
    ++decodersMade;
    *decoder = decoder_;
    return S_OK;
}

std::vector<uint8_t> LibavcodecParameterSets(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;  // the first byte after each start code
    for (size_t k = 0; k + 3 <= stream.size(); ++k)
        if (stream[k] == 0 && stream[k + 1] == 0 && stream[k + 2] == 1) starts.push_back(k + 3);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < starts.size(); ++i) {
        // In 00 00 00 01 67 42 00 00 00 01 68 CE the units start at 4 and 10. The first end is 10
        // - 3 = 7, which the trimming below lowers to 6, leaving 67 42.
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
        while (end > starts[i] && stream[end - 1] == 0) --end;  // the next start code's zero byte
        // Skips a start code with nothing behind it, which would have no header byte to read.
        if (end == starts[i]) continue;
        // The low five bits of the header byte hold the H.264 unit type: 0x67 gives 7, an SPS, and
        // 0x68 gives 8, a PPS.
        const int type = stream[starts[i]] & 31;
        if (type != 7 && type != 8) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), stream.begin() + long(starts[i]), stream.begin() + long(end));
    }
    return out;
}

}  // namespace hw_test
