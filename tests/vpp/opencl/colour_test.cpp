// Colour conversion on PoCL: the device against the plain C++ reference in
// every format, size and rotation; libyuv as the outside witness; the
// launch sizes and argument setting seen through a recording entry table.
#include "tests/vpp/opencl/colour_reference.h"
#include "tests/vpp/opencl/opencl_support.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace ns_vmk;
using vmk_test::planes;

namespace {

constexpr int32_t I420 = 0x500, NV12 = 0x800, NV21 = 0x900, YUYV = 0x700, RGBP = 13;

// Runs conversions as wrapper method 1. The platform and its message sink are shared by the whole
// suite, while each test gets a fresh wrapper, so whatever a test changes on the platform has to
// be put back before it ends.
class Colour : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pocl = new vmk_test::pocl_platform(); }
    static void TearDownTestSuite() {
        delete pocl;
        pocl = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(pocl->platform->IsReady(), 1) << std::hex << pocl->state().SetupResult();
        unsigned result = 1;
        wrapper.reset(vmkWrapper::Create(pocl->platform, &result));
        ASSERT_NE(wrapper, nullptr);
        ASSERT_EQ(wrapper->Init(1), 0);
    }
    // GoogleTest calls this even when SetUp stopped at a failed assertion, and a test may have
    // released the wrapper itself, hence the null check. The wrapper goes here, before the suite
    // deletes the platform it was created from.
    void TearDown() override {
        if (wrapper) {
            wrapper->Remove(1);
            wrapper.reset();
        }
    }

    // Output planes sized for the rotated picture, with spare columns.
    static void make_output(planes& out, int width, int height, int rotation) {
        // A quarter turn swaps width and height. The 24 spare columns should keep their canary
        // bytes, so a kernel that writes past the row end shows up in a comparison.
        const bool turned = rotation == 1 || rotation == 3;
        const int w = turned ? height : width, h = turned ? width : height;
        out.make(RGBP, w, h, w + 24);
    }

    // The parameter order is input, output, rotation. The rotation is passed by address, which is
    // valid because Prepare and Run both finish before this function returns. A failing Prepare is
    // reported as it is and nothing is run.
    rvcResult convert(planes& in, planes& out, int32_t rotation) {
        vmkParam params[3];
        params[0].data = &in.picture;
        params[1].data = &out.picture;
        params[2].data = &rotation;
        const rvcResult rc = wrapper->Prepare(1, params, 3);
        if (rc != 0) return rc;
        return wrapper->Run(1);
    }

    static vmk_test::message_sink& sink() { return pocl->sink; }
    static vmk_test::pocl_platform* pocl;
    std::unique_ptr<vmkWrapper> wrapper;
};
vmk_test::pocl_platform* Colour::pocl = nullptr;

// The same seed gives the same bytes on every platform with the same byte order, since the mt19937
// sequence is fixed by the standard; a failure can therefore be repeated.
void fill_random(planes& p, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 3; ++i) {
        // Four bytes a draw: the sanitizer builds run this test code unoptimised.
        const uint32_t size = p.picture.plane_sizes[i];
        for (uint32_t k = 0; k < size; k += 4) {
            const uint32_t word = rng();
            // The last draw may be cut short: a plane of 10 bytes takes 4, 4 and then 2.
            std::memcpy(p.plane(i) + k, &word, std::min<uint32_t>(4, size - k));
        }
    }
}

// The pitches are wider than the rows, so a kernel that takes the width for the pitch reads the
// wrong bytes. At width 1290, I420 gets pitches of 1298 and 649, and YUYV gets 2596 for a row of
// 2580 bytes.
void make_input(planes& in, int32_t format, int w, int h) {
    if (format == I420) in.make(I420, w, h, w + 8, w / 2 + 4);
    else if (format == YUYV) in.make(YUYV, w, h, 2 * w + 16);
    else in.make(format, w, h, w + 8, w + 8);
}

vmk_test::rgb_planes rgb_of(planes& out, int rotation, int32_t format) {
    (void)rotation;
    (void)format;
    // The reference takes a single pitch for G and B, so the stride of plane 1 serves both.
    return {out.plane(0), out.plane(1), out.plane(2), out.picture.strides[0], out.picture.strides[1]};
}

// Writes the expected picture into planes that were made like the device's output. Only converted
// pixels are stored, so the rest of want keeps its canary and can be compared byte for byte with
// an output whose spare bytes were left alone.
void reference_of(planes& in, planes& want, int rotation) {
    auto o = rgb_of(want, rotation, in.picture.format);
    const auto& p = in.picture;
    switch (p.format) {
    case I420:
        vmk_test::reference_420(in.plane(0), p.strides[0], in.plane(1), in.plane(2), p.strides[1], 0, p.width, p.height,
                                rotation, o);
        break;
    case NV12:
    case NV21:
        // The interleaved chroma plane goes in as u, with a null v that these layouts do not read.
        vmk_test::reference_420(in.plane(0), p.strides[0], in.plane(1), nullptr, p.strides[1], p.format == NV12 ? 1 : 2,
                                p.width, p.height, rotation, o);
        break;
    default:
        vmk_test::reference_yuyv(in.plane(0), p.strides[0], p.width, p.height, rotation, o);
        break;
    }
}

// Covers 4 formats, 4 sizes and 4 rotations, 64 conversions in all, through one wrapper. This also
// exercises the change from one format, size or rotation to the next. Width 1290 is the one size
// here that is not a multiple of 8.
TEST_F(Colour, MatchesReferenceInEveryFormatSizeAndRotation) {
    const int32_t formats[] = {I420, NV12, NV21, YUYV};
    const int sizes[][2] = {{640, 360}, {1280, 720}, {1290, 720}, {720, 480}};
    uint32_t seed = 1;
    for (int32_t format : formats) {
        for (const auto& s : sizes) {
            for (int rotation = 0; rotation < 4; ++rotation) {
                SCOPED_TRACE(::testing::Message() << std::hex << format << std::dec << " " << s[0] << "x" << s[1]
                                                  << " rotation " << rotation);
                planes in, out, want;
                make_input(in, format, s[0], s[1]);
                // A new seed for each case keeps a result left over from the previous one from
                // passing as correct.
                fill_random(in, seed++);
                make_output(out, s[0], s[1], rotation);
                make_output(want, s[0], s[1], rotation);
                ASSERT_EQ(convert(in, out, rotation), 0) << ::testing::PrintToString(sink().texts());
                reference_of(in, want, rotation);
                // Exact for the 4:2:0 kernels, within 1 for YUYV (its constants are not exact
                // in single precision); untouched bytes stay as the canary in both.
                const int tolerance = format == YUYV ? 1 : 0;
                int worst = 0;
                std::size_t differing = 0;
                for (int i = 0; i < 3; ++i) {
                    // Comparing the whole storage first skips the slow byte loop when the planes
                    // are identical. The storage also holds the guard bytes around the plane; a
                    // difference found only there leaves worst at 0 and is caught by the canary
                    // check below.
                    if (out.storage[i] == want.storage[i]) continue;
                    for (uint32_t k = 0; k < out.picture.plane_sizes[i]; ++k) {
                        const int d = std::abs(out.plane(i)[k] - want.plane(i)[k]);
                        worst = std::max(worst, d);
                        differing += d != 0;
                    }
                }
                EXPECT_LE(worst, tolerance) << differing << " bytes differ";
                EXPECT_TRUE(out.canaries_intact());
                EXPECT_TRUE(in.canaries_intact());
            }
        }
    }
}

// With chroma at 128 both colour differences are 0, so R, G and B must each equal the luma in
// every format and rotation. The second half feeds the same picture as NV12 and as NV21 and
// expects identical output.
TEST_F(Colour, GreyGivesEqualChannelsAndNv21IsSwappedNv12) {
    for (int32_t format : {I420, NV12, NV21, YUYV}) {
        for (int rotation = 0; rotation < 4; ++rotation) {
            planes in, out;
            make_input(in, format, 640, 360);
            fill_random(in, 7);
            // Chroma 128 everywhere.
            if (format == YUYV) {
                for (int yy = 0; yy < 360; ++yy)
                    for (int m = 0; m < 320; ++m) {
                        // A YUYV group of four bytes holds two pixels, with the chroma at offsets
                        // 1 and 3; 640 pixels make 320 groups.
                        in.plane(0)[yy * in.picture.strides[0] + 4 * m + 1] = 128;
                        in.plane(0)[yy * in.picture.strides[0] + 4 * m + 3] = 128;
                    }
            } else {
                std::memset(in.plane(1), 128, in.picture.plane_sizes[1]);
                if (format == I420) std::memset(in.plane(2), 128, in.picture.plane_sizes[2]);
            }
            make_output(out, 640, 360, rotation);
            ASSERT_EQ(convert(in, out, rotation), 0);
            const bool turned = rotation & 1;
            const int w = turned ? 360 : 640, h = turned ? 640 : 360;
            bool equal = true;
            for (int yy = 0; yy < h && equal; ++yy)
                for (int xx = 0; xx < w && equal; ++xx) {
                    const int at = yy * out.picture.strides[0] + xx;
                    equal = out.plane(0)[at] == out.plane(1)[at] && out.plane(0)[at] == out.plane(2)[at];
                }
            EXPECT_TRUE(equal) << std::hex << format << " rotation " << rotation;
            // R = Y: rotation 0 keeps positions.
            if (rotation == 0) {
                // Pixel (9, 5) is the probe: its luma is byte 9 of the row in the planar formats
                // and byte 18 in YUYV, where luma is every second byte.
                const int luma_at = 5 * in.picture.strides[0] + (format == YUYV ? 18 : 9);
                EXPECT_EQ(out.plane(0)[5 * out.picture.strides[0] + 9], in.plane(0)[luma_at]);
            }
        }
    }
    planes nv12, nv21, a, b;
    make_input(nv12, NV12, 640, 360);
    fill_random(nv12, 11);
    make_input(nv21, NV21, 640, 360);
    std::memcpy(nv21.plane(0), nv12.plane(0), nv12.picture.plane_sizes[0]);
    // Swaps the two bytes of each chroma pair. The pitch of 648 is even, so pairs stay aligned
    // from one row to the next even though the loop runs straight across the padding.
    for (uint32_t k = 0; k + 1 < nv12.picture.plane_sizes[1]; k += 2) {
        nv21.plane(1)[k] = nv12.plane(1)[k + 1];
        nv21.plane(1)[k + 1] = nv12.plane(1)[k];
    }
    make_output(a, 640, 360, 0);
    make_output(b, 640, 360, 0);
    ASSERT_EQ(convert(nv12, a, 0), 0);
    ASSERT_EQ(convert(nv21, b, 0), 0);
    for (int i = 0; i < 3; ++i) {
        // The whole storage is compared, so the guard and spare bytes have to match too.
        const auto mismatch = std::mismatch(a.storage[i].begin(), a.storage[i].end(), b.storage[i].begin());
        EXPECT_EQ(mismatch.first, a.storage[i].end()) << "plane " << i << " differs at byte "
                                                      << (mismatch.first - a.storage[i].begin());
    }
}

TEST_F(Colour, OddWidthAndRotatedBounds) {
    // 1290 wide: columns 0..1287 converted, the bytes of 1288 and 1289 keep their canary.
    planes in, out;
    make_input(in, I420, 1290, 720);
    fill_random(in, 3);
    make_output(out, 1290, 720, 0);
    ASSERT_EQ(convert(in, out, 0), 0);
    for (int i = 0; i < 3; ++i)
        for (int yy = 0; yy < 720; ++yy) {
            const uint8_t* row = out.plane(i) + yy * out.picture.strides[0];
            ASSERT_EQ(row[1288], planes::canary);
            ASSERT_EQ(row[1289], planes::canary);
        }
    // Rotation 1 of 1920x1080: a 1080x1920 result, pixel (X, Y) at column 1079 - Y, row X,
    // and nothing outside it although the launch has spare rows of work items.
    planes big, turned;
    make_input(big, I420, 1920, 1080);
    fill_random(big, 4);
    // Flat chroma makes R equal to the luma, so the position of a pixel can be checked without
    // working out any colour.
    std::memset(big.plane(1), 128, big.picture.plane_sizes[1]);
    std::memset(big.plane(2), 128, big.picture.plane_sizes[2]);
    turned.make(RGBP, 1080, 1920, 1080);  // exactly the size: the canaries lie right behind it
    ASSERT_EQ(convert(big, turned, 1), 0);
    EXPECT_TRUE(turned.canaries_intact());
    // The last probe works out to 439. Probe 7 gives the source pixel (7, 49), which must be found
    // in column 1079 - 49 = 1030 of row 7; probe 1000 gives (1000, 520), found in column 559 of
    // row 1000.
    for (int probe : {0, 7, 1000, 1919 * 1081 % 2000}) {
        const int X = probe % 1920, Y = (probe * 7) % 1080;
        EXPECT_EQ(turned.plane(0)[X * 1080 + 1079 - Y], big.plane(0)[Y * big.picture.strides[0] + X]);
    }
    // Rotation 2 of 1280x720 puts (0, 0) at (1279, 719).
    planes in2, out2;
    make_input(in2, I420, 1280, 720);
    fill_random(in2, 5);
    std::memset(in2.plane(1), 128, in2.picture.plane_sizes[1]);
    std::memset(in2.plane(2), 128, in2.picture.plane_sizes[2]);
    make_output(out2, 1280, 720, 2);
    ASSERT_EQ(convert(in2, out2, 2), 0);
    EXPECT_EQ(out2.plane(0)[719 * out2.picture.strides[0] + 1279], in2.plane(0)[0]);
}

// libyuv's full-range conversion (J420ToARGB, then ARGBRotate) as the
// outside witness, where chroma is constant over 4x4 chroma areas so that
// the upsampling filters agree.
TEST_F(Colour, AgreesWithLibyuvWhereChromaIsFlat) {
    // Both results are read at the same rotated position, so a wrong direction of rotation fails
    // as well as a wrong colour. Luma is random everywhere; only the chroma is held constant in
    // patches.
    const int w = 640, h = 360;
    for (int rotation = 0; rotation < 4; ++rotation) {
        planes in, out;
        make_input(in, I420, w, h);
        fill_random(in, 20 + static_cast<uint32_t>(rotation));
        std::mt19937 rng(99);
        for (int cy = 0; cy < h / 2; cy += 4)
            for (int cx = 0; cx < w / 2; cx += 4) {
                // Chroma stays within 64 to 191, and the fixed seed 99 gives the same patches for
                // each rotation.
                const uint8_t u = static_cast<uint8_t>(64 + rng() % 128), v = static_cast<uint8_t>(64 + rng() % 128);
                for (int j = 0; j < 4 && cy + j < h / 2; ++j)
                    for (int i = 0; i < 4; ++i) {
                        in.plane(1)[(cy + j) * in.picture.strides[1] + cx + i] = u;
                        in.plane(2)[(cy + j) * in.picture.strides[1] + cx + i] = v;
                    }
            }
        make_output(out, w, h, rotation);
        ASSERT_EQ(convert(in, out, rotation), 0);
        std::vector<uint8_t> argb(static_cast<std::size_t>(w) * h * 4), turned(argb.size());
        libyuv::J420ToARGB(in.plane(0), in.picture.strides[0], in.plane(1), in.picture.strides[1], in.plane(2),
                           in.picture.strides[2], argb.data(), w * 4, w, h);
        const libyuv::RotationMode modes[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                              libyuv::kRotate270};
        const bool turned_size = rotation & 1;
        const int ow = turned_size ? h : w, oh = turned_size ? w : h;
        // The source size is given unrotated, while the destination stride follows the turned
        // width: 360 pixels of 4 bytes for the quarter turns.
        libyuv::ARGBRotate(argb.data(), w * 4, turned.data(), ow * 4, w, h, modes[rotation]);
        int compared = 0, worst = 0;
        for (int yy = 0; yy < h; ++yy) {
            for (int xx = 0; xx < w; ++xx) {
                // Only where the pixel's chroma and all its upsampling neighbours are equal.
                const int cx = xx / 2, cy = yy / 2;
                bool flat = true;
                for (int j = -1; j <= 1 && flat; ++j)
                    for (int i = -1; i <= 1 && flat; ++i) {
                        // Neighbours are clamped at the picture edge just as the reference does
                        // it, so border pixels can count as flat.
                        const int nx = std::clamp(cx + i, 0, w / 2 - 1), ny = std::clamp(cy + j, 0, h / 2 - 1);
                        flat = in.plane(1)[ny * in.picture.strides[1] + nx] == in.plane(1)[cy * in.picture.strides[1] + cx] &&
                               in.plane(2)[ny * in.picture.strides[1] + nx] == in.plane(2)[cy * in.picture.strides[1] + cx];
                    }
                if (!flat) continue;
                int col = xx, row = yy;
                // These are the same position formulas as in the reference's place().
                if (rotation == 1) { col = h - 1 - yy; row = xx; }
                if (rotation == 2) { col = w - 1 - xx; row = h - 1 - yy; }
                if (rotation == 3) { col = yy; row = w - 1 - xx; }
                const uint8_t* px = &turned[(static_cast<std::size_t>(row) * ow + col) * 4];
                const int at = row * out.picture.strides[0] + col;
                // libyuv's ARGB lies in memory as B, G, R, A, so R is byte 2 and B is byte 0.
                worst = std::max({worst, std::abs(out.plane(0)[at] - px[2]), std::abs(out.plane(1)[at] - px[1]),
                                  std::abs(out.plane(2)[at] - px[0])});
                ++compared;
            }
        }
        (void)oh;
        // Guards against a test that passes because it compared almost nothing. Each patch has 2
        // flat samples of 4 in either direction, plus the clamped edges: 162 x 92 samples of 4
        // pixels give at least 59616, well over the limit of 28800.
        EXPECT_GT(compared, w * h / 8);
        EXPECT_LE(worst, 2) << "rotation " << rotation;
    }
}

// A recording entry table: what the wrapper launches and which arguments it sets.
struct recording {
    // The entry table holds plain function pointers, which cannot carry an object, so the
    // recorder's state is static. It outlives a single test and must be cleared before each use.
    static inline decltype(&::clSetKernelArg) real_set = nullptr;
    static inline decltype(&::clEnqueueNDRangeKernel) real_launch = nullptr;
    static inline std::vector<cl_uint> args;
    static inline std::vector<std::pair<std::size_t, std::size_t>> launches;
    static inline std::vector<std::pair<std::size_t, std::size_t>> locals;
    static cl_int set(cl_kernel k, cl_uint index, size_t size, const void* value) {
        // The index is noted before the call is forwarded, so the kernel still runs with its real
        // arguments.
        args.push_back(index);
        return real_set(k, index, size, value);
    }
    static cl_int launch(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t* offset, const size_t* global,
                         const size_t* local, cl_uint n, const cl_event* wait, cl_event* event) {
        // A missing second dimension, or a null local size, is recorded as 0.
        launches.emplace_back(global[0], dims > 1 ? global[1] : 0);
        locals.emplace_back(local != nullptr ? local[0] : 0, local != nullptr && dims > 1 ? local[1] : 0);
        return real_launch(q, k, dims, offset, global, local, n, wait, event);
    }
};

// Checks that arguments which do not change are not set again for a second identical run, and that
// the launch size follows the picture width.
TEST_F(Colour, LaunchSizesAndArgumentsSetOnce) {
    // The fixture's wrapper is released before the table is changed; the one made below is created
    // with the recording functions already in place.
    wrapper.reset();
    vmkEntryPoints* table = pocl->state().EntryPoints();
    recording::real_set = table->clSetKernelArg;
    recording::real_launch = table->clEnqueueNDRangeKernel;
    table->clSetKernelArg = recording::set;
    table->clEnqueueNDRangeKernel = recording::launch;
    {
        unsigned result = 1;
        std::unique_ptr<vmkWrapper> w(vmkWrapper::Create(pocl->platform, &result));
        ASSERT_NE(w, nullptr);
        ASSERT_EQ(w->Init(1), 0);
        // The fixture's pointer is empty here, so after the swap it owns the new wrapper and w
        // owns nothing. If an assertion below ends the test early, TearDown still releases the
        // wrapper.
        wrapper.swap(w);
        planes a, out_a, b, out_b;
        make_input(a, I420, 1280, 720);
        make_output(out_a, 1280, 720, 0);
        make_input(b, I420, 1290, 720);
        make_output(out_b, 1290, 720, 0);
        // Drops whatever was recorded before the first conversion, so that the counts belong to
        // that run alone.
        recording::args.clear();
        recording::launches.clear();
        ASSERT_EQ(convert(a, out_a, 0), 0);
        const auto first = recording::args;
        recording::args.clear();
        ASSERT_EQ(convert(a, out_a, 0), 0);
        const auto second = recording::args;
        ASSERT_EQ(convert(b, out_b, 0), 0);
        // Each of these arguments has to appear exactly once in the first run and not at all in
        // the second.
        for (cl_uint i : {1u, 2u, 3u, 4u, 10u, 11u}) {
            EXPECT_EQ(std::count(first.begin(), first.end(), i), 1) << "argument " << i;
            EXPECT_EQ(std::count(second.begin(), second.end(), i), 0) << "argument " << i << " set again";
        }
        // Launches are not cleared between runs: entries 0 and 1 belong to the 1280 picture, entry
        // 2 to the 1290 one.
        ASSERT_EQ(recording::launches.size(), 3u);
        // One work item covers 8 x 2 pixels: 1280 / 8 = 160 and 720 / 2 = 360.
        EXPECT_EQ(recording::launches[0], std::make_pair(std::size_t{160}, std::size_t{360}));
        // 1290 / 8 is a little over 161, and the global size has to be a multiple of the local
        // size 8, which gives 168.
        EXPECT_EQ(recording::launches[2], std::make_pair(std::size_t{168}, std::size_t{360}));
        EXPECT_EQ(recording::locals[0], std::make_pair(std::size_t{8}, std::size_t{8}));
        // The wrapper is released while the recording functions are still installed, and the reset
        // leaves nothing for TearDown to do.
        wrapper->Remove(1);
        wrapper.reset();
    }
    // The table belongs to the platform shared by the suite, so without this later tests would go
    // on recording.
    table->clSetKernelArg = recording::real_set;
    table->clEnqueueNDRangeKernel = recording::real_launch;
}

}  // namespace
