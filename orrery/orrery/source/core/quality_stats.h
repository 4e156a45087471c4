// Two statistics collectors of a video stream, summarised per second and over
// the last 30 seconds: the perceived-quality assessor (frame rate, resolution
// and quantiser against a reference class) and the codec-figure collector
// (per-second figures, a key histogram, resolution stability and a
// packet-timing classifier); and the probe that reads the size of an H.264
// sequence parameter set through a decoder. Each collector is driven by plain
// calls from its owner's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "orrery/orrery/source/core/quality_score.h"

namespace Orrery {

inline constexpr int kQualitySummaryWords = 13;
inline constexpr uint32_t kStatsWindowMs = 30000;
inline constexpr size_t kMaxSecondRecords = 30;

struct StreamInfoRecord {
    int32_t values[4];  // [1] non-zero: track the stream size; [2] feeds the smoothed reference rate
    int32_t width;
    int32_t height;
};

class CSubjectiveQualityAssess {
public:
    struct Second {
        uint32_t time;
        int32_t frames, width, height, kbps, quantiser;
        int32_t score, rateScore, resolutionScore, quantiserScore;
        int32_t maxWidth, maxHeight, minWidth, minHeight;
    };

    CSubjectiveQualityAssess();
    virtual ~CSubjectiveQualityAssess() = default;

    void SetClassIndex(int32_t i);
    void SetStreamInfo(const StreamInfoRecord* record);
    void OnFrame(bool isShare, bool useSizes, int32_t width, int32_t height, uint32_t bytes, int32_t quantiser);
    // 13 words over the seconds of the last 30 s, then forgets them.
    void GetSummary(uint32_t out[kQualitySummaryWords]);

    const QualitySizeEntry* SizeTable() const { return sizes_; }
    const std::deque<Second>& Seconds() const { return seconds_; }
    int32_t SmoothedRef() const { return smoothedRef; }

private:
    void ResetWindow(uint32_t now);

    uint32_t classIndex = 0;
    bool started_ = false;
    uint32_t start_ = 0;
    uint32_t frames_ = 0;
    uint64_t sum_w_ = 0, sum_h_ = 0, sum_bytes_ = 0;
    int64_t sum_q_ = 0;
    int32_t max_w_ = 0, max_h_ = 0, min_w_ = 0, min_h_ = 0;
    StreamInfoRecord info_{};
    int32_t smoothedRef = 0;
    QualitySizeEntry sizes_[4];
    std::deque<Second> seconds_;
};

class CCodecInfoCollection {
public:
    struct Second {
        uint32_t time, count;
        int32_t avgA, avgB, avgC, percentOver33, maxA, maxB, minA, minB;
    };
    struct TimingEntry {
        uint32_t timestamp;  // 90 kHz
        uint32_t arrival;    // ms
        uint32_t value;
        uint32_t count;
        uint32_t interval;
        uint32_t offset;
    };
    struct Timing {
        uint32_t time, entries, state, offset, value, interval, count;
    };
    static constexpr int kSummaryWords = 18;

    CCodecInfoCollection() = default;
    virtual ~CCodecInfoCollection() = default;

    void OnFrame(uint8_t flag0, uint8_t flag1, uint8_t flag2, uint8_t flag3, int32_t a, int32_t b, int32_t c,
                 uint32_t key);
    void OnResolution(int32_t width, int32_t height);
    static bool IsKeyNalType(uint32_t type) { return Orrery::IsKeyNalType(type); }
    void OnPacketTiming(uint32_t count, uint32_t current_ts, uint32_t entry_ts, uint32_t arrival, uint32_t value2);
    void SetPair(int32_t x, int32_t y) {
        pair_[0] = x;
        pair_[1] = y;
    }
    // Over the seconds of the last 30 s, then forgets them and the keys: mean
    // of max a, mean of max b; mean, max, min and deviation of the count, of
    // the average c and of the share of c above 33; the dominant key and its
    // share; the pair.
    void GetSummary(int32_t out[kSummaryWords]);
    void GetTiming(Timing* out) const;

    uint32_t ResolutionCount() const { return resolution_count_; }
    uint32_t TimingState() const { return timingState; }
    const std::deque<TimingEntry>& TimingEntries() const { return timing_; }

private:
    uint8_t flags_[4] = {};
    bool started_ = false;
    uint32_t start_ = 0, count_ = 0, over33_ = 0;
    int64_t sum_a_ = 0, sum_b_ = 0, sum_c_ = 0;
    int32_t max_a_ = 0, max_b_ = 0, min_a_ = 0, min_b_ = 0;
    struct Slot {
        uint32_t key, count;
    } histogram_[4] = {};
    uint32_t slots_used_ = 0;
    std::deque<Second> seconds_;
    int32_t resolution_width_ = 0, resolution_height_ = 0;
    uint32_t resolution_count_ = 0, resolution_time_ = 0;
    std::deque<TimingEntry> timing_;
    uint32_t baseInterval = 50;
    uint32_t timingState = 0;
    Timing last_timing_{};
    uint32_t last_evaluation_ = 0;
    int32_t pair_[2] = {};
};

// Parses an H.264 sequence header for ProbeSps; true with width, height and
// a third value when it succeeds.
class ISequenceHeaderParser {
public:
    virtual bool ParseSequenceHeader(const uint8_t* data, uint32_t length, uint32_t out[3]) = 0;

protected:
    ~ISequenceHeaderParser() = default;
};

// The size information of an SPS NAL unit (`nal` starts at the NAL header).
// `work` holds 200 bytes. Type -1 for NALs under 7 bytes or anything that is
// not a baseline, main or high SPS.
void ProbeSps(uint8_t* work, ISequenceHeaderParser* decoder, const uint8_t* nal, uint32_t length,
              int32_t* out_width, int32_t* out_height, int32_t* out_type, int32_t* out_profile);

}  // namespace Orrery
