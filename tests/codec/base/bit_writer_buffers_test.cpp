// The bit writer's factories and its whole-buffer copies: writers made
// detached or on a buffer, and bytes copied out of and into the attached
// buffer, bounded by its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/base/enc_bitstream.h"

namespace {

using ns_avc::rvcCBsWriter;
using ns_base::BitstreamBuffer;
using ns_base::rvcCEncBitstream;
using ns_util::rvcResult;

// Result for a null pointer on either side of a copy, the caller's or the writer's own when it is
// detached.
constexpr rvcResult kCopyNull = static_cast<rvcResult>(0xfe8fffbfu);
constexpr rvcResult kCopyTooLong = static_cast<rvcResult>(0xfe8dffbau);

// Checks that a writer has no buffer, no bits and no marks; it serves both writer classes.
template <class W>
void ExpectDetached(const W& w) {
    // Starts from a non-null pointer and a size of 7, so the checks pass only if GetBuffer
    // overwrites both. The pointer is never dereferenced here.
    BitstreamBuffer b{reinterpret_cast<uint8_t*>(1), 7};
    EXPECT_EQ(w.GetBuffer(&b), 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(w.BitPosition(), 0);
    EXPECT_EQ(w.MarkCount(), 0);
}

TEST(BitWriterFactories, CreateGivesADetachedWriterOfEachClass) {
    auto base = rvcCEncBitstream::Create();
    ASSERT_TRUE(base);
    ExpectDetached(*base);
    auto avc = rvcCBsWriter::Create();
    ASSERT_TRUE(avc);
    ExpectDetached(*avc);
}

TEST(BitWriterFactories, CreateOnBufferAttachesOrRefusesANullBuffer) {
    // Refusal shows as an empty pointer, even though the size given is not zero.
    EXPECT_EQ(rvcCEncBitstream::CreateOnBuffer(nullptr, 16), nullptr);
    EXPECT_EQ(rvcCBsWriter::CreateOnBuffer(nullptr, 16), nullptr);

    std::vector<uint8_t> buf(16, 0xAA);
    auto w = rvcCBsWriter::CreateOnBuffer(buf.data(), uint32_t(buf.size()));
    ASSERT_TRUE(w);
    BitstreamBuffer b;
    EXPECT_EQ(w->GetBuffer(&b), 0);
    EXPECT_EQ(b.data, buf.data());
    EXPECT_EQ(b.size, 16u);
    // ue(0) "1", ue(3) "00100", se(-1) "011", then the stop bit and zero fill:
    // 1001 0001 1100 0000 = 0x91 0xC0.
    w->WriteUe(0);
    w->WriteUe(3);
    w->WriteSe(-1);
    w->EndNalUnit();
    // The mark is a bit position: 1 + 5 + 3 code bits and the stop bit make 10, padded to 16.
    EXPECT_EQ(w->MarkCount(), 1);
    EXPECT_EQ(w->Marks()[0], 16u);
    EXPECT_EQ(buf[0], 0x91);
    EXPECT_EQ(buf[1], 0xC0);

    std::fill(buf.begin(), buf.end(), 0xAA);
    // Only 2 of the 16 bytes are handed over, so buf[2] is a guard. The 16 bits below fill the two
    // bytes exactly, which must not count as an overflow.
    auto base = rvcCEncBitstream::CreateOnBuffer(buf.data(), 2);
    ASSERT_TRUE(base);
    base->PutBits(16, 0x1234);
    base->FlushToByte();
    EXPECT_FALSE(base->Overflowed());
    EXPECT_EQ(buf[0], 0x12);
    EXPECT_EQ(buf[1], 0x34);
    EXPECT_EQ(buf[2], 0xAA) << "a two-byte buffer is never written past";
}

// Copies out of and into the attached buffer. The buffer holds 8 bytes of a
// known pattern; `outside` is the caller's memory.
TEST(BitWriterCopies, CopyOutAndCopyInTable) {
    enum class op { out, in };
    struct row {
        const char* name;
        op what;
        bool attached;
        // Passes nullptr in place of `outside`, as the destination for op::out and the source for
        // op::in.
        bool null_pointer;
        uint32_t len;
        rvcResult result;
        std::vector<uint8_t> buffer_after;   // the writer's 8 bytes
        std::vector<uint8_t> outside_after;  // the caller's first 10 bytes
    };
    const std::vector<uint8_t> pattern{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<uint8_t> caller{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9};
    // A length of 0 succeeds even with a null pointer. A length above 8 is refused before the
    // pointers matter and changes nothing, as in_from_null_past_the_buffer shows. When only the
    // source is missing, the destination is zeroed for len bytes and the call still fails:
    // out_of_detached clears 4 caller bytes, in_from_null clears 5 buffer bytes.
    const row rows[] = {
        {"out_none", op::out, true, false, 0, 0, pattern, caller},
        {"out_part", op::out, true, false, 3, 0, pattern, {1, 2, 3, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9}},
        {"out_all", op::out, true, false, 8, 0, pattern, {1, 2, 3, 4, 5, 6, 7, 8, 0xC8, 0xC9}},
        {"out_past_the_buffer", op::out, true, false, 9, kCopyTooLong, pattern, caller},
        {"out_to_null", op::out, true, true, 4, kCopyNull, pattern, caller},
        {"out_of_detached", op::out, false, false, 4, kCopyNull, pattern, {0, 0, 0, 0, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9}},
        {"out_null_len_0", op::out, true, true, 0, 0, pattern, caller},
        {"in_none", op::in, true, false, 0, 0, pattern, caller},
        {"in_part", op::in, true, false, 2, 0, {0xC0, 0xC1, 3, 4, 5, 6, 7, 8}, caller},
        {"in_all", op::in, true, false, 8, 0, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, caller},
        {"in_past_the_buffer", op::in, true, false, 10, kCopyTooLong, pattern, caller},
        {"in_from_null", op::in, true, true, 5, kCopyNull, {0, 0, 0, 0, 0, 6, 7, 8}, caller},
        {"in_from_null_past_the_buffer", op::in, true, true, 9, kCopyTooLong, pattern, caller},
        {"in_to_detached", op::in, false, false, 4, kCopyNull, pattern, caller},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets fresh copies, because a copy in either direction changes one of them.
        std::vector<uint8_t> buffer = pattern;
        std::vector<uint8_t> outside = caller;
        auto w = r.attached ? rvcCEncBitstream::CreateOnBuffer(buffer.data(), uint32_t(buffer.size()))
                            : rvcCEncBitstream::Create();
        ASSERT_TRUE(w);
        // The copies leave the write position where it was.
        w->PutBits(5, 0x15);
        const int64_t position = w->BitPosition();
        const rvcResult got = r.what == op::out ? w->CopyOut(r.null_pointer ? nullptr : outside.data(), r.len)
                                                : w->CopyIn(r.null_pointer ? nullptr : outside.data(), r.len);
        EXPECT_EQ(got, r.result);
        // The five bits put before the copy are still pending inside the writer, so rows that
        // change nothing expect the plain pattern; stored bits would have made the first byte
        // 0xA8.
        EXPECT_EQ(buffer, r.buffer_after);
        EXPECT_EQ(outside, r.outside_after);
        EXPECT_EQ(w->BitPosition(), position);
    }
}

// A NAL unit written, copied out, copied into a second writer's buffer and
// continued there: the second buffer holds the same bytes.
TEST(BitWriterCopies, WrittenBytesTravelBetweenWriters) {
    // The 0xFF fill of the second buffer shows below where the copied bytes end.
    std::vector<uint8_t> first(32, 0), second(32, 0xFF);
    auto a = rvcCBsWriter::CreateOnBuffer(first.data(), uint32_t(first.size()));
    ASSERT_TRUE(a);
    for (uint32_t k = 0; k < 20; ++k) a->WriteUe(k * 7);
    a->EndNalUnit();
    // Marks count bits, hence the division. The twenty codes take 222 bits; the stop bit and one
    // bit of fill make 224, which is 28 bytes and fits the 32.
    const uint32_t bytes = a->Marks()[0] / 8;
    ASSERT_GT(bytes, 0u);
    std::vector<uint8_t> copy(bytes, 0);
    ASSERT_EQ(a->CopyOut(copy.data(), bytes), 0);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), first.begin()));

    auto b = rvcCBsWriter::CreateOnBuffer(second.data(), uint32_t(second.size()));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->CopyIn(copy.data(), bytes), 0);
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), second.begin()));
    // The byte right behind the copied ones must keep its fill.
    EXPECT_EQ(second[bytes], 0xFF);
}

}  // namespace
