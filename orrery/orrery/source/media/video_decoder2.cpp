/*
 * Turns the coded units of one picture into an I420 frame container whose memory comes from the
 * caller's allocator. Init binds the codec to this object's callbacks, so during a decode the
 * codec asks Alloc for picture memory, and buffers_ tracks each block by its data address with a
 * reference count. Decode feeds the units, then BuildFrame finds the finished picture in that map,
 * takes over the codec's reference to it and lets CorrectAspect pass the buffer on or scale it.
 * Init must succeed before Decode can work, and Uninit destroys the codec before it drops the map
 * and the allocator.
 */
#include "orrery/orrery/source/media/video_decoder2.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {

namespace {

using ns_util::rvcDecodedPictureInfo;
using ns_util::rvcVppPicDesc;

// The two range codes BuildFrame accepts; a picture with another code yields no frame.
constexpr uint32_t kRangeLimited = 1;
constexpr uint32_t kRangeFull = 2;

// A text message record: 64 bytes of text, then its 32-bit length.
struct MessageRecord {
    char text[64];
    int32_t length;
};

}  // namespace

// The descriptor keeps a pointer to info, so info must live as long as the descriptor is used.
// Clearing before each codec call also keeps a plane pointer of an earlier unit from passing for a
// new picture.
void ClearDecodedPicture(rvcVppPicDesc* picture, rvcDecodedPictureInfo* info) {
    *picture = rvcVppPicDesc{};
    *info = rvcDecodedPictureInfo{};
    picture->format = ns_util::VIDEOFMT_I420;
    picture->ext = info;
    picture->extSize = sizeof(rvcDecodedPictureInfo);
}

// Compares the shape of the stored samples with the shape to be shown and enlarges the side that
// is too short. 720x576 at 16:11 is stored as 1.25 and shown as about 1.818, so the height stays
// 576 and the width becomes 1047 after rounding, then 1046 to be even. 720x480 at 8:9 goes the
// other way: 1.5 against 1.333 keeps 720 and raises the height to 540.
bool SquarePixelTarget(uint32_t rw, uint32_t rh, uint32_t sar_num, uint32_t sar_den, uint32_t* tw, uint32_t* th) {
    const float stored = static_cast<float>(rw) / static_cast<float>(rh);
    const float display = sar_num == 0 || sar_den == 0
                              ? stored
                              : static_cast<float>(rw * sar_num) / static_cast<float>(rh * sar_den);
    if (stored == display) return false;
    if (stored > display) {
        *tw = rw & ~1u;
        *th = static_cast<uint32_t>(static_cast<float>(*tw) / display + 0.5f) & ~1u;
    } else {
        *th = rh & ~1u;
        *tw = static_cast<uint32_t>(static_cast<float>(*th) * display + 0.5f) & ~1u;
    }
    return true;
}

void ForwardDecoderMessage(IDecoderMessageSink* sink, int32_t type, const void* data) {
    // Other event types and a missing sink are ignored; the sink gets a pointer into the codec's
    // record, not a copy.
    if (type == 1 && data != nullptr && sink != nullptr) {
        const auto* record = static_cast<const MessageRecord*>(data);
        sink->OnMessage(record->text, record->length);
    }
}

// The mode is fixed for the object's life because Init configures the codec for it and Decode must
// feed units the same way.
CVideoDecoder2::CVideoDecoder2(bool per_unit) : per_unit_(per_unit) { lock_.Init(0); }

CVideoDecoder2::~CVideoDecoder2() { Uninit(); }

// May be called again without Uninit: the wrapper and codec are kept, while the allocator, sink
// and settings are replaced. After a failure, whatever was already acquired stays until Uninit.
// The allocator must align to a multiple of 16, so 32 passes while 8 and 24 are refused.
bool CVideoDecoder2::Init(int32_t codecType, IDecoderMessageSink* sink, IMemoryBufferAllocator* allocator) {
    CAutoLock hold(lock_);
    uint32_t alignment = 0;
    if (allocator == nullptr || Failed(allocator->GetAlignment(&alignment)) || alignment < 16 ||
        alignment % 16 != 0) {
        return false;
    }
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = allocator;
    allocator_->AddRef();
    if (binding_ == nullptr) binding_ = COrreryRuntime::Instance().AcquireRvcWrapper();
    if (binding_ == nullptr) return false;
    if (decoder_ == nullptr) {
        ns_util::rvcIDecoder* made = nullptr;
        // Codec type 1 selects the mobile profile here and turns postprocessing down to level 0
        // below.
        const int32_t profile = codecType == 1 ? ns_util::PROFILE_CAMERA_MOBILE : ns_util::PROFILE_CAMERA_DESKTOP;
        if (ns_util::rvcCreateDecoderInterface(&made, profile) != 0 || made == nullptr) return false;
        decoder_ = made;
    }
    ns_util::rvcDecoderInitParam block;
    // Makes the codec take its picture memory from Alloc, without which BuildFrame would find no
    // buffer for a picture.
    block.buffer_callback = this;
    block.event_callback = this;
    if (decoder_->Init(&block, 1, nullptr) != 0) return false;
    // No reference is taken, so the sink must stay valid until Uninit or the next successful Init
    // replaces it.
    sink_ = sink;
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = 0x0300;
    // Has to agree with Decode: 1 for one unit per codec call, 0 for the whole list in a single
    // call.
    settings.decode_input_mode = per_unit_ ? 1 : 0;
    settings.postproc_level = codecType == 1 ? 0 : 2;
    if (decoder_->SetParam(ns_util::decparam::settings, &settings) != 0) return false;
    entries_.reset();
    entry_capacity_ = 0;
    return true;
}

void CVideoDecoder2::Uninit() {
    CAutoLock hold(lock_);
    UninitLocked();
}

// Expects the lock to be held. The codec goes first because its shutdown may still call Release,
// which needs the map; only then does each remaining entry lose the one buffer reference the map
// owns, whatever its count. Pointers are nulled, so the destructor can run after an explicit
// Uninit without releasing twice.
void CVideoDecoder2::UninitLocked() {
    // The scaling interface goes and the next use may create a fresh one.
    Reset();
    if (decoder_ != nullptr) {
        decoder_->Uninit();
        delete decoder_;
        decoder_ = nullptr;
    }
    if (binding_ != nullptr) COrreryRuntime::Instance().ReleaseRvcWrapper(binding_);
    binding_ = nullptr;
    sink_ = nullptr;
    for (auto& [address, held] : buffers_) held.buffer->Release();
    buffers_.clear();
    entries_.reset();
    entry_capacity_ = 0;
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = nullptr;
}

// The frame, width and height are written only on success. A false result with fatal left false
// means the caller can keep this decoder.
bool CVideoDecoder2::Decode(const CodedUnitList* units, IContainer** frame, bool* fatal, int32_t* width,
                            int32_t* height) {
    if (fatal != nullptr) *fatal = false;
    if (units == nullptr || units->empty() || frame == nullptr) return false;
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return false;

    ns_util::rvcDecodeSideInput side;
    side.words[3] = 1;
    ns_util::rvcAccessUnit desc{};
    desc.kind = 2;
    ns_util::rvcDecodeInput input;
    input.au = &desc;
    rvcVppPicDesc picture;
    rvcDecodedPictureInfo info;
    ns_util::rvcResult r = 0;
    // An entry borrows the caller's bytes and the side block on this stack frame, so it is valid
    // only until Decode returns.
    const auto fill = [&](ns_util::rvcNalEntry* entry, const CodedUnit& unit) {
        *entry = ns_util::rvcNalEntry{};
        entry->data = unit.data;
        entry->length = entry->length2 = unit.length;
        entry->side = &side;
        entry->side_size = sizeof(side);
    };
    // Each unit gets its own codec call and a fresh descriptor, so only the picture reported for
    // the last unit becomes a frame. The first error ends the loop and is judged below.
    if (per_unit_) {
        ns_util::rvcNalEntry entry;
        for (const CodedUnit& unit : *units) {
            fill(&entry, unit);
            desc.list.entries = &entry;
            desc.list.count = desc.list.count2 = 1;
            ClearDecodedPicture(&picture, &info);
            r = decoder_->DecodeEx(&input, &picture);
            if (r != 0) break;
        }
        if (r == 0 && picture.plane[0] == nullptr) return false;
    } else {
        const auto count = static_cast<uint32_t>(units->size());
        // The array only grows: after lists of 3 and 5 units, a list of 4 reuses the room for 5.
        // Capacity falls to 0 when allocation fails, so it never promises entries that are not
        // there.
        if (entry_capacity_ < count) {
            entries_.reset(new (std::nothrow) ns_util::rvcNalEntry[count]);
            entry_capacity_ = entries_ ? count : 0;
            if (!entries_) return false;
        }
        for (uint32_t i = 0; i < count; ++i) fill(&entries_[i], (*units)[i]);
        desc.list.entries = entries_.get();
        desc.list.count = desc.list.count2 = count;
        ClearDecodedPicture(&picture, &info);
        r = decoder_->DecodeEx(&input, &picture);
    }
    // Any nonzero result fails, but only -512 and below is fatal: -600 sets the flag, -100 does
    // not.
    if (r != 0) {
        if (fatal != nullptr && r <= kFatalCodecError) *fatal = true;
        return false;
    }
    int32_t w = 0, h = 0;
    if (!BuildFrame(picture, info, frame, &w, &h)) return false;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return true;
}

bool CVideoDecoder2::BuildFrame(const rvcVppPicDesc& picture, const rvcDecodedPictureInfo& info,
                                IContainer** frame, int32_t* width, int32_t* height) {
    // The luma plane must start exactly at an address Alloc gave out. A null plane, meaning no
    // picture, is never a key because Alloc refuses null addresses, so it ends here too.
    const auto found = buffers_.find(picture.plane[0]);
    if (found == buffers_.end()) return false;
    com_ptr<IMemoryBuffer> decoded(found->second.buffer);
    // The picture handed out carries the codec's allocation reference.
    if (--found->second.count == 0) {
        found->second.buffer->Release();
        buffers_.erase(found);
    }
    // The codec's reference is already settled at this point, so the failures from here on leave
    // no stale count in the map.
    int32_t full_range = 0;
    if (info.range_code == kRangeLimited) {
        full_range = 0;
    } else if (info.range_code == kRangeFull) {
        full_range = 1;
    } else {
        return false;
    }
    // The visible rectangle is relative to the crop, so the offsets add up: a crop at 8 with a
    // visible offset of 4 starts at sample 12.
    const OrreryRect region{picture.cropX + info.visible_x, picture.cropY + info.visible_y, info.visible_w,
                            info.visible_h};
    com_ptr<IMemoryBuffer> result;
    OrrerySize size;
    OrreryRect valid;
    if (!CorrectAspect(decoded.get(), static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height),
                       region, info.sar_num, info.sar_den, result.put(), &size, &valid)) {
        return false;
    }
    // The container is filled completely before the caller sees it. The size reported beside it is
    // the codec's crop, even when the frame itself was scaled.
    auto* container = new (std::nothrow) CContainer();
    if (container == nullptr) return false;
    com_ptr<IContainer> made(container);
    if (!SetFrameBuffer(made.get(), result.get()) || !SetFrameFormat(made.get(), 1) ||
        !SetFrameInt_27A82BF8(made.get(), full_range) || !SetFrameSize(made.get(), &size) ||
        !SetFrameRect(made.get(), &valid)) {
        return false;
    }
    *frame = made.detach();
    *width = picture.cropWidth;
    *height = picture.cropHeight;
    return true;
}

// Square pixels pass the same buffer on with the region marked inside it; otherwise the region
// alone is scaled into a new buffer that it fills entirely. The outputs are untouched on failure.
bool CVideoDecoder2::CorrectAspect(IMemoryBuffer* buffer, uint32_t width, uint32_t height, const OrreryRect& region,
                                   uint32_t sar_num, uint32_t sar_den, IMemoryBuffer** out_buffer,
                                   OrrerySize* out_size, OrreryRect* out_region) {
    const auto rw = static_cast<uint32_t>(region.width);
    const auto rh = static_cast<uint32_t>(region.height);
    uint32_t tw = 0, th = 0;
    if (!SquarePixelTarget(rw, rh, sar_num, sar_den, &tw, &th)) {
        // The caller releases the output as its own, so a shared buffer needs a reference of its
        // own.
        buffer->AddRef();
        *out_buffer = buffer;
        *out_size = OrrerySize{static_cast<int32_t>(width), static_cast<int32_t>(height)};
        *out_region = region;
        return true;
    }
    if (tw == 0 || th == 0) return false;
    // Computed in 64 bits so that an oversized picture is caught before the cast to the
    // allocator's 32-bit size. 1046x576 needs 903744 bytes.
    const uint64_t bytes = static_cast<uint64_t>(tw) * th * 3 / 2;
    if (bytes > UINT32_MAX) return false;
    uint8_t* data = nullptr;
    if (Failed(buffer->GetData(&data)) || data == nullptr) return false;
    com_ptr<IMemoryBuffer> target;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), target.put())) || !target) return false;
    uint8_t* out = nullptr;
    if (Failed(target->GetData(&out)) || out == nullptr) return false;
    target->SetLength(static_cast<uint32_t>(bytes));

    // The source is read as packed planes, Y then U then V, with the picture width as stride. For
    // 1280x720, U starts at 921600 and V at 1152000; a region at (16, 8) adds 10256 to the luma
    // address and 2568 to each chroma address.
    const uint64_t luma = static_cast<uint64_t>(width) * height;
    const auto x = static_cast<uint64_t>(region.x);
    const auto y = static_cast<uint64_t>(region.y);
    const uint8_t* src_y = data + y * width + x;
    const uint8_t* src_u = data + luma + (y / 2) * (width / 2) + x / 2;
    const uint8_t* src_v = data + luma + luma / 4 + (y / 2) * (width / 2) + x / 2;
    uint8_t* dst_y = out;
    uint8_t* dst_u = out + static_cast<uint64_t>(tw) * th;
    uint8_t* dst_v = dst_u + static_cast<uint64_t>(tw) * th / 4;
    if (!ScaleI420(src_y, src_u, src_v, static_cast<int32_t>(width), static_cast<int32_t>(width / 2), rw, rh, dst_y,
                   dst_u, dst_v, static_cast<int32_t>(tw), static_cast<int32_t>(tw / 2), tw, th)) {
        return false;
    }
    *out_buffer = target.detach();
    *out_size = OrrerySize{static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    *out_region = OrreryRect{0, 0, static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    return true;
}

// The choice is not stored: before Init the call does nothing, and a codec created after Uninit
// has to be told again.
void CVideoDecoder2::SetHardwareDecode(bool on) {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return;
    int32_t value = on ? 1 : 0;
    decoder_->SetParam(ns_util::decparam::hardware_decode, &value);
}

bool CVideoDecoder2::QueryValue10(int32_t* out) {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr || out == nullptr) return false;
    // The codec answers into a local block, so the caller's value changes only when the query
    // succeeds.
    uint8_t answer[8] = {};
    if (decoder_->GetParam(ns_util::decparam::picture_memory, answer) != 0) return false;
    std::memcpy(out, answer, sizeof(int32_t));
    return true;
}

void CVideoDecoder2::SetParam9() {
    CAutoLock hold(lock_);
    if (decoder_ == nullptr) return;
    int32_t value = 1;
    decoder_->SetParam(ns_util::decparam::wait_for_idr, &value);
}

// Without a codec the result is the negated wrong_state kind, in the codec's own style. The cast
// is there because SetParam takes a mutable pointer.
int32_t CVideoDecoder2::SetName(const char* text) {
    if (decoder_ == nullptr) return -static_cast<int32_t>(ns_util::kind::wrong_state);
    return decoder_->SetParam(ns_util::decparam::name, const_cast<char*>(text));
}

bool CVideoDecoder2::ParseSequenceHeader(const uint8_t* data, int32_t length, void* out) {
    if (decoder_ == nullptr) return false;
    struct {
        const uint8_t* bytes;
        int32_t length;
    } header{data, length};
    return decoder_->Control(ns_util::decparam::parse_sequence_header, &header, out) == 0;
}

// The address of a pointer does not convert to uint32_t*, so the inner call reaches the signed
// overload, not this one. The values lie in memory the codec points to and are copied out at once.
bool CVideoDecoder2::ParseSequenceHeader(const uint8_t* data, uint32_t length, uint32_t out[3]) {
    const uint32_t* values = nullptr;
    if (length > INT32_MAX || !ParseSequenceHeader(data, static_cast<int32_t>(length), &values) ||
        values == nullptr) {
        return false;
    }
    std::memcpy(out, values, 3 * sizeof(uint32_t));
    return true;
}

// Runs inside a codec call made under the lock, so it takes none itself. The requested alignment
// is not read; Init has already checked what the allocator provides.
ns_util::rvcResult CVideoDecoder2::Alloc(void** data, int32_t* flags, int32_t size, int32_t /*alignment*/) {
    constexpr ns_util::rvcResult kNoMemory = -static_cast<ns_util::rvcResult>(ns_util::kind::no_memory);
    if (flags != nullptr) *flags = 0;
    if (data == nullptr || size <= 0 || allocator_ == nullptr) return kNoMemory;
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(size), buffer.put())) || !buffer) return kNoMemory;
    uint8_t* address = nullptr;
    if (Failed(buffer->GetData(&address)) || address == nullptr) return kNoMemory;
    buffer->SetLength(static_cast<uint32_t>(size));
    // An address still in the map is refused, so its count and buffer are not overwritten. A new
    // entry takes over the reference and starts at 1 for the codec.
    auto [it, inserted] = buffers_.try_emplace(address, Held{});
    if (!inserted) return kNoMemory;
    it->second.buffer = buffer.detach();
    it->second.count = 1;
    *data = address;
    return 0;
}

ns_util::rvcResult CVideoDecoder2::AddRef(void* data) {
    const auto found = buffers_.find(data);
    if (found != buffers_.end()) ++found->second.count;
    return 0;
}

// Mirrors the drop in BuildFrame: Alloc gives 1, a codec AddRef makes 2, delivery leaves 1, and
// this call reaches 0 and frees the buffer. Unknown addresses are ignored and still answer 0.
ns_util::rvcResult CVideoDecoder2::Release(void* data) {
    const auto found = buffers_.find(data);
    if (found != buffers_.end() && --found->second.count == 0) {
        found->second.buffer->Release();
        buffers_.erase(found);
    }
    return 0;
}

int32_t CVideoDecoder2::OnEvent(int32_t type, void* data) {
    ForwardDecoderMessage(sink_, type, data);
    return 0;
}

}  // namespace Orrery
