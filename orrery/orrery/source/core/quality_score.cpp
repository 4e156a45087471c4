/*
 * Rates a video stream by multiplying frame-rate, resolution and compression scores, each held
 * between 1 and 100. Whether the content is shared, and its class, choose the references for the
 * first two; the quantiser argument chooses how the third is found. The remaining functions work
 * apart from the score: they test NAL types, strip emulation-prevention bytes, and read single
 * bits and Exp-Golomb numbers.
 */
#include "orrery/orrery/source/core/quality_score.h"

#include <algorithm>
#include <cmath>

#include "orrery/orrery/source/core/stream_levels.h"

namespace Orrery {
namespace {

struct ReferenceClass {
    int32_t width, height, rate;
};
constexpr ReferenceClass kClasses[5] = {{160, 90, 12}, {320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};
// Content reference rates by class index; index 4 takes the last.
constexpr int32_t kContentRates[5] = {1, 5, 25, 30, 30};

double Clamp100(double v) { return std::clamp(v, 1.0, 100.0); }

// The score falls with the logarithm of how many times smaller the frame is than the reference. A
// 320x180 frame against 640x360 has ratio 4 and scores about 80.7; a frame at or above the
// reference scores 100, as does one without a size.
double ResolutionScore(double reference_area, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return 100;
    const double w = std::clamp(reference_area / (double(width) * double(height)), 1.0, 64.0);
    const double l = std::log(w);
    return Clamp100(100 - 9.09 * l - 3.5 * l * l);
}

// Rates above the reference earn nothing extra. Half the reference rate costs about 8.9 points,
// and a reference of 0 or less gives 100.
double RateScore(double m, double reference) {
    if (!(reference > 0)) return 100;
    return Clamp100(100 + 12.85 * std::log(std::min(m, reference) / reference));
}

int32_t Even(double v) { return static_cast<int32_t>(v) & ~1; }

}  // namespace

double SubjectiveScore(bool isShare, bool useSizes, uint32_t classIndex, int32_t width, int32_t height,
                       double frame_rate, double kbps, int32_t quantiser, int32_t ref_rate,
                       const QualitySizeEntry* sizes, int32_t* out_rate, int32_t* out_res, int32_t* out_quality) {
    // The floor of 1 keeps the logarithm in RateScore finite when the frame rate is 0.
    const double m = std::max(frame_rate, 1.0);
    double rate_score = 100, res_score = 100;
    double model_rate = frame_rate;
    if (!isShare) {
        const ReferenceClass& c = kClasses[std::min<uint32_t>(classIndex, 4)];
        rate_score = RateScore(m, c.rate);
        res_score = ResolutionScore(double(c.width) * c.height, width, height);
    } else if (useSizes && sizes != nullptr) {
        rate_score = RateScore(m, 25);
        model_rate = 25;
        const QualitySizeEntry& s = sizes[std::min<uint32_t>(classIndex, 3)];
        if (width > 0 && height > 0) {
            double rw, rh;
            // Fits the frame's shape into the table entry. A 1024x768 frame is narrower than 16:9,
            // so in a 1280x720 entry the height binds and the reference is 960x720. The 64-bit
            // products cannot overflow.
            if (int64_t{width} * 9 < int64_t{height} * 16) {
                rw = Even(double(width) * s.height / height);
                rh = s.height;
            } else {
                rw = s.width;
                rh = Even(double(height) * s.width / width);
            }
            res_score = ResolutionScore(rw * rh, width, height);
        }
    } else {
        double l = kContentRates[std::min<uint32_t>(classIndex, 4)];
        // A given ref_rate can only lower the reference, and the class index then stops at 2:
        // class 3 with ref_rate 60 uses 25, with ref_rate 10 it uses 10.
        if (ref_rate != 0) l = std::min<double>(kContentRates[std::min<uint32_t>(classIndex, 2)], ref_rate);
        rate_score = RateScore(m, l);
        model_rate = l;
    }
    double quality_score;
    // Bit 7 marks a quantiser that is not to be used, so the bitrate is judged instead; -1 has
    // that bit set too.
    if (quantiser & 0x80) {
        const uint32_t model = ModelBitrate(static_cast<uint32_t>(std::max(width, 0)),
                                            static_cast<uint32_t>(std::max(height, 0)),
                                            static_cast<float>(model_rate), 1.0f);
        // kbit/s against the model's bit/s, in one unit.
        const double r = model > 0 ? kbps * 1000.0 / model : 0.0;
        // Half the modelled bitrate scores about 96.3, and more than the model scores no higher
        // than 100. A ratio of 0 must skip the logarithm and gets the lowest score.
        quality_score = r > 0 ? Clamp100(100 + 5.355 * std::log(std::min(r, 1.0))) : 1.0;
    } else {
        const int32_t q = std::clamp(quantiser, 0, 51);
        // The curve meets the flat part at 30, where 2^5 * 0.22 = 7.04 leaves 100; at 51 it is
        // down to about 27.4.
        quality_score = q < 30 ? 100.0 : Clamp100(107.04 - std::pow(2.0, q / 6.0) * 0.22);
    }
    if (out_rate) *out_rate = static_cast<int32_t>(rate_score);
    if (out_res) *out_res = static_cast<int32_t>(res_score);
    if (out_quality) *out_quality = static_cast<int32_t>(quality_score);
    // Uses the unrounded scores, while the optional outputs are truncated. Scores of 80, 90 and
    // 100 give 72.
    return rate_score * res_score * quality_score / 10000.0;
}

// Only the low five bits count, so a whole H.264 header byte works too: 0x67 gives 7.
bool IsKeyNalType(uint32_t type) {
    const uint32_t t = type % 32;
    return t == 5 || t == 7 || t == 8;
}

bool RemoveEmulationPrevention(uint8_t* dst, const uint8_t* src, uint32_t* out_count, uint32_t length) {
    if (dst == nullptr || src == nullptr || out_count == nullptr || length < 1) return false;
    // At most 200 source bytes are read, so dst needs room for the smaller of length and 200.
    const uint32_t n = std::min<uint32_t>(length, 200);
    uint32_t written = 0, zeros = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = src[i];
        // Drops the 03 after two zeros, so 00 00 03 01 becomes 00 00 01. The zero run restarts, as
        // the next zeros belong to a new sequence.
        if (zeros >= 2 && b == 0x03) {
            zeros = 0;
            continue;
        }
        dst[written++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    *out_count = written;
    return true;
}

bool BitReader::ReadBit(uint32_t* out) {
    if (data == nullptr || bit >= uint64_t{size} * 8) {
        // Parks the position at the end, so later reads fail as well.
        bit = uint64_t{size} * 8;
        return false;
    }
    *out = (data[bit / 8] >> (7 - bit % 8)) & 1;
    ++bit;
    return true;
}

// Counts leading zeros, then reads as many bits after the 1. For 00101 that is two zeros and the
// bits 01, so 1 + 3 = 4. On failure the output is untouched but the bits read stay consumed.
bool BitReader::ReadUe(uint32_t* out) {
    uint32_t zeros = 0, b = 0;
    for (;;) {
        if (!ReadBit(&b)) return false;
        if (b) break;
        if (++zeros > 31) return false;
    }
    uint64_t value = 0;
    for (uint32_t i = 0; i < zeros; ++i) {
        if (!ReadBit(&b)) return false;
        value = (value << 1) | b;
    }
    value += (uint64_t{1} << zeros) - 1;
    if (value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace Orrery
