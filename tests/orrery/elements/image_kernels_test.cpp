// The plain image kernels: byte moves exact against libyuv, the blends,
// premultiplication and bilinear scalers exact against a numpy model of their
// formulas, and a table of known answers, odd sizes, zero counts and
// negative pitches.
#include <libyuv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/image_kernels.h"
#include "tests/support/python.h"

namespace {

using namespace Orrery;
using Bytes = std::vector<uint8_t>;

// Takes the low byte of each generator draw. The C++ standard fixes the output of mt19937 for a
// given seed, so a failing case repeats with the same bytes on any platform.
Bytes Noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// 32-bit pixels whose alpha takes the interesting values 0, 1, 255 often.
Bytes NoiseWithAlpha(size_t pixels, uint32_t seed) {
    // The noise supplies colours and alphas alike; the loop below then overwrites the alpha of
    // every third pixel and leaves the rest random.
    Bytes v = Noise(pixels * 4, seed);
    const uint8_t special[] = {0, 1, 255, 128};
    // Pixel 0 gets alpha 0, pixel 3 gets 1, pixel 6 gets 255, pixel 9 gets 128, and pixel 12
    // starts over at 0. The byte at offset 3 of each pixel is the alpha, which is the layout the
    // blend and premultiply models assume.
    for (size_t i = 0; i < pixels; i += 3) v[i * 4 + 3] = special[(i / 3) % 4];
    return v;
}

// ------------------------------------------------------------------ libyuv

TEST(ImageKernels, RotatePlane32MatchesARGBRotate) {
    // Width and height differ and are both odd, so mixing up the two, or a pitch with a width,
    // changes the result.
    const int w = 7, h = 5;
    const Bytes src = Noise(w * h * 4, 1);
    const struct {
        int angle;
        libyuv::RotationMode mode;
    } cases[] = {{0, libyuv::kRotate0}, {90, libyuv::kRotate90}, {180, libyuv::kRotate180}, {270, libyuv::kRotate270}};
    for (const auto& c : cases) {
        const bool quarter = c.angle == 90 || c.angle == 270;
        // A quarter turn swaps the sides: the 7 x 5 source fills a 5 x 7 destination, and the
        // destination pitch has to follow dw rather than w.
        const int dw = quarter ? h : w, dh = quarter ? w : h;
        // The two buffers start with different bytes, so a pixel that neither side writes shows up
        // as a mismatch instead of passing as equal.
        Bytes ours(dw * dh * 4, 0xEE), theirs(dw * dh * 4, 0);
        RotatePlane32(c.angle, src.data(), w * 4, w, h, ours.data(), dw * 4, dw, dh);
        libyuv::ARGBRotate(src.data(), w * 4, theirs.data(), dw * 4, w, h, c.mode);
        EXPECT_EQ(ours, theirs) << c.angle;
    }
}

TEST(ImageKernels, ByteOrderConversionsMatchLibyuv) {
    const int w = 9, h = 4;
    const Bytes argb = Noise(w * h * 4, 2);
    const Bytes rgb24 = Noise(w * h * 3, 3);
    using Kernel = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t);
    using Peer = int (*)(const uint8_t*, int, uint8_t*, int, int, int);
    // One row per kernel with its libyuv peer; in and out are the bytes per pixel, which choose
    // the source noise and size the pitches and buffers below.
    const struct {
        const char* name;
        Kernel ours;
        Peer theirs;
        int in, out;
    } cases[] = {
        {"Reduce32To24 / ARGBToRGB24", Reduce32To24, libyuv::ARGBToRGB24, 4, 3},
        {"Reduce32To24Swap / ARGBToRAW", Reduce32To24Swap, libyuv::ARGBToRAW, 4, 3},
        {"SwapRB32 / ARGBToABGR", SwapRB32, libyuv::ARGBToABGR, 4, 4},
        {"SwapRB24 / RAWToRGB24", SwapRB24, libyuv::RAWToRGB24, 3, 3},
    };
    for (const auto& c : cases) {
        // Kernels reading four bytes per pixel share one noise picture and those reading three
        // share the other, each sized exactly for its pixel width.
        const Bytes& src = c.in == 4 ? argb : rgb24;
        for (bool bottom_up : {false, true}) {
            Bytes ours(w * h * c.out, 0xEE), theirs(w * h * c.out, 0);
            // A negative pitch from the last row turns the picture over, as
            // libyuv does for a negative height.
            const uint8_t* first = bottom_up ? src.data() + (h - 1) * w * c.in : src.data();
            // For a 32-bit source the last row starts at byte 3 x 9 x 4 = 108 and the pitch is
            // -36, so the kernel walks back to byte 0. The destination is written top-down in both
            // directions.
            c.ours(first, bottom_up ? -w * c.in : w * c.in, ours.data(), w * c.out, w, h);
            // libyuv gets the top of the same picture with the height negated and finds the last
            // row itself, so the two calls describe the flip differently but must yield the same
            // bytes.
            c.theirs(src.data(), w * c.in, theirs.data(), w * c.out, w, bottom_up ? -h : h);
            EXPECT_EQ(ours, theirs) << c.name << (bottom_up ? " bottom-up" : "");
        }
    }
    // Expand24To32: RGB24ToARGB's colour bytes, a zero fourth byte.
    Bytes ours(w * h * 4), theirs(w * h * 4);
    Expand24To32(rgb24.data(), w * 3, ours.data(), w * 4, w, h);
    libyuv::RGB24ToARGB(rgb24.data(), w * 3, theirs.data(), w * 4, w, h);
    // libyuv sets the fourth byte to 255 where this kernel stores 0, so the buffers cannot be
    // compared whole: indices 3, 7, 11 and so on are held to zero and the rest to the peer.
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], i % 4 == 3 ? 0 : theirs[i]) << i;
    Expand24To32Swap(rgb24.data(), w * 3, ours.data(), w * 4, w, h);
    // RAW holds its three colour bytes in the reverse order of RGB24, which makes this the peer
    // for the swapping expansion.
    libyuv::RAWToARGB(rgb24.data(), w * 3, theirs.data(), w * 4, w, h);
    for (size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], i % 4 == 3 ? 0 : theirs[i]) << i;
}

// The login images' 32-to-24 copy with its own 64-bit strides: padded source
// and destination rows, against libyuv's ARGBToRGB24 (which keeps bytes 0-2
// of each pixel in order); the padding of each destination row is untouched.
TEST(ImageKernels, CopyRgbaTo24MatchesARGBToRGB24) {
    struct Case {
        // The pads are bytes added after the pixels of a row. Case{1, 1, 4, 1} gives a source
        // stride of 8 and a destination stride of 4 for a single pixel.
        uint32_t width, height, src_pad, dst_pad;
    };
    for (const Case c : {Case{3, 2, 0, 3}, Case{1, 1, 4, 1}, Case{17, 5, 12, 0}, Case{64, 3, 8, 5}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const uint32_t src_stride = c.width * 4 + c.src_pad, dst_stride = c.width * 3 + c.dst_pad;
        // Widening the stride to size_t before multiplying keeps the size computation out of 32
        // bits. The width doubles as the seed, so each case has its own picture.
        const Bytes src = Noise(size_t{src_stride} * c.height, c.width);
        // Both destinations start with the same fill here, unlike in the tests above, because the
        // row padding takes part in the comparison and has to stay 0xEE on both sides.
        Bytes ours(size_t{dst_stride} * c.height, 0xEE), peer(ours.size(), 0xEE);
        CopyRgbaTo24(src.data(), src_stride, ours.data(), dst_stride, c.width, c.height);
        libyuv::ARGBToRGB24(src.data(), static_cast<int>(src_stride), peer.data(), static_cast<int>(dst_stride),
                            static_cast<int>(c.width), static_cast<int>(c.height));
        EXPECT_EQ(ours, peer);
    }
}

// Pitches that make the rows one block (equal to the width on both sides),
// wider pitches on either side, and bottom-up pictures on either side.
TEST(ImageKernels, CopyPlaneMatchesLibyuvForEveryPitchShape) {
    struct Case {
        const char* name;
        // The sign gives the direction and the magnitude the distance between rows, so a bottom-up
        // row can carry slack too, as -(w + 2) does.
        int32_t src_pitch, dst_pitch;
    };
    const int32_t w = 13, h = 7;
    const Case cases[] = {
        {"rows in one block", w, w},        {"wider source rows", w + 3, w}, {"wider destination rows", w, w + 5},
        {"equal wider rows", w + 4, w + 4}, {"bottom-up source", -w, w},     {"bottom-up destination", w, -(w + 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Buffer sizes come from the magnitude of the pitch; a negative pitch changes where the
        // copy starts, not how much memory the rows span.
        const size_t src_bytes = size_t(std::abs(c.src_pitch)) * h, dst_bytes = size_t(std::abs(c.dst_pitch)) * h;
        const Bytes src = Noise(src_bytes, 21);
        Bytes ours(dst_bytes, 0xEE), theirs(dst_bytes, 0xEE);
        // A bottom-up picture is addressed by the start of its last row in memory: with pitch -13
        // and 7 rows, 91 - 13 = byte 78.
        const uint8_t* from = c.src_pitch < 0 ? src.data() + src_bytes + c.src_pitch : src.data();
        // The negative pitch converts to size_t and wraps, but the unsigned sum wraps back to the
        // intended offset: for pitch -15, 105 - 15 = 90.
        const size_t to = c.dst_pitch < 0 ? dst_bytes + c.dst_pitch : 0;
        CopyPlane(from, c.src_pitch, ours.data() + to, c.dst_pitch, w, h);
        libyuv::CopyPlane(from, c.src_pitch, theirs.data() + to, c.dst_pitch, w, h);
        // The whole buffers are compared, so the slack after each wider destination row must still
        // hold the fill.
        EXPECT_EQ(ours, theirs);
    }
}

TEST(ImageKernels, CopyI420MatchesI420Copy) {
    // The source pitch exceeds the width, so a kernel that stepped by width instead of pitch would
    // read luma from the wrong place after the first row.
    const int w = 18, h = 10, pitch = 24;
    const Bytes src = Noise(pitch * h * 2, 4);
    const uint8_t* y = src.data();
    // The luma plane takes 24 x 10 = 240 bytes, so u starts at 240 and v at 360. Each chroma plane
    // needs 12 x 5 = 60 bytes and has 120 to itself.
    const uint8_t* u = y + pitch * h;
    const uint8_t* v = u + pitch * h / 2;
    // The destination is tightly packed: 180 luma bytes, then 9 x 5 = 45 bytes each for u at 180
    // and v at 225 (w * h * 5 / 4), 270 in total.
    Bytes ours(w * h * 3 / 2, 0xEE), theirs(w * h * 3 / 2, 0);
    CopyI420(y, u, v, pitch, pitch / 2, pitch / 2, ours.data(), ours.data() + w * h, ours.data() + w * h * 5 / 4, w,
             w / 2, w / 2, w, h);
    libyuv::I420Copy(y, pitch, u, pitch / 2, v, pitch / 2, theirs.data(), w, theirs.data() + w * h, w / 2,
                     theirs.data() + w * h * 5 / 4, w / 2, w, h);
    EXPECT_EQ(ours, theirs);
}

// ------------------------------------------------------------- numpy model

// Runs the model on `input` with `args`; its standard output is the result.
Bytes Model(const std::string& script, const Bytes& input, const std::vector<std::string>& args) {
    // The picture goes in through standard input and the result comes back on standard output, so
    // a model must print nothing else there.
    test_support::run_options options;
    options.input.assign(input.begin(), input.end());
    options.capture_err = true;
    const auto r = test_support::run_python(script, args, options);
    // An assertion that returns early is not possible in a function returning a value, so a failed
    // run is recorded with its error text and the caller compares whatever output there was.
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

// Reads the source pixels followed by the destination rows, and writes the complete destination
// back. Each product is shifted down on its own before the addition, so full alpha still loses a
// step (255 x 255 >> 8 = 254); adding first and shifting once would round differently. The mix
// covers three channels, so a fourth destination byte passes through, and alpha 0 bypasses the
// formula to leave the pixel exactly as it was.
const char* const kBlendModel = R"(
import sys, numpy as np
sw, sh, sx, sy, w, h, dw, dh, dx, dy, size = map(int, sys.argv[1:])
data = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8)
src = data[:sw * sh * 4].reshape(sh, sw, 4).astype(np.int64)
row = (dw * 24 + 31) // 32 * 4 if size == 3 else dw * 4
dst = data[sw * sh * 4:].copy()
rows = dst.reshape(dh, row)
s = src[sy:sy + h, sx:sx + w]
d = rows[dy:dy + h, dx * size:(dx + w) * size].reshape(h, w, size).astype(np.int64)
a = s[:, :, 3:4]
mixed = ((s[:, :, :3] * a) >> 8) + ((d[:, :, :3] * (255 - a)) >> 8)
d[:, :, :3] = np.where(a == 0, d[:, :, :3], mixed)
rows[dy:dy + h, dx * size:(dx + w) * size] = d.reshape(h, w * size).astype(np.uint8)
sys.stdout.buffer.write(dst.tobytes())
)";

TEST(ImageKernels, AlphaBlendsMatchTheModel) {
    const uint32_t sw = 13, sh = 9, dw = 11, dh = 8;
    const Bytes src = NoiseWithAlpha(sw * sh, 5);
    for (uint32_t size : {3u, 4u}) {
        // 24-bit rows are padded to a multiple of four bytes: 11 pixels take 33 bytes, and (264 +
        // 31) / 32 * 4 gives 36. The model computes the same row length, so the two must change
        // together.
        const uint32_t row = size == 3 ? (dw * 24 + 31) / 32 * 4 : dw * 4;
        Bytes dst = Noise(row * dh, 6 + size);
        // The model's input has to be assembled before the kernel runs, because the blend
        // overwrites dst in place.
        Bytes input = src;
        input.insert(input.end(), dst.begin(), dst.end());
        // The arguments follow the order the model unpacks: source size, source corner (2, 1),
        // block 7 x 6, destination size, destination corner (3, 2), bytes per pixel. The block
        // ends exactly on the destination's last row, 2 + 6 = 8.
        const Bytes want = Model(kBlendModel, input, {"13", "9", "2", "1", "7", "6", "11", "8", "3", "2",
                                                      std::to_string(size)});
        (size == 3 ? AlphaBlendOnto24 : AlphaBlendOnto32)(src.data(), sw, sh, 2, 1, 7, 6, dst.data(), dw, dh, 3, 2);
        // Comparing all of dst also holds the pixels outside the block and the 24-bit row padding
        // to their former values.
        EXPECT_EQ(dst, want) << size * 8 << "-bit destination";
    }
}

// Returns two pictures back to back, the premultiplied one first. Both copy alpha unchanged. The
// reverse direction divides c x 255 by alpha, rounds down and caps at 255; alpha 0 yields black,
// and the substitute divisor 1 is there just to keep the division defined.
const char* const kPremultiplyModel = R"(
import sys, numpy as np
p = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(-1, 4).astype(np.int64)
a = p[:, 3:4]
pre = np.concatenate([(p[:, :3] * a) >> 8, a], axis=1)
safe = np.where(a == 0, 1, a)
un = np.where(a == 0, 0, np.minimum(p[:, :3] * 255 // safe, 255))
un = np.concatenate([un, a], axis=1)
sys.stdout.buffer.write(pre.astype(np.uint8).tobytes() + un.astype(np.uint8).tobytes())
)";

TEST(ImageKernels, PremultiplyAndUnpremultiplyMatchTheModel) {
    const uint32_t w = 17, h = 6;
    const Bytes src = NoiseWithAlpha(w * h, 7);
    const Bytes want = Model(kPremultiplyModel, src, {});
    // This must stop the test, since the slices below would run past the end of a short model
    // output.
    ASSERT_EQ(want.size(), src.size() * 2);
    Bytes pre(src.size()), un(src.size());
    PremultiplyAlpha32(src.data(), w * 4, pre.data(), w * 4, w, h);
    UnpremultiplyAlpha32(src.data(), w * 4, un.data(), w * 4, w, h);
    EXPECT_EQ(pre, Bytes(want.begin(), want.begin() + src.size()));
    EXPECT_EQ(un, Bytes(want.begin() + src.size(), want.end()));
}

// Maps each destination pixel centre back to the source: f = (i + 0.5) x n_src / n_dst - 0.5. The
// whole part picks the sample and the fraction is truncated to 2048 steps. For 4 to 2, pixel 0
// gives 0.5, so sample 0 with weight 1024. The two axes multiply their weights to a total of 2048
// x 2048, which the shift by 22 removes in one truncation. Neighbours past the last column or row
// fall back to the last one.
const char* const kScaleModel = R"(
import sys, numpy as np
sw, sh, dw, dh, ch = map(int, sys.argv[1:])
src = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(sh, sw, ch).astype(np.int64)
def axis(n_src, n_dst):
    i = np.arange(n_dst, dtype=np.float64)
    f = (i + 0.5) * n_src / n_dst - 0.5
    whole = np.where(f <= 0, 0, np.trunc(f)).astype(np.int64)
    weight = np.where(f <= 0, 0, np.trunc((f - whole) * 2048)).astype(np.int64)
    return whole, weight
y0, wy = axis(sh, dh)
x0, wx = axis(sw, dw)
x1 = np.minimum(x0 + 1, sw - 1)
y1 = np.minimum(y0 + 1, sh - 1)
def row_mix(rows):
    r = src[rows]
    return r[:, x0] * (2048 - wx)[None, :, None] + r[:, x1] * wx[None, :, None]
top = row_mix(y0)
bottom = np.where((y0 + 1 < sh)[:, None, None], row_mix(y1), top)
out = ((2048 - wy)[:, None, None] * top + wy[:, None, None] * bottom) >> 22
sys.stdout.buffer.write(out.astype(np.uint8).tobytes())
)";

TEST(ImageKernels, BilinearScalersMatchTheModel) {
    const struct {
        // The sizes cover a single row with no second row to mix, enlargement and reduction on
        // both axes, an unchanged width with fewer rows, and uneven factors for the two axes.
        uint32_t sw, sh, dw, dh;
    } sizes[] = {{4, 1, 2, 1}, {31, 17, 64, 40}, {64, 40, 23, 11}, {10, 10, 10, 3}, {5, 3, 12, 12}};
    for (uint32_t ch : {3u, 4u}) {
        for (const auto& s : sizes) {
            const Bytes src = Noise(s.sw * s.sh * ch, s.sw + ch);
            const Bytes want = Model(kScaleModel, src,
                                     {std::to_string(s.sw), std::to_string(s.sh), std::to_string(s.dw),
                                      std::to_string(s.dh), std::to_string(ch)});
            // The destination rows carry 5 bytes of slack the scaler must not touch.
            const uint32_t pitch = s.dw * ch + 5;
            Bytes dst(pitch * s.dh, 0xEE);
            (ch == 4 ? ScaleBilinear32 : ScaleBilinear24)(src.data(), s.sw * ch, s.sw, s.sh, dst.data(),
                                                          static_cast<int32_t>(pitch), s.dw, s.dh);
            Bytes got;
            // The model's output has no slack, so the pixels are gathered row by row for the
            // comparison while the 5 bytes after each row are checked against the fill.
            for (uint32_t r = 0; r < s.dh; ++r) {
                got.insert(got.end(), dst.begin() + r * pitch, dst.begin() + r * pitch + s.dw * ch);
                for (uint32_t k = s.dw * ch; k < pitch; ++k) ASSERT_EQ(dst[r * pitch + k], 0xEE);
            }
            EXPECT_EQ(got, want) << ch << " channels " << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh;
        }
    }
}

TEST(ImageKernels, RotatePlane24MatchesNumpyRot90) {
    const uint32_t w = 6, h = 5;
    const Bytes src = Noise(w * h * 3, 9);
    const char* script = R"(
import sys, numpy as np
w, h, k = map(int, sys.argv[1:])
p = np.frombuffer(sys.stdin.buffer.read(), dtype=np.uint8).reshape(h, w, 3)
sys.stdout.buffer.write(np.ascontiguousarray(np.rot90(p, k)).tobytes())
)";
    // numpy turns counter-clockwise for positive k.
    for (const auto& [angle, k] : {std::pair{90, -1}, std::pair{180, 2}, std::pair{270, 1}}) {
        // The angles count clockwise, hence k = -1 for 90. The 6 x 5 picture becomes 5 x 6 for the
        // quarter turns and keeps its shape for 180.
        const bool quarter = angle != 180;
        const uint32_t dw = quarter ? h : w, dh = quarter ? w : h;
        Bytes dst(dw * dh * 3);
        RotatePlane24(angle, src.data(), w * 3, w, h, dst.data(), dw * 3, dw, dh);
        EXPECT_EQ(dst, Model(script, src, {std::to_string(w), std::to_string(h), std::to_string(k)})) << angle;
    }
}

// ------------------------------------------------------------ known answers

TEST(ImageKernels, KnownAnswers) {
    // Blend: alpha 255 keeps (s x 255) >> 8, alpha 0 leaves the destination,
    // alpha 1 over 255 gives 253.
    {
        // By the numbers: 128 x 255 >> 8 = 127 and 7 x 255 >> 8 = 6. In the last pixel the source
        // adds 255 x 1 >> 8 = 0 and the destination keeps 255 x 254 >> 8 = 253. The destination's
        // own fourth bytes 40, 4 and 99 survive.
        const uint8_t src[] = {255, 128, 7, 255, 9, 9, 9, 0, 255, 255, 255, 1};
        uint8_t dst[] = {10, 20, 30, 40, 1, 2, 3, 4, 255, 255, 255, 99};
        AlphaBlendOnto32(src, 3, 1, 0, 0, 3, 1, dst, 3, 1, 0, 0);
        const uint8_t want[] = {254, 127, 6, 40, 1, 2, 3, 4, 253, 253, 253, 99};
        EXPECT_EQ(0, std::memcmp(dst, want, sizeof want));
    }
    // Premultiply and unpremultiply, the latter saturating a colour above its alpha.
    {
        const uint8_t white[] = {255, 255, 255, 255};
        uint8_t out[4];
        PremultiplyAlpha32(white, 4, out, 4, 1, 1);
        EXPECT_EQ(Bytes(out, out + 4), (Bytes{254, 254, 254, 255}));
        // 100 x 255 / 200 = 127.5 becomes 127 and 50 gives 63; alpha 0 clears the stray colour 9;
        // 250 over alpha 100 would be 637 and is capped at 255.
        const uint8_t pixels[] = {100, 50, 0, 200, 9, 9, 9, 0, 250, 100, 0, 100};
        uint8_t un[12];
        UnpremultiplyAlpha32(pixels, 12, un, 12, 3, 1);
        EXPECT_EQ(Bytes(un, un + 12), (Bytes{127, 63, 0, 200, 0, 0, 0, 0, 255, 255, 0, 100}));
    }
    // Rotation of the one-row picture [A B]; 45 degrees writes nothing.
    {
        const uint8_t ab[] = {1, 1, 1, 1, 2, 2, 2, 2};
        uint8_t col[8];
        // A clockwise quarter turn brings the left end of the row to the top, so A lands above B;
        // 270 degrees puts B on top.
        RotatePlane32(90, ab, 8, 2, 1, col, 4, 1, 2);
        EXPECT_EQ(Bytes(col, col + 8), (Bytes{1, 1, 1, 1, 2, 2, 2, 2}));
        RotatePlane32(270, ab, 8, 2, 1, col, 4, 1, 2);
        EXPECT_EQ(Bytes(col, col + 8), (Bytes{2, 2, 2, 2, 1, 1, 1, 1}));
        Bytes untouched(8, 0xEE);
        RotatePlane32(45, ab, 8, 2, 1, untouched.data(), 4, 1, 2);
        EXPECT_EQ(untouched, Bytes(8, 0xEE));
    }
    // Fills: height 1 writes no chroma row, width 1 no chroma byte, zero counts nothing.
    {
        Bytes y(8, 0), u(4, 0), v(4, 0);
        // Chroma counts are the luma counts halved and rounded down, so height 1 gives 0 chroma
        // rows although the buffers have room for two.
        FillI420(y.data(), u.data(), v.data(), 4, 2, 2, 4, 1, 16, 128, 128);
        EXPECT_EQ(y, (Bytes{16, 16, 16, 16, 0, 0, 0, 0}));
        EXPECT_EQ(u, Bytes(4, 0));
        FillI420(y.data(), u.data(), v.data(), 4, 2, 2, 1, 2, 9, 9, 9);
        EXPECT_EQ(y[0], 9);
        // Index 4 is the start of the second luma row: width 1 still fills one byte in both rows.
        EXPECT_EQ(y[4], 9);
        EXPECT_EQ(u, Bytes(4, 0));
        FillI420(y.data(), u.data(), v.data(), 4, 2, 2, 4, 2, 1, 2, 3);
        EXPECT_EQ(u, (Bytes{2, 2, 0, 0}));
        EXPECT_EQ(v, (Bytes{3, 3, 0, 0}));
        Bytes a(8, 0);
        FillI420A(y.data(), u.data(), v.data(), a.data(), 4, 2, 2, 4, 0, 2, 5, 5, 5, 5);
        EXPECT_EQ(a, Bytes(8, 0));
        Bytes p(12, 0);
        // The pitch of 8 leaves a pixel-wide gap that must stay zero, and the 12-byte buffer ends
        // right after the second row's pixel, without a full last pitch.
        FillPlane32(p.data(), 8, 1, 2, 1, 2, 3, 4);
        EXPECT_EQ(p, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 1, 2, 3, 4}));
    }
    // Odd sizes: a 5 x 5 I420 copy moves 2 x 2 chroma samples; NV12 chroma of
    // height 5 is 2 rows of the full width.
    {
        const Bytes src = Noise(25, 10);
        Bytes y(25, 0), u(9, 0), v(9, 0);
        // One noise plane serves as y, u and v. Halving 5 rounds down to 2, so the third column
        // and third row of the 3 x 3 chroma buffers keep their zeros.
        CopyI420(src.data(), src.data(), src.data(), 5, 5, 5, y.data(), u.data(), v.data(), 5, 3, 3, 5, 5);
        EXPECT_EQ(y, src);
        EXPECT_EQ(u, (Bytes{src[0], src[1], 0, src[5], src[6], 0, 0, 0, 0}));
        Bytes uv(15, 0);
        CopyHalfRows(src.data(), 5, uv.data(), 5, 5, 5);
        EXPECT_EQ(Bytes(uv.begin(), uv.begin() + 10), Bytes(src.begin(), src.begin() + 10));
        EXPECT_EQ(Bytes(uv.begin() + 10, uv.end()), Bytes(5, 0));
    }
    // Scaling 4 x 1 to 2 x 1: each output the truncated mean of two neighbours;
    // the last column of an enlargement repeats the last source column.
    {
        const uint8_t row[] = {10, 10, 10, 10, 21, 21, 21, 21, 100, 100, 100, 100, 51, 51, 51, 51};
        uint8_t half[8];
        // The sample points fall at 0.5 and 2.5: (10 + 21) / 2 = 15.5 truncates to 15 and (100 +
        // 51) / 2 = 75.5 to 75.
        ScaleBilinear32(row, 16, 4, 1, half, 8, 2, 1);
        EXPECT_EQ(Bytes(half, half + 8), (Bytes{15, 15, 15, 15, 75, 75, 75, 75}));
        const uint8_t two[] = {0, 0, 0, 0, 200, 200, 200, 200};
        uint8_t wide[24];
        ScaleBilinear32(two, 8, 2, 1, wide, 24, 6, 1);
        EXPECT_EQ(wide[0], 0);  // before the first sample: weight 0, no extrapolation
        // Byte 20 is the first of pixel 5, whose position is 5.5 / 3 - 0.5 = 1.33. Its right
        // neighbour would be sample 2, so sample 1 is used twice and gives 200.
        EXPECT_EQ(wide[20], 200);
    }
    // Extending copies: the last byte, pair or group repeated, the last row again.
    {
        const uint8_t src[] = {1, 2, 3, 4, 5, 6};
        Bytes dst(4 * 3, 0);
        CopyPlanePadded(src, 3, dst.data(), 4, 3, 2, 1, 1);
        EXPECT_EQ(dst, (Bytes{1, 2, 3, 3, 4, 5, 6, 6, 4, 5, 6, 6}));
        const uint8_t yuy2[] = {10, 20, 30, 40};
        Bytes packed(8 * 2, 0);
        // The added group is not a plain repeat: both of its luma places take the last luma, 30,
        // while the chroma bytes 20 and 40 carry over.
        CopyYUY2Padded(yuy2, 4, packed.data(), 8, 2, 1, 2, 1);
        EXPECT_EQ(packed, (Bytes{10, 20, 30, 40, 30, 20, 30, 40, 10, 20, 30, 40, 30, 20, 30, 40}));
        // With luma at the odd bytes the last one is 40, so the added group reads 10, 40, 30, 40.
        // No extra row is asked for, and the second row still holds the previous copy, so just the
        // first 8 bytes are compared.
        CopyUYVYPadded(yuy2, 4, packed.data(), 8, 2, 1, 2, 0);
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 8), (Bytes{10, 20, 30, 40, 10, 40, 30, 40}));
        const uint8_t nv[] = {7, 8, 9, 6};
        Bytes chroma(6 * 2, 0);
        // Heights are given in luma rows: 2 rows are one chroma row and 2 extra rows add one more.
        // The padding repeats the pair 9, 6 rather than the last byte, which keeps the two chroma
        // components in step.
        CopyNV12ChromaPadded(nv, 4, chroma.data(), 6, 4, 2, 2, 2);
        EXPECT_EQ(chroma, (Bytes{7, 8, 9, 6, 9, 6, 7, 8, 9, 6, 9, 6}));
    }
    // Zero counts write nothing.
    {
        const Bytes src = Noise(64, 11);
        Bytes dst(64, 0xEE);
        CopyPlane(src.data(), 8, dst.data(), 8, 0, 8);
        Reduce32To24(src.data(), 16, dst.data(), 12, 4, 0);
        ScaleBilinear32(src.data(), 16, 4, 4, dst.data(), 8, 0, 2);
        // A zero height wins over the requested padding: there is no last row to repeat, so the 3
        // extra rows are not written either.
        CopyPlanePadded(src.data(), 8, dst.data(), 8, 8, 0, 3, 3);
        CopyBlock32(src.data(), 2, 0, 0, 4, dst.data(), 2, 0);
        EXPECT_EQ(dst, Bytes(64, 0xEE));
    }
    // CopyBlock32 moves columns between pictures of different widths.
    {
        const Bytes src = Noise(3 * 2 * 4, 12);
        Bytes dst(4 * 2 * 4, 0);
        // Widths and columns count pixels, not bytes. Columns 1 and 2 of the 3-wide source go to
        // columns 2 and 3 of the 4-wide destination, so in the second row source pixel 4 lands on
        // destination pixel 6.
        CopyBlock32(src.data(), 3, 1, 2, 2, dst.data(), 4, 2);
        EXPECT_EQ(0, std::memcmp(&dst[2 * 4], &src[1 * 4], 8));
        EXPECT_EQ(0, std::memcmp(&dst[(4 + 2) * 4], &src[(3 + 1) * 4], 8));
        EXPECT_EQ(dst[0], 0);
    }
}

}  // namespace
