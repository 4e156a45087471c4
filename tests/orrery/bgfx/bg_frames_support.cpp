/*
 * Builds synthetic frames for the background tests and reads their bytes back. MakeFrame sizes a
 * buffer from the spec, or through PictureLength when the spec gives no length, fills it and
 * attaches the frame's attributes; Noise supplies repeatable content and FrameBytes copies a
 * frame's data out for comparison.
 */
#include "tests/orrery/bgfx/bg_frames_support.h"

#include <cstring>
#include <random>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace bg_test {

using namespace Orrery;

uint32_t PictureLength(int32_t format, int32_t width, int32_t height) {
    const uint64_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    switch (format) {
        case 1:
        case 2:
        case 11:
        case 12:
            // Chroma sides round up: 641 x 361 gives 231401 + 2 * 321 * 181 = 347603 bytes.
            return static_cast<uint32_t>(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
        case 3:
        case 4:
            return static_cast<uint32_t>(2 * w * h);
        case 5:
        case 6:
        case 7:
        case 8:
            // Rows are padded to a multiple of 4 bytes: 642 pixels take 1926 bytes, stored as
            // 1928.
            return static_cast<uint32_t>(((3 * w + 3) & ~uint64_t{3}) * h);
        case 9:
        case 10:
            return static_cast<uint32_t>(4 * w * h);
        case 13:
            return static_cast<uint32_t>(w * h * 5 / 2);
        default:
            return 0;
    }
}

com_ptr<IContainer> MakeFrame(const FrameSpec& spec, const std::vector<uint8_t>& pixels, bool lock) {
    const uint32_t length = spec.length != 0 ? spec.length : PictureLength(spec.format, spec.width, spec.height);
    com_ptr<IMemoryBuffer> buffer;
    if (CMemoryBuffer::Create(length, 64, buffer.put()) != err::ok) return nullptr;
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::memset(data, 0, length);
    // Fewer pixels than `length` leave a zero tail, and surplus ones are cut off.
    if (!pixels.empty()) std::memcpy(data, pixels.data(), std::min<size_t>(length, pixels.size()));
    buffer->SetLength(length);
    com_ptr<IContainer> f;
    if (CreateContainer(f.put()) != err::ok) return nullptr;
    SetFrameBuffer(f.get(), buffer.get());
    SetFrameFormat(f.get(), spec.format);
    const OrrerySize size{spec.width, spec.height};
    SetFrameSize(f.get(), &size);
    // A rectangle with a zero side is left unset, as are a negative rotation and range below, so a
    // test can send frames that lack these attributes.
    if (spec.rect.width != 0 && spec.rect.height != 0) SetFrameRect(f.get(), &spec.rect);
    SetFrameInt_69DF7BB1(f.get(), spec.timestamp);
    if (spec.rotation >= 0) SetFrameRotation(f.get(), spec.rotation);
    if (spec.range >= 0) SetFrameInt_27A82BF8(f.get(), spec.range);
    // Locking comes last, after the attributes are set; callers that add more pass false and lock
    // the frame themselves.
    if (lock) f->LockStore();
    return f;
}

std::vector<uint8_t> Noise(uint32_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(bytes);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> FrameBytes(IContainer* frame) {
    const uint8_t* d = GetFrameData(frame);
    const uint32_t n = GetFrameDataLength(frame);
    return d == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(d, d + n);
}

}  // namespace bg_test
