/*
 * Checks that a container of keyed, typed items survives the trip to bytes and back, and that
 * malformed input yields no container. Containers are built in memory and turned into a byte
 * vector by Serialize, then parsed again, damaged on purpose or handed to a Python script for
 * comparison. The bytes are a 21-byte header followed by the items, which may hold further
 * containers. The last tests leave the byte form and cover buffer cloning and the typed attribute
 * getters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container_serialization.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/support/hex.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;

// Only data1 differs between these keys, so their order in a container follows this byte, which is
// also the first byte of the serialized key.
constexpr IID Key(uint8_t first) { return IID{first, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}; }

com_ptr<IContainer> NewContainer() {
    com_ptr<IContainer> c;
    // EXPECT is used because the ASSERT macros return void and can't stand in a function with a
    // result.
    EXPECT_EQ(CreateContainer(c.put()), err::ok);
    return c;
}

// Copies the bytes out so that they outlive the local buffer reference. An empty vector stands for
// a refused container, since even one without items takes 21 bytes.
std::vector<uint8_t> Serialize(IContainer* c) {
    com_ptr<IMemoryBuffer> buffer;
    if (!SerializeContainerToBuffer(c, buffer.put())) return {};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    buffer->GetData(&data);
    buffer->GetLength(&length);
    return std::vector<uint8_t>(data, data + length);
}

test_support::run_result Oracle(const std::string& mode, const std::string& input = {}) {
    test_support::run_options options;
    options.input = input;
    return test_support::run_python_file(test_support::source_path("tests/orrery/core/container_oracle.py"), {mode},
                                         options);
}

com_ptr<IMemoryBuffer> Buffer(const std::string& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    // The size given here is also the buffer's length: nothing sets a length afterwards, yet the
    // clone of "hello" has to report 5.
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size()), 64, buffer.put()), err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    return buffer;
}

TEST(Serialization, SizesOfTheSmallestForms) {
    auto empty = NewContainer();
    uint32_t size = 0;
    ASSERT_TRUE(GetSerializedSize(empty.get(), &size));
    EXPECT_EQ(size, kSerializedHeaderSize);
    const auto bytes = Serialize(empty.get());
    ASSERT_EQ(bytes.size(), 21u);
    com_ptr<IContainer> back;
    ASSERT_NE(ParseSerialized(bytes.data(), 21, back.put()), nullptr);
    int32_t count = -1;
    back->GetCount(&count);
    EXPECT_EQ(count, 0);

    auto with_buffer = NewContainer();
    ASSERT_EQ(with_buffer->SetUnknown(Key(1), Buffer("").get()), err::ok);
    ASSERT_TRUE(GetSerializedSize(with_buffer.get(), &size));
    // Of the 40 bytes, 16 are the key and 4 the type tag, so a buffer takes 20 bytes of its own
    // even with no content.
    EXPECT_EQ(size, 21u + 40u);
}

TEST(Serialization, WhatWeWriteReadsBackByTheDocumentedLayout) {
    auto c = NewContainer();
    auto nested = NewContainer();
    ASSERT_EQ(nested->SetInt32(Key(2), -7), err::ok);
    ASSERT_TRUE(SetContainerSizePair(c.get(), key::video_size, 640, 480));
    ASSERT_TRUE(SetFrameFormat(c.get(), kFormatBGRA32));
    ASSERT_EQ(c->SetUnknown(Key(1), Buffer("abc").get()), err::ok);
    ASSERT_EQ(c->SetUnknown(Key(3), nested.get()), err::ok);
    ASSERT_EQ(c->SetDouble(Key(4), 0.5), err::ok);

    const auto result = Oracle("read", test_support::to_hex(Serialize(c.get())));
    ASSERT_EQ(result.status, 0) << result.out;
    // Items come out by falling key, not in the order they were set. The size pair is one 64-bit
    // number with the width in the upper half: 640 x 2^32 + 480 = 2748779069920.
    EXPECT_EQ(result.out,
              "2CB90F9A-6DCB-4213-8CD1-2290C5FA119C 2 10\n"
              "0B969D46-BE6A-4F94-92A4-23C8F5494CCB 3 2748779069920\n"
              "00000004-0000-0000-0000-000000000000 5 0.5\n"
              "00000003-0000-0000-0000-000000000000 container\n"
              "  00000002-0000-0000-0000-000000000000 2 -7\n"
              "00000001-0000-0000-0000-000000000000 buffer 616263\n");
}

TEST(Serialization, ReadsWhatTheOracleWrites) {
    const auto result = Oracle("write");
    ASSERT_EQ(result.status, 0);
    std::string hex = result.out;
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    const std::vector<uint8_t> bytes = test_support::from_hex(hex);
    com_ptr<IContainer> c;
    const uint8_t* end = ParseSerialized(bytes.data(), static_cast<uint32_t>(bytes.size()), c.put());
    ASSERT_NE(end, nullptr);
    // The returned pointer marks where parsing stopped, so equality means no byte was left over.
    EXPECT_EQ(end, bytes.data() + bytes.size());

    const OrrerySize size = GetFrameSize(c.get());
    EXPECT_EQ(size.width, 640);
    EXPECT_EQ(size.height, 480);
    EXPECT_EQ(GetFrameFormatValue(c.get()), kFormatBGRA32);
    EXPECT_EQ(GetAttributeBufferLength(c.get(), Key(1)), 3u);
    EXPECT_EQ(std::memcmp(GetAttributeBufferData(c.get(), Key(1)), "abc", 3), 0);
    com_ptr<IContainer> nested;
    ASSERT_EQ(c->GetUnknown(Key(3), IID_IContainer, nested.put_void()), err::ok);
    EXPECT_EQ(GetAttributeIntValue(nested.get(), Key(2)), -7);
    // Written again (in the container's key order) it has the same size.
    EXPECT_EQ(Serialize(c.get()).size(), bytes.size());
}

TEST(Serialization, MalformedInputIsRefusedWhole) {
    auto c = NewContainer();
    ASSERT_EQ(c->SetInt32(Key(1), 5), err::ok);
    ASSERT_EQ(c->SetBlob(Key(2), "xyz", 3), err::ok);
    const auto good = Serialize(c.get());

    std::vector<std::vector<uint8_t>> cases;
    auto header_claims_one = Serialize(NewContainer().get());
    header_claims_one[17] = 1;  // one item, nothing after it
    cases.push_back(header_claims_one);
    // Takes every proper prefix, from no bytes at all to one byte short, so the input ends at each
    // possible place.
    for (size_t cut = 0; cut < good.size(); ++cut) cases.emplace_back(good.begin(), good.begin() + cut);
    auto bad_version = good;
    bad_version[16] = 2;
    cases.push_back(bad_version);
    auto bad_tag = good;
    // The first item starts at 21 and its tag follows the 16-byte key, so this changes the low
    // byte of the tag.
    bad_tag[21 + 16] = 9;
    cases.push_back(bad_tag);
    auto huge_blob = good;
    // Large enough to wrap 32-bit arithmetic: the blob's data starts at 45, and 45 + 0xFFFFFFF0 is
    // 29 modulo 2^32, which would pass a plain end check.
    const uint32_t claimed = 0xFFFFFFF0;
    std::memcpy(&huge_blob[21 + 20], &claimed, 4);  // first item in order is key 02, the blob
    cases.push_back(huge_blob);

    for (const auto& bytes : cases) {
        com_ptr<IContainer> out;
        EXPECT_EQ(ParseSerialized(bytes.data(), static_cast<uint32_t>(bytes.size()), out.put()), nullptr)
            << bytes.size();
        // A refusal must not hand out a partly filled container, even when the items before the
        // bad one were well formed.
        EXPECT_FALSE(out);
    }
}

TEST(Serialization, DeepNestingIsRefused) {
    // Each level is a container holding the next one under key 01.
    std::vector<uint8_t> bytes;
    const int levels = kMaxSerializedNesting + 5;
    for (int i = 0; i < levels; ++i) {
        // A whole header: 16 identifier bytes, version 1 and a little-endian item count of 1.
        const uint8_t head[] = {0x7B, 0xCD, 0x4C, 0xEC, 0xB5, 0xF1, 0xFA, 0x41, 0xB4, 0x46, 0x56,
                                0x22, 0x15, 0x16, 0x5A, 0x3F, 1, 1, 0, 0, 0};
        bytes.insert(bytes.end(), head, head + sizeof(head));
        // Key 01 and tag 7, a nested container, whose header follows at once; a level therefore
        // adds 21 + 20 = 41 bytes.
        const uint8_t item[20] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
        bytes.insert(bytes.end(), item, item + sizeof(item));
    }
    com_ptr<IContainer> out;
    EXPECT_EQ(ParseSerialized(bytes.data(), static_cast<uint32_t>(bytes.size()), out.put()), nullptr);
}

TEST(Serialization, UnwritableItemsRefuseTheWholeContainer) {
    auto c = NewContainer();
    int anchor = 0;
    // An address has no meaning outside its process. One pointer item makes both the size query
    // and the writer fail, instead of being left out of the result.
    ASSERT_EQ(c->SetPointer(Key(1), &anchor), err::ok);
    uint32_t size = 0;
    EXPECT_FALSE(GetSerializedSize(c.get(), &size));
    com_ptr<IMemoryBuffer> out;
    EXPECT_FALSE(SerializeContainerToBuffer(c.get(), out.put()));
}

TEST(Serialization, CloneCopiesTheValidBytes) {
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    auto source = Buffer("hello");
    com_ptr<IMemoryBuffer> copy;
    ASSERT_TRUE(CloneMemoryBuffer(allocator.get(), source.get(), copy.put()));
    uint8_t* data = nullptr;
    uint32_t length = 0;
    copy->GetData(&data);
    copy->GetLength(&length);
    ASSERT_EQ(length, 5u);
    EXPECT_EQ(std::memcmp(data, "hello", 5), 0);
    // With no valid bytes to copy, cloning reports failure rather than an empty copy.
    auto empty = Buffer("");
    EXPECT_FALSE(CloneMemoryBuffer(allocator.get(), empty.get(), copy.put()));
}

TEST(Serialization, TypedGettersPassTheContainersResultOn) {
    using Getter = ErrorCode (*)(IContainer*, int32_t*);
    // Pairs a getter with the key it has to read, so that one loop takes them all through the same
    // three states: absent, wrong type and present.
    struct Case {
        Getter get;
        IID key;
    };
    for (const Case& c :
         {Case{&GetFrameFormat, key::video_format}, Case{&GetFrameInt_1A591F00, key::video_rotation},
          Case{&GetASFrameInt_C70395AF, key::as_format}, Case{&GetFrameInt_B2F3410C, key::cursor_stride},
          Case{&GetFrameInt_B7DACB8C, key::audio_layout}}) {
        SCOPED_TRACE(c.key.data1);
        auto frame = NewContainer();
        int32_t out = -99;
        EXPECT_EQ(c.get(frame.get(), &out), err::item_not_found);
        EXPECT_EQ(out, -99) << "left alone when absent";
        ASSERT_EQ(frame->SetDouble(c.key, 1.0), err::ok);
        EXPECT_EQ(c.get(frame.get(), &out), err::item_type_mismatch);
        EXPECT_EQ(out, -99) << "left alone on a type mismatch";
        ASSERT_EQ(frame->SetInt32(c.key, 270), err::ok);
        EXPECT_EQ(c.get(frame.get(), &out), err::ok);
        EXPECT_EQ(out, 270);
    }
    auto frame = NewContainer();
    uint8_t byte = 7;
    EXPECT_EQ(GetAttributeByte(frame.get(), key::cursor_bits_per_pixel, &byte), err::item_not_found);
    EXPECT_EQ(byte, 7);
    // 0x1220 doesn't fit a byte, but the getter cuts it to 0x20 and still reports ok.
    ASSERT_EQ(frame->SetInt32(key::cursor_bits_per_pixel, 0x1220), err::ok);
    EXPECT_EQ(GetAttributeByte(frame.get(), key::cursor_bits_per_pixel, &byte), err::ok);
    EXPECT_EQ(byte, 0x20) << "only the low 8 bits";
    // Starts at a real address, not null, so that a getter clearing its output on failure would be
    // caught.
    void* pointer = &byte;
    EXPECT_EQ(GetASFramePointer(frame.get(), &pointer), err::item_not_found);
    EXPECT_EQ(pointer, &byte);
    int anchor = 0;
    ASSERT_EQ(frame->SetPointer(key::as_pointer, &anchor), err::ok);
    EXPECT_EQ(GetASFramePointer(frame.get(), &pointer), err::ok);
    EXPECT_EQ(pointer, &anchor);
}

}  // namespace
