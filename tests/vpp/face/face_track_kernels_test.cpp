// The tracker's kernels: features of known gradients, the transforms
// against numpy's FFT and their round trip, the conjugate multiply.
#include "vpp/face/face_track_kernels.h"

#include "tests/support/python.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <sstream>
#include <vector>

namespace {

using namespace ns_vpp;

// The lookup tables the feature kernel takes, filled together on construction: 20020 arccosines, a
// cell's 64 pixel weights, and a window value for each of the 20 x 20 cells.
struct tables {
    std::vector<float> acos = std::vector<float>(20020), weights = std::vector<float>(64), hann = std::vector<float>(400);
    tables() {
        rvcTrackFillAcos(acos.data());
        rvcTrackFillCellWeights(weights.data());
        rvcTrackFillHann(hann.data());
    }
};

// The kernel calls in these tests go through the first entry of the forms list; other entries are
// not compared here.
const kernels::track::table& ref() { return *kernels::track::forms()[0].fn; }

std::vector<float> features_of(const std::vector<uint8_t>& patch) {
    // Built on the first call and shared by later ones, since filling 20020 arccosines for each
    // patch would be wasted work.
    static const tables t;
    std::vector<float> f(kTrackFeatureFloats, 0.0f);
    // The arccosine pointer is moved to the middle of its table, so the kernel can index it with a
    // signed cosine x 10000; passing the start instead would turn index 0 from acos(0) into the
    // entry for -1.
    ref().features(patch.data(), f.data(), t.acos.data() + 10010, t.weights.data(), t.hann.data());
    return f;
}

// Sum of each channel over the cells.
std::vector<double> channel_sums(const std::vector<float>& f) {
    // Channels lie one after another, 400 cells each, so cell m of channel o is at o * 400 + m.
    // The sums stop at 7200 and leave out the scratch values behind the channels.
    std::vector<double> s(18, 0.0);
    for (int32_t o = 0; o < 18; ++o)
        for (int32_t m = 0; m < 400; ++m) s[o] += f[o * 400 + m];
    return s;
}

TEST(FaceTrackKernels, TablesHoldTheirStatedValues) {
    tables t;
    EXPECT_FLOAT_EQ(t.acos[10010], static_cast<float>(M_PI / 2));  // acos(0)
    EXPECT_EQ(t.acos[10010 + 10000], 0.0f);                          // index +10000
    EXPECT_EQ(t.acos[10010 - 10000], 3.1415918f);                    // acos(-1), capped below pi
    // Entry 0 is signed index -10010, ten steps past acos(-1). It holds the same capped angle, so
    // a cosine rounded slightly beyond -1 still reads a usable value.
    EXPECT_EQ(t.acos[0], 3.1415918f);
    for (float w : t.weights) EXPECT_EQ(w * 64.0f, std::floor(w * 64.0f));  // multiples of 1/64
    // 0.875 x 0.875 is 49/64, which a float holds exactly, so plain equality is right.
    EXPECT_EQ(t.weights[0], 0.875f * 0.875f);
    EXPECT_EQ(t.hann[0], 0.0f);
    EXPECT_LT(t.hann[19 * 20 + 5], 1e-12f);  // (1 - cos(float(2 pi))) / 2, next to nothing
    EXPECT_GT(t.hann[9 * 20 + 9], 0.49f);
}

TEST(FaceTrackKernels, FeaturesOfKnownGradients) {
    // Flat: nothing.
    std::vector<uint8_t> flat(6400, 77);
    const auto flat_f = features_of(flat);
    for (int32_t i = 0; i < 7200; ++i) ASSERT_EQ(flat_f[i], 0.0f);
    // Its normalisers, left in the scratch values: 1 / sqrt(9.765625e-8).
    EXPECT_FLOAT_EQ(flat_f[7200], 3200.0f);

    // Brightness growing to the right: every gradient points right (angle 0),
    // all of it in channel 0.
    std::vector<uint8_t> right(6400), left(6400), down(6400), up(6400);
    // The ramps step by 2 and stay between 40 and 200 (40 + 2 x 79 = 198, 200 - 2 x 79 = 42). A
    // byte that wrapped would add a strong edge in the opposite direction and spill into other
    // channels.
    for (int32_t y = 0; y < 80; ++y)
        for (int32_t x = 0; x < 80; ++x) {
            right[y * 80 + x] = static_cast<uint8_t>(40 + 2 * x);
            left[y * 80 + x] = static_cast<uint8_t>(200 - 2 * x);
            down[y * 80 + x] = static_cast<uint8_t>(40 + 2 * y);
            up[y * 80 + x] = static_cast<uint8_t>(200 - 2 * y);
        }
    const auto r = channel_sums(features_of(right));
    EXPECT_GT(r[0], 0.0);
    // The 18 channels are 20 degrees apart. Angle 0 falls exactly on channel 0 because the table's
    // last used entry is exactly 0, so no share may leak to a neighbour.
    for (int32_t o = 1; o < 18; ++o) EXPECT_EQ(r[o], 0.0) << o;
    // Left: the angle is capped just below pi, so nearly all goes to channel 9.
    const auto l = channel_sums(features_of(left));
    EXPECT_GT(l[9], 0.0);
    // The capped angle 3.1415918 sits at about 8.999998 on the channel scale, so channel 8 gets a
    // tiny share rather than none.
    EXPECT_LT(l[8], l[9] * 1e-3);
    // Down: pi / 2, between channels 4 and 5; up: 3 pi / 2, channels 13 and 14.
    const auto d = channel_sums(features_of(down));
    EXPECT_NEAR(d[4], d[5], 0.05 * d[4]);
    // The tolerance above is a fraction of d[4], so two empty channels would pass it; this line
    // rules that out.
    EXPECT_GT(d[4], 0.0);
    const auto u = channel_sums(features_of(up));
    EXPECT_NEAR(u[13], u[14], 0.05 * u[13]);
    EXPECT_GT(u[13], 0.0);

    // Random texture: border cells 0 in every channel, every value at most 0.8 x window.
    std::mt19937 rng(5);
    std::vector<uint8_t> noise(6400);
    for (auto& v : noise) v = static_cast<uint8_t>(rng());
    const auto f = features_of(noise);
    tables t;
    for (int32_t o = 0; o < 18; ++o)
        for (int32_t m = 0; m < 400; ++m) {
            const int32_t row = m / 20, col = m % 20;
            // Cells 0 to 20 and 379 to 399 are exactly 0: the first and last rows plus one cell
            // next to each. The border cells left for the next branch are the side columns, for
            // example m = 39 (row 1, column 19).
            if (m <= 20 || m >= 379) {
                ASSERT_EQ(f[o * 400 + m], 0.0f) << m;
            } else if (row == 0 || row == 19 || col == 0 || col == 19) {
                ASSERT_LT(f[o * 400 + m], 1e-12f) << m;  // the window's border weight
            }
            ASSERT_LE(f[o * 400 + m], 0.8f * t.hann[m] + 1e-6f);
        }
}

TEST(FaceTrackKernels, ColumnTransformsMatchNumpy) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    // The spare floats 22 and 23 of each 24-float row get random values too, so a transform that
    // wrote to them would show at the end.
    std::vector<float> s(kTrackSpectrumFloats);
    for (auto& v : s) v = d(rng);
    std::ostringstream in;
    // Nine significant digits carry a float through text without loss.
    in.precision(9);
    for (int32_t r = 0; r < 20; ++r)
        for (int32_t j = 0; j < 11; ++j) in << s[r * 24 + 2 * j] << " " << s[r * 24 + 2 * j + 1] << "\n";
    // The script transforms along axis 0, that is down each of the 11 columns. numpy's inverse
    // divides by 20, so multiplying by 20 gives the unscaled inverse the kernel computes.
    const auto res = test_support::run_python(
        "import sys\n"
        "try:\n"
        "    import numpy as np\n"
        "except ImportError:\n"
        "    print('skip'); sys.exit(0)\n"
        "v = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(20, 11, 2)\n"
        "c = v[:, :, 0] + 1j * v[:, :, 1]\n"
        "f = np.fft.fft(c, axis=0)\n"
        "b = np.fft.ifft(c, axis=0) * 20\n"
        "for m in (f, b):\n"
        "    for x in m.reshape(-1):\n"
        "        print('%.9g %.9g' % (x.real, x.imag))\n",
        {}, {in.str()});
    ASSERT_EQ(res.status, 0);
    if (res.out.rfind("skip", 0) == 0) VANTOR_SKIP_OR_FAIL() << "numpy is not installed";
    std::istringstream out(res.out);
    std::vector<float> fwd = s, inv = s;
    ref().forward(fwd.data(), fwd.data());
    ref().inverse(inv.data(), inv.data());
    // The script prints all forward values and then all inverse ones, row by row, and the loops
    // must read them in that same order.
    for (const std::vector<float>* got : {&fwd, &inv})
        for (int32_t r = 0; r < 20; ++r)
            for (int32_t j = 0; j < 11; ++j) {
                double re, im;
                ASSERT_TRUE(out >> re >> im);
                EXPECT_NEAR((*got)[r * 24 + 2 * j], re, 2e-5) << r << "," << j;
                EXPECT_NEAR((*got)[r * 24 + 2 * j + 1], im, 2e-5) << r << "," << j;
            }
    // The spare column is left alone.
    EXPECT_EQ(fwd[22], s[22]);
    EXPECT_EQ(fwd[23], s[23]);
}

TEST(FaceTrackKernels, RoundTripsScaleBy20And400) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> s(kTrackSpectrumFloats), t(kTrackSpectrumFloats);
    for (auto& v : s) v = d(rng);
    t = s;
    ref().forward(t.data(), t.data());
    ref().inverse(t.data(), t.data());
    // Neither direction divides by the length 20, so each value returns 20 times larger. Stopping
    // at 22 skips the spare column.
    for (int32_t r = 0; r < 20; ++r)
        for (int32_t j = 0; j < 22; ++j) EXPECT_NEAR(t[r * 24 + j], 20.0f * s[r * 24 + j], 1e-4f);

    // A grid with rows 0 and 19 zero: forward and inverse 2-D give 400 x.
    std::vector<float> grid(400, 0.0f), back(400);
    // Indices 20 to 379 are rows 1 to 18; the outer rows stay 0, as they do in the feature
    // channels.
    for (int32_t i = 20; i < 380; ++i) grid[i] = d(rng);
    std::vector<float> spec(kTrackSpectrumFloats, 0.0f);
    // Rows go first and columns second; the inverse undoes them in the opposite order. Each pass
    // pair contributes a factor of 20, hence 400.
    rvcTrackRowDft(grid.data(), spec.data());
    ref().forward(spec.data(), spec.data());
    ref().inverse(spec.data(), spec.data());
    rvcTrackRowIdft(spec.data(), back.data());
    for (int32_t i = 0; i < 400; ++i) ASSERT_NEAR(back[i], 400.0f * grid[i], 2e-3f) << i;
}

TEST(FaceTrackKernels, ConjugateMultiplyOfASpectrumWithItselfAddsItsPower) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> a(kTrackSpectrumFloats), acc(kTrackSpectrumFloats), b(kTrackSpectrumFloats);
    for (auto& v : a) v = d(rng);
    for (auto& v : acc) v = d(rng);
    for (auto& v : b) v = d(rng);
    std::vector<float> sum = acc;
    ref().cmac(a.data(), a.data(), sum.data());
    // All 240 complex slots are compared, spare column included. Equality is exact, so the two
    // squares must be summed before the accumulator is added, as another grouping can round
    // differently.
    for (int32_t i = 0; i < 240; ++i) {
        EXPECT_EQ(sum[2 * i], acc[2 * i] + (a[2 * i + 1] * a[2 * i + 1] + a[2 * i] * a[2 * i]));
        EXPECT_EQ(sum[2 * i + 1], acc[2 * i + 1] + (a[2 * i + 1] * a[2 * i] - a[2 * i] * a[2 * i + 1]));
        // The two cross products are equal and cancel, so the imaginary part of the accumulator
        // must come back unchanged.
        EXPECT_EQ(sum[2 * i + 1], acc[2 * i + 1]);
    }
    std::vector<float> z(kTrackSpectrumFloats, 0.0f);
    ref().cmac(a.data(), b.data(), z.data());
    for (int32_t i = 0; i < 240; ++i) {
        // Two different spectra show which operand is conjugated, which a spectrum times itself
        // cannot. With a = 1 + 2i and b = 3 + 4i the result is 11 + 2i; conjugating a instead
        // would give 11 - 2i.
        const std::complex<double> p = std::complex<double>(a[2 * i], a[2 * i + 1]) * std::conj(std::complex<double>(b[2 * i], b[2 * i + 1]));
        EXPECT_NEAR(z[2 * i], p.real(), 1e-5);
        EXPECT_NEAR(z[2 * i + 1], p.imag(), 1e-5);
    }
}

}  // namespace
