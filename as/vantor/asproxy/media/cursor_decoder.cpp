#include "as/vantor/asproxy/media/cursor_decoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "as/vantor/asproxy/media/byte_stream.h"
#include "as/vantor/asproxy/media/huffman_coder.h"
#include "compat/paths/paths.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace {

// The default arrow's masks, rows top first, as 32-bit big-endian words.
constexpr uint32_t kArrowAnd[19] = {0x3fffffff, 0x1fffffff, 0x0fffffff, 0x07ffffff, 0x03ffffff, 0x01ffffff, 0x00ffffff,
                                    0x007fffff, 0x003fffff, 0x001fffff, 0x000fffff, 0x000fffff, 0x000fffff, 0x007fffff,
                                    0x007fffff, 0x083fffff, 0x183fffff, 0xfc3fffff, 0xfc3fffff};
constexpr uint32_t kArrowXor[18] = {0x00000000, 0x00000000, 0x40000000, 0x60000000, 0x70000000, 0x78000000,
                                    0x7c000000, 0x7e000000, 0x7f000000, 0x7f800000, 0x7fc00000, 0x7fe00000,
                                    0x7e000000, 0x76000000, 0x63000000, 0x43000000, 0x01800000, 0x01800000};

struct Shape {
    uint32_t id, hot_x, hot_y, width, height, stride, second_w, second_h;
    uint8_t flags, depth;
    uint32_t mask_length, color_length;
    const uint8_t* mask;
    const uint8_t* color;
};

bool SetShapeAttributes(IContainer* c, const Shape& s, IMemoryBuffer* mask, IMemoryBuffer* color) {
    const OrrerySize hot{static_cast<int32_t>(s.hot_x), static_cast<int32_t>(s.hot_y)};
    const OrrerySize size{static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
    const OrrerySize second{static_cast<int32_t>(s.second_w), static_cast<int32_t>(s.second_h)};
    return SetFrameInt_62D4F9C0(c, static_cast<int32_t>(s.id)) && SetFrameSize_064DFF84(c, &hot) &&
           SetFrameSize_C5550B6D(c, &size) && SetFrameInt_B2F3410C(c, static_cast<int32_t>(s.stride)) &&
           SetFrameInt_33A172FE(c, s.flags) && SetFrameInt_0AE2E556(c, s.depth) &&
           SetFrameBuffer_D4B67E0D(c, mask) && SetAttributeBuffer(c, key::cursor_color, color) &&
           SetFrameSize_6983DA5F(c, &second);
}

}  // namespace

bool CASCursorDecoder::GetCursorBuffer(uint32_t size, IMemoryBuffer** buffer) {
    if (buffer == nullptr) return false;
    *buffer = nullptr;
    if (!allocator_ &&
        Failed(CRecyclableMemoryBufferAllocator::Create("CASCursorDecoder::m_pCursorFrameAllocator", 0, allocator_.put())))
        return false;
    if (!allocator_ || Failed(allocator_->Alloc(size, buffer)) || *buffer == nullptr) return false;
    return Succeeded((*buffer)->SetLength(size));
}

bool CASCursorDecoder::BuildDefaultCursor() {
    com_ptr<IMemoryBuffer> mask, color;
    if (!GetCursorBuffer(128, mask.put()) || !GetCursorBuffer(128, color.put())) return false;
    uint8_t* m = nullptr;
    uint8_t* x = nullptr;
    mask->GetData(&m);
    color->GetData(&x);
    ByteStream ms(m), xs(x);
    for (uint32_t row = 0; row < 32; ++row) {
        ms.WriteU32(row < 19 ? kArrowAnd[row] : 0xffffffffu);
        xs.WriteU32(row < 18 ? kArrowXor[row] : 0);
    }
    com_ptr<IContainer> shape;
    if (Failed(CreateContainer(shape.put())) || !shape) return false;
    const Shape s{0xFFFFFFFFu, 0, 0, 32, 32, 4, 32, 32, 1, 1, 128, 128, nullptr, nullptr};
    if (!SetShapeAttributes(shape.get(), s, mask.get(), color.get())) return false;
    shape->LockStore();
    default_ = std::move(shape);
    return true;
}

void CASCursorDecoder::ReleaseShapes() {
    current_.reset();
    default_.reset();
}

void CASCursorDecoder::ReleaseAll() {
    ReleaseShapes();
    allocator_.reset();
}

bool CASCursorDecoder::DecodeCursor(const uint8_t* payload, uint32_t length, IContainer** frame) {
    return Decode(payload, length, true, frame);
}

bool CASCursorDecoder::DecodeCursorV1(const uint8_t* payload, uint32_t length, IContainer** frame) {
    return Decode(payload, length, false, frame);
}

bool CASCursorDecoder::Decode(const uint8_t* payload, uint32_t length, bool any_type, IContainer** frame) {
    if (frame == nullptr) return false;
    *frame = nullptr;
    if (payload == nullptr || length == 0) return false;
    if (payload[0] == 0) return Parse(payload + 1, length - 1, any_type, frame);
    if (payload[0] != 1) return false;
    uint8_t* plain = nullptr;
    uint32_t size = 0;
    if (HuffmanDecodeMemory(payload + 1, length - 1, &plain, &size) != huffman_result::ok) {
        ReportFailedStream(payload + 1, length - 1);
        return false;
    }
    const bool ok = Parse(plain, size, any_type, frame);
    std::free(plain);
    return ok;
}

bool CASCursorDecoder::Parse(const uint8_t* record, uint32_t length, bool any_type, IContainer** frame) {
    if (length == 0) return false;
    switch (record[0]) {
    case 0:
        return ParseShape(record, length, false, frame);
    case 1:
        return ParsePosition(record, length, frame);
    case 2:
        return any_type && ParseShape(record, length, true, frame);
    case 3:
        return any_type && ParsePosition(record, length, frame);
    default:
        return false;
    }
}

bool CASCursorDecoder::ParseShape(const uint8_t* record, uint32_t length, bool second_size, IContainer** frame) {
    const uint32_t fixed = second_size ? 51 : 43;
    if (length < fixed) return false;
    ByteStream in(record);
    Shape s{};
    uint32_t x = 0, y = 0;
    in.Seek(1);
    in.ReadU32(&x).ReadU32(&y).ReadU32(&s.id);
    if (second_size) in.ReadU32(&s.second_w).ReadU32(&s.second_h);
    in.ReadU32(&s.hot_x).ReadU32(&s.hot_y).ReadU32(&s.width).ReadU32(&s.height).ReadU32(&s.stride);
    in.ReadU8(&s.flags).ReadU8(&s.depth).ReadU32(&s.mask_length);
    if (uint64_t{s.mask_length} + fixed > length) return false;
    s.mask = record + in.Position();
    in.Seek(in.Position() + s.mask_length);
    in.ReadU32(&s.color_length);
    if (uint64_t{s.mask_length} + s.color_length + fixed > length) return false;
    s.color = record + in.Position();
    if (!second_size) {
        s.second_w = s.width;
        s.second_h = s.height;
    }
    // Validation, in 64 bits.
    if (s.width == 0 || s.height == 0 || s.stride == 0) return false;
    if (s.width > kCursorMaxSide || s.height > kCursorMaxSide) return false;
    const uint64_t mask_row = (uint64_t{s.width} + 31) / 32 * 4;
    uint64_t color_row = 0;
    if (s.depth == 1) {
        color_row = mask_row;
    } else if (s.depth == 32) {
        if (uint64_t{s.stride} < uint64_t{s.width} * 4) return false;
        color_row = s.stride;
    } else {
        return false;
    }
    if (s.mask_length < s.height || s.color_length < s.height) return false;
    if (s.mask_length / s.height < mask_row || s.color_length / s.height < color_row) return false;
    com_ptr<IMemoryBuffer> mask, color;
    if (!GetCursorBuffer(s.mask_length, mask.put()) || !GetCursorBuffer(s.color_length, color.put())) return false;
    uint8_t* m = nullptr;
    uint8_t* c = nullptr;
    mask->GetData(&m);
    color->GetData(&c);
    std::memcpy(m, s.mask, s.mask_length);
    if (s.color_length != 0) std::memcpy(c, s.color, s.color_length);
    com_ptr<IContainer> shape;
    if (Failed(CreateContainer(shape.put())) || !shape) return false;
    if (!SetShapeAttributes(shape.get(), s, mask.get(), color.get())) return false;
    shape->LockStore();
    if (!MakeFrame(shape.get(), static_cast<int32_t>(x), static_cast<int32_t>(y), frame)) return false;
    current_ = std::move(shape);
    return true;
}

bool CASCursorDecoder::ParsePosition(const uint8_t* record, uint32_t length, IContainer** frame) {
    if (length < 13) return false;
    ByteStream in(record);
    uint32_t x = 0, y = 0;
    in.Seek(1);
    in.ReadU32(&x).ReadU32(&y);
    IContainer* shape = current_ ? current_.get() : default_.get();
    if (shape == nullptr) return false;
    return MakeFrame(shape, static_cast<int32_t>(x), static_cast<int32_t>(y), frame);
}

bool CASCursorDecoder::MakeFrame(IContainer* shape, int32_t x, int32_t y, IContainer** frame) {
    com_ptr<IContainer> made;
    if (Failed(CreateContainer(made.put())) || !made) return false;
    if (Failed(shape->CopyAllItemsTo(made.get()))) return false;
    const OrrerySize position{x, y};
    if (!SetFrameSize_872A3203(made.get(), &position)) return false;
    *frame = made.detach();
    return true;
}

void CASCursorDecoder::ReportFailedStream(const uint8_t* data, uint32_t length) {
    const std::string folder = report_folder_.empty() ? compat::runtime_folder() : report_folder_;
    std::string path = folder;
    if (folder.empty() || !compat::append_component(path, kCursorErrorFile)) return;
    // Ours alone: replace an earlier report, create it exclusively and never through a link.
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    uint32_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n <= 0) break;
        written += static_cast<uint32_t>(n);
    }
    if (::close(fd) != 0 || written != length) return;  // the report ends with a file that could not be written
    ReportToFaultModule(path);
}

void CASCursorDecoder::ReportToFaultModule(const std::string& path) {
    // Only a module that is loaded already: RTLD_NOLOAD never loads one.
    void* module = ::dlopen(kCursorFaultModule, RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return;
    using add_file_fn = int (*)(const char* path, const char* name, const char* description, uint32_t flags);
    using generate_fn = int (*)(void* request);
    if (auto add = reinterpret_cast<add_file_fn>(::dlsym(module, "crAddFile2A")))
        add(path.c_str(), kCursorErrorFile, kCursorErrorDescription, 3);
    if (auto generate = reinterpret_cast<generate_fn>(::dlsym(module, "crGenerateErrorReport"))) {
        uint8_t request[96] = {};
        const uint16_t size = sizeof request;
        const uint32_t kind = 14, manual = 1;
        std::memcpy(request, &size, sizeof size);
        std::memcpy(request + 16, &kind, sizeof kind);
        std::memcpy(request + 72, &manual, sizeof manual);
        generate(request);
    }
    ::dlclose(module);  // the reference RTLD_NOLOAD took
}

}  // namespace Orrery
