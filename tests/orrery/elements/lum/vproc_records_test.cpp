// The records the image-processing base sends for background extraction,
// blur, composition and the algorithms the library lacks (19, 29, 30, 34,
// 36): packed ids, descriptors and extension blocks against bytes packed
// independently with Python's struct (through the recording library double,
// which accepts the absent algorithms when asked), and the failure of every
// such member on the real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "tests/orrery/elements/lum/lum_test_support.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"

namespace {

using namespace Orrery;
using namespace lum_test;
using ns_util::rvcVppPicDesc;

// The picture descriptor: planes, plane sizes, width, height, crop, strides
// (sign-extended), bit depth (8), format, extension pointer and size.
const char* const kDesc = "<QQQiiiiiiiii4xqqqB3xiQi4x";
// The format adds up to the same size: 24 bytes of planes, 36 of integers, 4 of padding, 24 of
// strides, 1 + 3 for the depth, 4 for the format, 8 + 4 for the extension and 4 at the end, 112 in
// all. DescBytes and Desc both rely on it.
static_assert(sizeof(rvcVppPicDesc) == 112);

// The descriptor's bytes as the library reads them: its fields, with the
// padding between and after them (the 'x' bytes of the packed form, which
// nothing writes and the library never reads) cleared, as Python packs it.
Bytes DescBytes(const void* desc) {
    // Works on a copy, so the caller's descriptor keeps its padding bytes as they were.
    Bytes bytes(static_cast<const uint8_t*>(desc), static_cast<const uint8_t*>(desc) + 112);
    size_t at = 0;
    // Walks the format from behind the '<' and keeps the byte offset in step. The first 'x' run,
    // "4x", is met at offset 60 and clears bytes 60 to 63.
    for (const char* f = kDesc + 1; *f != '\0'; ++f) {
        size_t count = 1;
        // A count is a single digit; a format with a count of 10 or more would be read wrongly
        // here.
        if (*f >= '0' && *f <= '9') {
            count = size_t(*f - '0');
            ++f;
        }
        const size_t size = *f == 'Q' || *f == 'q' ? 8 : *f == 'i' ? 4 : 1;  // the letters kDesc uses
        if (*f == 'x') std::fill_n(bytes.begin() + ptrdiff_t(at), count, uint8_t{0});
        at += count * size;
    }
    // Catches a change to kDesc that no longer covers the whole descriptor, or that uses a letter
    // whose size is not known above.
    EXPECT_EQ(at, bytes.size());
    return bytes;
}

// Builds the expected descriptor. Planes go in as addresses, so a comparison checks where a
// picture points and not what its pixels hold. The bit depth is fixed at 8.
Bytes Desc(const void* p0, const void* p1, const void* p2, std::array<long long, 3> sizes, int w, int h,
           std::array<int, 4> crop, std::array<long long, 3> strides, int format, const void* ext = nullptr,
           int extSize = 0) {
    return Pack(kDesc, {Address(p0), Address(p1), Address(p2), sizes[0], sizes[1], sizes[2], w, h, crop[0], crop[1],
                        crop[2], crop[3], strides[0], strides[1], strides[2], 8, format, Address(ext), extSize});
}

// Each test runs on initialised content with the recorder installed in front of the library. A
// test for an absent algorithm must first call vpp.Accept with its number, or the call fails.
class VprocRecords : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RecordingVpp::Instance().Install();
    }
    void TearDown() override {
        RecordingVpp::Instance().Uninstall();
        CContent::Instance(0)->Uninit();
    }
    RecordingVpp& vpp = RecordingVpp::Instance();
};

// What one accepted call carried: the value (SetParam) or the input
// descriptor and its extension (Process, Control).
struct Seen {
    char kind;
    uint32_t id;
    Bytes first;      // the value or the input descriptor
    Bytes first_ext;  // its extension block
    Bytes second;     // the output descriptor
    Bytes second_ext;
};

// Filled by Capture and not cleared by the fixture; a test that indexes it from 0 clears it first.
std::vector<Seen> g_seen;
// Length of the next SetParam value, which the pointer alone does not tell. A test sets it before
// the call: 112 means a descriptor, whose padding is then cleared, and 0 means that no value is
// kept.
size_t g_value_bytes = 0;

// Copies everything during the call, extension blocks included, so the tests compare what the
// library was handed and need not rely on those blocks still existing afterwards.
void Capture(const VppCall& call, void* a, void* b) {
    Seen s{call.kind, static_cast<uint32_t>(call.id), {}, {}, {}, {}};
    auto desc = [](const void* d, Bytes& bytes, Bytes& ext) {
        if (d == nullptr) return;
        bytes = DescBytes(d);
        const auto* pic = static_cast<const rvcVppPicDesc*>(d);
        // Only the block itself is copied. Pointers inside it are kept as numbers, so a test that
        // wants what they point to needs a hook of its own.
        if (pic->ext != nullptr) {
            ext.assign(static_cast<const uint8_t*>(pic->ext), static_cast<const uint8_t*>(pic->ext) + pic->extSize);
        }
    };
    // Process gets two descriptors directly, while Control gets its output as the address of a
    // descriptor pointer, hence the extra dereference in the next branch.
    if (call.kind == 'P') {
        desc(a, s.first, s.first_ext);
        desc(b, s.second, s.second_ext);
    } else if (call.kind == 'C') {
        desc(a, s.first, s.first_ext);
        if (b != nullptr) desc(*static_cast<void**>(b), s.second, s.second_ext);
    } else if (a != nullptr && g_value_bytes == sizeof(rvcVppPicDesc)) {
        s.first = DescBytes(a);  // a descriptor as the value
    } else if (a != nullptr && g_value_bytes != 0) {
        s.first.assign(static_cast<const uint8_t*>(a), static_cast<const uint8_t*>(a) + g_value_bytes);
    }
    g_seen.push_back(std::move(s));
}

TEST_F(VprocRecords, BackgroundSetUpAndQueries) {
    vpp.Accept({14});
    g_seen.clear();
    vpp.OnCall(&Capture);
    CVideoProcess p;
    uint8_t px[4096] = {};
    // Four bytes of integer, three single bytes and one of padding. The -5 checks that the sign
    // survives.
    g_value_bytes = 8;
    ASSERT_TRUE(p.SetMode(-5, 1, 2, 3));
    EXPECT_EQ(g_seen.back().id, 0x0100000Eu);
    EXPECT_EQ(g_seen.back().first, Pack("<iBBBx", {-5, 1, 2, 3}));

    // From here on the values are picture descriptors, so Capture has to switch to its descriptor
    // branch.
    g_value_bytes = 112;
    // The picture has 4 rows of 16 bytes and starts at its last row, px + 48. With stride -16 the
    // rows run down to px, and the plane size is 16 x 4 = 64, not -64.
    ASSERT_TRUE(p.SetParamA(99, px + 16 * 3, -16, 4, 4));
    EXPECT_EQ(g_seen.back().id, 14u);
    EXPECT_EQ(g_seen.back().first, Desc(px + 48, px + 48, px + 48, {64, 64, 64}, 4, 4, {0, 0, 4, 4}, {-16, -16, -16}, 5))
        << "bottom-up BGRA: negative strides sign-extended, sizes |stride| x height";
    ASSERT_TRUE(p.SetParamB(0, px, 16, 4, 4));
    EXPECT_EQ(g_seen.back().first, Desc(px, px, px, {64, 64, 64}, 4, 4, {0, 0, 4, 4}, {16, 16, 16}, 10));
    // Three bytes a pixel: 4 pixels make a stride of 12, and 12 x 4 rows make 48.
    ASSERT_TRUE(p.SetParamC(0, px, 12, 4, 4));
    EXPECT_EQ(g_seen.back().first, Desc(px, px, px, {48, 48, 48}, 4, 4, {0, 0, 4, 4}, {12, 12, 12}, 9));
    // Planar with halved chroma: 8 x 8 = 64 bytes for the first plane, then 4 x 4 = 16 for each of
    // the other two.
    ASSERT_TRUE(p.SetMask(0, px, px + 64, px + 80, 8, 4, 8, 8));
    EXPECT_EQ(g_seen.back().first,
              Desc(px, px + 64, px + 80, {64, 16, 16}, 8, 8, {0, 0, 8, 8}, {8, 4, 4}, 0x500));
    // Three full planes share one stride, so each has 8 x 8 = 64 bytes, unlike the mask above.
    ASSERT_TRUE(p.SetBackgroundPictureRGBPlanar(px, px + 64, px + 128, 8, 8, 8));
    EXPECT_EQ(g_seen.back().first,
              Desc(px, px + 64, px + 128, {64, 64, 64}, 8, 8, {0, 0, 8, 8}, {8, 8, 8}, 13));

    // The queries: the 16-byte block goes out with the inputs; the library's
    // answer comes back; Ex reads bit 27, not the preset bit 26.
    struct Query {
        const char* name;
        std::function<bool(CVideoProcess&, int32_t*, uint8_t*, bool*)> call;
        uint32_t id;
        Bytes block_out;
        int32_t answer;
        bool flag;
    };
    // The two Ex rows send the same block with bit 26 set. The first answer has bit 27 and not 26
    // and must give true; the second has only bit 26 and must give false. Reading the wrong bit
    // would fail both.
    const Query queries[] = {
        {"2", [&](CVideoProcess& q, int32_t* v, uint8_t* b, bool*) {
             return q.QueryBackgroundParam2(7, 8, px, px, px, 8, 8, 8, v, b, b + 1, b + 2);
         }, 0x0200000E, Pack("<iiiBBBx", {7, 8, 0, 0, 0, 0}), 0x123, false},
        {"3", [&](CVideoProcess& q, int32_t* v, uint8_t* b, bool*) {
             return q.QueryBackgroundParam3(px, px, px, 8, 8, 8, v, b, b + 1, b + 2);
         }, 0x0300000E, Pack("<iiiBBBx", {0, 0, 0, 0, 0, 0}), 0x456, false},
        {"5", [&](CVideoProcess& q, int32_t* v, uint8_t* b, bool*) {
             return q.QueryBackgroundParam5(px, px, px, 8, 8, 8, v, b, b + 1, b + 2);
         }, 0x0500000E, Pack("<iiiBBBx", {0, 0, 0, 0, 0, 0}), 0x789, false},
        {"3Ex, bit 27 set", [&](CVideoProcess& q, int32_t* v, uint8_t* b, bool* f) {
             return q.QueryBackgroundParam3Ex(px, px, px, 8, 8, 8, v, b, b + 1, b + 2, f);
         }, 0x0300000E, Pack("<iiiBBBx", {0, 0, 0x04000000, 0, 0, 0}), 0x08000001, true},
        {"3Ex, only the preset", [&](CVideoProcess& q, int32_t* v, uint8_t* b, bool* f) {
             return q.QueryBackgroundParam3Ex(px, px, px, 8, 8, 8, v, b, b + 1, b + 2, f);
         }, 0x0300000E, Pack("<iiiBBBx", {0, 0, 0x04000000, 0, 0, 0}), 0x04000000, false},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.name);
        Bytes sent;
        // Takes Capture's place for this query, because it must also answer. The order matters:
        // the block is copied to sent before the answer overwrites bytes 8 to 12, so sent holds
        // only what the caller put there.
        vpp.OnCall([&](const VppCall&, void* a, void*) {
            auto* d = static_cast<rvcVppPicDesc*>(a);
            // A failing ASSERT leaves only this lambda, not the test; sent then stays empty and
            // the comparison below fails as well.
            ASSERT_EQ(d->extSize, 16);
            sent.assign(static_cast<uint8_t*>(d->ext), static_cast<uint8_t*>(d->ext) + 16);
            std::memcpy(static_cast<uint8_t*>(d->ext) + 8, &q.answer, 4);
            static_cast<uint8_t*>(d->ext)[12] = 0xAB;
        });
        int32_t value = 0;
        uint8_t bytes[3] = {};
        // Starts as the opposite of the expected flag, so a member that never writes it cannot
        // pass.
        bool flag = !q.flag;
        ASSERT_TRUE(q.call(p, &value, bytes, &flag));
        EXPECT_EQ(vpp.Calls().back().id, static_cast<int32_t>(q.id));
        EXPECT_EQ(sent, q.block_out);
        EXPECT_EQ(value, q.answer);
        EXPECT_EQ(bytes[0], 0xAB);
        // Tests for the prefix "3Ex": rfind with position 0 can match only at the start of the
        // name.
        if (std::string(q.name).rfind("3Ex", 0) == 0) {
            EXPECT_EQ(flag, q.flag);
        }
    }
}

TEST_F(VprocRecords, ExtractionRunsAndCompositionBlocks) {
    vpp.Accept({14, 26, 33});
    g_seen.clear();
    // The first call that ExtractWithInfo makes carries one 32-bit rotation code; the run after it
    // goes through Process and does not use this size.
    g_value_bytes = 4;
    vpp.OnCall(&Capture);
    CVideoProcess p;
    static uint8_t px[1 << 16];
    // An 80-byte head with the mask plane behind it; record + 80 is the plane address expected
    // below.
    static uint8_t record[80 + 1024];
    std::memset(record, 0, sizeof(record));

    // ExtractWithInfo with 1088 rows for a 1080-high destination.
    const int32_t rect[4] = {1, 2, 3, 4};
    const uint32_t size[2] = {640, 360};
    // The planes overlap and px is far too small for 1920 x 1088 pixels: this test is about
    // addresses and sizes only. The plane sizes use the 1088 rows, 960 x 1088 / 2 = 522240 for
    // each chroma plane, while the descriptor's height and crop stay at 1080.
    ASSERT_TRUE(p.ExtractWithInfo(90, CVideoProcess::Camera_5(px, 64, 16, 8), rect, 77, size, px, px + 1, px + 2, 1920,
                                  960, 1920, 1080, 1088, record));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].id, 0x0400000Eu);
    EXPECT_EQ(g_seen[0].first, Pack("<i", {1})) << "rotation code of 90";
    const Seen& run = g_seen[1];
    EXPECT_EQ(run.kind, 'P');
    EXPECT_EQ(run.id, 14u);
    EXPECT_EQ(run.second, Desc(px, px + 1, px + 2, {1920LL * 1088, 960LL * 1088 / 2, 960LL * 1088 / 2}, 1920, 1080,
                               {0, 0, 1920, 1080}, {1920, 960, 960}, 0x500));
    ASSERT_EQ(run.first_ext.size(), 48u);
    // The rectangle comes first, then width 16, height 8, stride 16 and a zero, and at offset 32
    // the address of the mask plane: 8 x 4 + 8 = 40 bytes.
    const Bytes expected_record = Pack("<iiiiiiiiQ", {1, 2, 3, 4, 16, 8, 16, 0, Address(record + 80)});
    EXPECT_EQ(Bytes(record, record + 40), expected_record) << "the record as the library left it";
    // The 77 and the two sizes land at offsets 52, 56 and 60. Bytes 40 to 51 are not compared.
    EXPECT_EQ(Bytes(record + 52, record + 64), Pack("<iii", {77, 640, 360}));

    // ComposeOp1 with flag 0 sends -1 whatever the value.
    g_seen.clear();
    uint8_t composition[72 + 16] = {};
    const uint32_t bg[2] = {32, 16};
    ASSERT_TRUE(p.ComposeOp1(px, px + 512, px + 640, 32, 16, bg, 0, 55, 0,
                             CVideoProcess::Camera_500(px, px, px, 16, 8, 16, 8), composition, px + 1000, px + 2000,
                             px + 3000, 32, 16));
    const Seen& compose = g_seen.back();
    EXPECT_EQ(compose.kind, 'C');
    EXPECT_EQ(compose.id, 0x0100001Au);
    // This is the link block. It holds only a pointer to the output block, which Capture does not
    // follow, so the call is repeated below with a hook that does.
    ASSERT_EQ(compose.second_ext.size(), 72u);
    // The output block behind the link block.
    Bytes output_block;
    // Follows the pointer at offset 64 of the link block while the call is still running and keeps
    // the 72 bytes behind it.
    vpp.OnCall([&](const VppCall& call, void*, void* b) {
        if (call.kind != 'C') return;
        const auto* out = *static_cast<rvcVppPicDesc**>(b);
        const auto* link = static_cast<const uint8_t*>(out->ext);
        const uint8_t* block = *reinterpret_cast<const uint8_t* const*>(link + 64);
        output_block.assign(block, block + 72);
    });
    ASSERT_TRUE(p.ComposeOp1(px, px + 512, px + 640, 32, 16, bg, 0, 55, 0,
                             CVideoProcess::Camera_500(px, px, px, 16, 8, 16, 8), composition, px + 1000, px + 2000,
                             px + 3000, 32, 16));
    // The value sits at offset 44 with the size behind it: 44 + 12 + 16 = 72 bytes. The packed 'x'
    // bytes are zero, so the rest of the block must be zero too.
    EXPECT_EQ(output_block, Pack("<44xiii16x", {-1, 32, 16}));
    // The same arguments with the flag at 1: now the 55 goes out as given, which shows that the
    // flag and not the value decides.
    ASSERT_TRUE(p.ComposeOp1(px, px + 512, px + 640, 32, 16, bg, 1, 55, 0,
                             CVideoProcess::Camera_500(px, px, px, 16, 8, 16, 8), composition, px + 1000, px + 2000,
                             px + 3000, 32, 16));
    EXPECT_EQ(output_block, Pack("<44xiii16x", {55, 32, 16}));

    // ComposeOp4: {width, height, pointer to the copy}, the copy back.
    int32_t out[4] = {};
    const int32_t in[4] = {4, 3, 2, 1};
    // The hook changes the copy, not the caller's in array. 4 + 100 = 104 arriving in out[0]
    // proves that the result is copied back after the call; out[3] shows that the untouched
    // entries come along.
    vpp.OnCall([&](const VppCall&, void*, void* b) {
        auto* copy = *static_cast<int32_t**>(b);
        copy[0] += 100;
    });
    ASSERT_TRUE(p.ComposeOp4(size, in, out));
    EXPECT_EQ(out[0], 104);
    EXPECT_EQ(out[3], 1);
}

// ComposeOp3 links its input to an 80-byte copy through an information
// block, ComposeOp9 through a link block; ComposeOp9 writes the mask plane
// behind the caller's extraction record and fills the record.
TEST_F(VprocRecords, CompositionRecordsAndTheExtractionRecord) {
    vpp.Accept({14, 26});
    CVideoProcess p;
    static uint8_t px[1 << 14];
    uint8_t record[80 + 32] = {};
    const int32_t rect[4] = {1, 2, 3, 4};
    std::memcpy(record, rect, 16);
    // Three distinct values at offsets 40, 44 and 48 of the source record, so that each can be
    // found again in the record that ComposeOp9 fills.
    const int32_t at40 = 0x1111, at44 = 0x2222;
    const int64_t at48 = 0x0102030405060708LL;
    std::memcpy(record + 40, &at40, 4);
    std::memcpy(record + 44, &at44, 4);
    std::memcpy(record + 48, &at48, 8);
    const uint32_t bg[2] = {32, 16};
    const auto camera = CVideoProcess::Camera_5(px, 64, 16, 8);

    struct Live {
        size_t in_ext_size = 0;
        Bytes copy;
        Bytes out_desc;
    } live;
    // Tells the two layouts apart by the extension's size: 48 bytes keep the pointer at offset 40
    // and lead to an 80-byte copy, 72 bytes keep it at 64 and lead to a 72-byte one. Both are
    // copied during the call.
    vpp.OnCall([&](const VppCall& call, void* a, void* b) {
        if (call.kind != 'C') return;
        const auto* in = static_cast<const rvcVppPicDesc*>(a);
        live.in_ext_size = static_cast<size_t>(in->extSize);
        const auto* ext = static_cast<const uint8_t*>(in->ext);
        const uint8_t* copy = *reinterpret_cast<const uint8_t* const*>(ext + (in->extSize == 48 ? 40 : 64));
        live.copy.assign(copy, copy + (in->extSize == 48 ? 80 : 72));
        live.out_desc = DescBytes(*static_cast<rvcVppPicDesc**>(b));
    });
    ASSERT_TRUE(p.ComposeOp3(px, px, px, 32, 16, bg, 1, 0, 0, camera, record, px + 4096, px + 5120, px + 5376, 32,
                             16));
    EXPECT_EQ(live.in_ext_size, 48u);
    EXPECT_EQ(Bytes(live.copy.begin() + 32, live.copy.begin() + 40), Pack("<Q", {Address(record + 80)}))
        << "the copy points behind the caller's 80 bytes";

    // Room for the 80-byte record and a mask of 16 x 8 = 128 bytes. The 0xEE filling makes a byte
    // that was left unwritten differ from the zeros expected at the end.
    uint8_t extraction[80 + 128];
    std::memset(extraction, 0xEE, sizeof(extraction));
    ASSERT_TRUE(p.ComposeOp9(px, px, px, 32, 16, bg, 1, 0, 0, camera, record, extraction));
    EXPECT_EQ(live.in_ext_size, 72u);
    // The pointer at offset 32 of the copy lies 72 bytes into the record here, against 80 for
    // ComposeOp3.
    EXPECT_EQ(Bytes(live.copy.begin() + 32, live.copy.begin() + 40), Pack("<Q", {Address(record + 72)}));
    ASSERT_EQ(live.out_desc.size(), 112u);
    rvcVppPicDesc out;
    // Copied into a real descriptor so its fields can be read by name; a byte vector is not one.
    std::memcpy(&out, live.out_desc.data(), sizeof(out));
    EXPECT_EQ(out.plane[0], extraction + 80);
    EXPECT_EQ(out.stride[0], 16);
    EXPECT_EQ(out.width, 16);
    EXPECT_EQ(out.height, 8);
    EXPECT_EQ(out.format, 0xD00);
    // The source values do not keep their places: 0x1111 stays at offset 40, 0x2222 moves from 44
    // to 52 and the 64-bit value from 48 to 56. The zeros between them and the last 16 bytes are
    // written as well.
    EXPECT_EQ(Bytes(extraction, extraction + 80),
              Pack("<iiiiiiiiQiiiiq16x", {1, 2, 3, 4, 16, 8, 16, 0, Address(extraction + 80), 0x1111, 0, 0, 0x2222,
                                          at48}));
}

TEST_F(VprocRecords, ScaleRectToSize) {
    uint8_t record[64] = {};
    // Each coordinate is scaled by new size over reference size: 10 x 50 / 100 = 5 and 30 x 50 /
    // 100 = 15 across, 20 x 100 / 200 = 10 and 40 x 100 / 200 = 20 down.
    const uint32_t r[4] = {10, 20, 30, 40}, ref[2] = {100, 200}, size[2] = {50, 100};
    std::memcpy(record, r, 16);
    std::memcpy(record + 56, ref, 8);
    uint32_t out[4];
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{5, 10, 15, 20}));
    // Only the width is cleared and the reference height stays 200, yet all four results must
    // become 0: a missing width stops the vertical scaling too, and nothing is divided by zero.
    std::memset(record + 56, 0, 4);
    CVideoProcess::ScaleRectToSize(out, record, size);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 0, 0, 0})) << "no reference width";
    uint32_t mask = 0;
    CVideoProcess::MaskBufferSize(size, &mask);
    // One byte a pixel and the 80-byte record head in front: 5000 + 80 = 5080.
    EXPECT_EQ(mask, 50u * 100 + 80);
}

TEST_F(VprocRecords, FilterClassifierAndTrackerRecords) {
    vpp.Accept({29, 30, 34});
    g_seen.clear();
    g_value_bytes = 28;
    vpp.OnCall(&Capture);
    CVideoProcess p;
    const uint8_t colour[3] = {0x12, 0x34, 0x56};
    // Opacity goes in as 0 to 255 and out as a percentage: 128 x 100 / 255 is about 50.2 and gives
    // 50, and 1 gives 0.
    const int32_t opacities[][2] = {{255, 100}, {128, 50}, {1, 0}};
    for (const auto& o : opacities) {
        g_seen.clear();
        ASSERT_TRUE(p.SetFilterColor29(1, 9, static_cast<uint8_t>(o[0]), colour));
        ASSERT_EQ(g_seen.size(), 2u);
        // One SetFilterColor29 makes two records of the same layout. The third integer tells them
        // apart: 2 goes with the opacity, 1 with the colour.
        EXPECT_EQ(g_seen[0].id, 0x0300001Du);
        EXPECT_EQ(g_seen[0].first, Pack("<iiii12x", {7, 9, 2, o[1]}));
        // The three colour bytes are joined with the first one highest: 0x12, 0x34, 0x56 become
        // 0x123456.
        EXPECT_EQ(g_seen[1].first, Pack("<iiii12x", {7, 9, 1, 0x123456}));
    }
    g_seen.clear();
    // The record changes to two integers, a pointer and two more integers, 24 bytes. Left at 28,
    // Capture would read past its end.
    g_value_bytes = 24;
    const uint8_t region[4] = {};
    ASSERT_TRUE(p.EnableFilter29(2, 3, region, 11));
    EXPECT_EQ(g_seen[0].id, 0x0200001Du);
    EXPECT_EQ(g_seen[0].first, Pack("<iiQii", {4, 3, Address(region), 11, 0}));
    // Counted before the refused call, so that the comparison shows the kind is checked before the
    // library is reached.
    const size_t before = vpp.Calls().size();
    EXPECT_FALSE(p.EnableFilter29(3, 3, region, 11)) << "kind 3";
    EXPECT_EQ(vpp.Calls().size(), before) << "no call";

    // Classify34 at 180 degrees sends code 2; a class of 3 is refused.
    g_seen.clear();
    g_value_bytes = 4;
    // Sets what the library double answers for this id, here the class. It holds until the next
    // Answer for the same id.
    vpp.Answer(0x02000022, {1});
    int32_t klass = -1;
    uint8_t px[256] = {};
    const uint32_t size[2] = {8, 8};
    ASSERT_TRUE(p.Classify34_5(nullptr, 180, px, 32, size, &klass));
    EXPECT_EQ(klass, 1);
    EXPECT_EQ(g_seen[1].id, 34u);
    EXPECT_EQ(g_seen[1].first, Pack("<i", {2}));
    // A class outside the accepted range makes the member fail although the library call
    // succeeded, and klass keeps the 1 from the call before.
    vpp.Answer(0x02000022, {3});
    EXPECT_FALSE(p.Classify34_500(nullptr, 0, px, px, px, 8, 4, size, &klass));
    EXPECT_EQ(klass, 1) << "unchanged";

    // Each packed member runs the classifier on one plane of its own format.
    using PackedClassify =
        bool (CVideoProcess::*)(const void*, int32_t, const uint8_t*, int32_t, const uint32_t*, int32_t*);
    const std::pair<PackedClassify, int> packed[] = {{&CVideoProcess::Classify34_700, 0x700},
                                                     {&CVideoProcess::Classify34_300, 0x300},
                                                     {&CVideoProcess::Classify34_4, 4},
                                                     {&CVideoProcess::Classify34_9, 9},
                                                     {&CVideoProcess::Classify34_5, 5}};
    vpp.Answer(0x02000022, {2});
    for (const auto& [member, format] : packed) {
        g_seen.clear();
        // Reset for each format, or the 2 left by the previous round would hide a member that
        // writes nothing.
        klass = -1;
        ASSERT_TRUE((p.*member)(nullptr, 0, px, 32, size, &klass)) << format;
        EXPECT_EQ(klass, 2) << format;
        ASSERT_GE(g_seen.size(), 3u) << format;
        EXPECT_EQ(g_seen[2].id, 34u) << format;
        // A stride of 32 by 8 rows gives 256 bytes, and all three planes are the same address.
        // g_value_bytes is still 4, so these bytes can match only if the picture came through
        // Process or Control, not as a SetParam value.
        EXPECT_EQ(g_seen[2].first, Desc(px, px, px, {256, 256, 256}, 8, 8, {0, 0, 8, 8}, {32, 32, 32}, format))
            << format;
    }

    // Detect30: a library count of 20 stores 16 entries; 0 and -3 store none.
    struct Count {
        int32_t library;
        int32_t stored;
    };
    for (const Count c : {Count{20, 16}, Count{0, 0}, Count{-3, 0}, Count{2, 2}}) {
        SCOPED_TRACE(c.library);
        // The library's list: 16 entries of 48 bytes and the count at offset 768, 772 bytes in
        // all.
        Bytes list(772, 0);
        for (int i = 0; i < 16; ++i) {
            // Gives each of the 12 integers in an entry its own low byte, i x 16 + v: entry 2,
            // integer 3 holds 35. The largest is 15 x 16 + 11 = 251, so none repeats.
            for (int v = 0; v < 12; ++v) list[i * 48 + v * 4] = static_cast<uint8_t>(i * 16 + v);
        }
        std::memcpy(list.data() + 768, &c.library, 4);
        vpp.Answer(0x0300001E, list);
        // The caller's list is smaller: 16 entries of 24 bytes and the count at offset 384. Only
        // the first half of each library entry is kept.
        Bytes result(388, 0xEE);
        ASSERT_TRUE(p.Detect30(nullptr, size, result.data()));
        int32_t stored = 0;
        std::memcpy(&stored, result.data() + 384, 4);
        EXPECT_EQ(stored, c.stored);
        for (int i = 0; i < c.stored; ++i) {
            EXPECT_EQ(0, std::memcmp(result.data() + i * 24, list.data() + i * 48, 24)) << i;
        }
        // With 16 entries stored, the byte after the last one is the count itself, so there is no
        // untouched byte to look at.
        if (c.stored < 16) {
            EXPECT_EQ(result[c.stored * 24], 0xEE) << "nothing past the count";
        }
    }
}

// On the real library every member that names an absent algorithm fails at
// its first such call and writes nothing.
TEST_F(VprocRecords, AbsentAlgorithmsFailAtTheirFirstCall) {
    CVideoProcess p;
    static uint8_t px[1 << 14];
    uint8_t out[1100];
    std::memset(out, 0x5A, sizeof(out));
    const uint32_t size[2] = {16, 8};
    const int32_t rect[4] = {0, 0, 16, 8};
    int32_t klass = 7;
    const uint8_t colour[3] = {1, 2, 3};
    struct Case {
        const char* name;
        int32_t algorithm;
        std::function<bool()> call;
    };
    const CVideoProcess::CameraPicture camera = CVideoProcess::Camera_500(px, px + 128, px + 160, 16, 8, 16, 8);
    const std::vector<Case> cases = {
        {"Run19", 19, [&] { return p.Run19(0, camera, px, px, px, 16, 8, 16, 8); }},
        {"SetPicture19_5", 19, [&] { return p.SetPicture19_5(0, px, 64, 16, 8); }},
        {"Enable_7000013", 19, [&] { return p.Enable_7000013(); }},
        {"RunWithMask19", 19, [&] { return p.RunWithMask19(0, camera, px, px, px, px, 16, 8, size); }},
        {"Process_8000013", 19, [&] { return p.Process_8000013(px, out); }},
        {"EnableFilter29", 29, [&] { return p.EnableFilter29(0, 1, px, 2); }},
        {"SetFilterColor29", 29, [&] { return p.SetFilterColor29(0, 1, 9, colour); }},
        {"Filter29_500", 29, [&] { return p.Filter29_500(nullptr, 0, px, px, px, 16, 8, size, out, out, out, 16, 8); }},
        {"Detect30", 30, [&] { return p.Detect30(nullptr, size, out); }},
        {"Read30", 30, [&] { return p.Read30(out); }},
        {"Classify34", 34, [&] { return p.Classify34_500(nullptr, 0, px, px, px, 16, 8, size, &klass); }},
        {"SetParam_2000024", 36, [&] { return p.SetParam_2000024(px, 1); }},
        {"Process36", 36,
         [&] { return p.Process36(px, nullptr, 0, px, px, px, 16, 8, size, out, out, out, out, 16, 8, size); }},
    };
    (void)rect;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Drops the calls of the case before, so that the last call and the count below belong to
        // this member alone.
        vpp.Clear();
        EXPECT_FALSE(item.call());
        const auto calls = vpp.Calls();
        ASSERT_FALSE(calls.empty());
        // The low 24 bits of an id name the algorithm and the top 8 the parameter: 0x0200001D is
        // parameter 2 of algorithm 29. Calls to other algorithms may come first, so the last call
        // is the one tested.
        EXPECT_EQ(calls.back().id & 0xFFFFFF, item.algorithm) << "stopped at the first call naming it";
        int naming = 0;
        for (const VppCall& call : calls) naming += (call.id & 0xFFFFFF) == item.algorithm ? 1 : 0;
        // Exactly one: a member that went on after the failure would name the algorithm again.
        EXPECT_EQ(naming, 1);
    }
    EXPECT_EQ(klass, 7);
    for (uint8_t b : out) ASSERT_EQ(b, 0x5A) << "nothing written";
}

}  // namespace
