// The ALAC decoder against FFmpeg's ALAC encoder: PCM encoded by it decodes
// back to exactly the source, with the stream values taken from its cookie.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "as/vantor/server/liveplay/alac_decoder.h"
#include "as/vantor/server/liveplay/decoder_base.h"
#include "as/vantor/contract/liveplay.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"

namespace {

using namespace ns_liveplay;

using liveplay_test::encoded_stream;

encoded_stream encode(const std::vector<int16_t>& pcm, int channels, int frame_size) {
    return liveplay_test::alac_encode(pcm, channels, frame_size);
}

// Decodes every frame through the decoder interface, as the audio sink does
// (an exactly sized copy of the frame, no padding behind it).
std::vector<int16_t> decode_all(const encoded_stream& s, int16_t fill = 0) {
    audio_config config;
    config.channels = 2;
    // Slot 0 holds the frame length, slot 2 the sample depth and slot 6 the channel count.
    // config.channels stays 2 even for a one-channel stream, because the output is laid out as
    // stereo.
    std::memcpy(config.alac, s.fmtp, sizeof config.alac);
    config.alac[2] = 16;
    std::shared_ptr<decoder_base_t> d;
    EXPECT_EQ(decoder_create(liveplay_alac, &d), 0);
    EXPECT_EQ(d->open(liveplay_alac, &config), 0);
    std::vector<int16_t> out;
    for (const auto& frame : s.frames) {
        std::vector<uint8_t> exact(frame);
        AVPacket packet{};
        packet.data = exact.data();
        packet.size = int(exact.size());
        liveplay_record in;
        in.type = liveplay_alac;
        in.data.packet = &packet;
        // Room for the longest frame the cookie announces, two samples per output frame.
        // Prefilling with `fill` lets a caller tell the samples the decoder wrote from those it
        // left alone.
        std::vector<int16_t> pcm(size_t(s.fmtp[0]) * 2, fill);
        liveplay_record o;
        o.data.pcm = pcm.data();
        // Goes in as the room in bytes and comes back as the bytes produced: a 352-sample frame
        // returns 1408, so 704 samples are kept below.
        o.data.bytes = int32_t(pcm.size() * 2);
        const int32_t r = d->decode(in, o);
        EXPECT_EQ(r, 0);
        if (r != 0) break;
        EXPECT_EQ(o.type, liveplay_pcm);
        EXPECT_EQ(o.sample_width, 16);
        out.insert(out.end(), pcm.begin(), pcm.begin() + o.data.bytes / 2);
    }
    return out;
}

std::vector<int16_t> signal(const std::string& kind, size_t frames) {
    std::vector<int16_t> pcm(frames * 2);
    uint32_t lcg = 12345;
    auto noise = [&] {
        // The unsigned product wraps modulo 2^32, so the fixed seed gives the same sequence on
        // every run. The upper half is used because the low bits of such a generator repeat after
        // short periods.
        lcg = lcg * 1664525u + 1013904223u;
        return int16_t(lcg >> 16);
    };
    for (size_t i = 0; i < frames; ++i) {
        int16_t l = 0, r = 0;
        if (kind == "sine") {
            l = int16_t(12000 * std::sin(double(i) * 0.0627));
            r = int16_t(9000 * std::sin(double(i) * 0.0311 + 1));
        } else if (kind == "noise") {
            l = noise();
            r = noise();
        } else if (kind == "mixed") {
            // Silence (zero runs), then full-scale square, then quiet noise, then correlated channels.
            const size_t part = frames / 4;
            if (i < part) {
                l = r = 0;
            } else if (i < 2 * part) {
                l = (i / 7) % 2 ? 32767 : -32768;
                // The mirror image that still fits 16 bits: 32767 gives -32768 and -32768 gives
                // 32767, while plain negation of -32768 would give 32768.
                r = -l - 1;
            } else if (i < 3 * part) {
                // Shifting a 16-bit value right by 10 leaves -32 to 31, and by 12 leaves -8 to 7.
                l = int16_t(noise() >> 10);
                r = int16_t(noise() >> 12);
            } else {
                // The division by 4 rounds down, so this branch also takes the remainder: 44117
                // frames make three parts of 11029 and leave 11030 here.
                l = int16_t(20000 * std::sin(double(i) * 0.01));
                r = int16_t(l / 2 + (noise() >> 13));
            }
        }
        pcm[2 * i] = l;
        pcm[2 * i + 1] = r;
    }
    return pcm;
}

struct round_trip_case {
    const char* signal;
    int frame_size;  // 0: the encoder's own frame length
    size_t frames;
};

class AlacRoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(AlacRoundTrip, DecodesBackToTheSourcePcm) {
    const auto& c = GetParam();
    const auto source = signal(c.signal, c.frames);
    const auto stream = encode(source, 2, c.frame_size);
    // alac_encode answers a stream without frames when the encoder is missing or does not open.
    ASSERT_FALSE(stream.frames.empty());
    EXPECT_EQ(stream.fmtp[2], 16);
    EXPECT_EQ(stream.fmtp[6], 2);
    const auto decoded = decode_all(stream);
    ASSERT_EQ(decoded.size(), source.size());
    EXPECT_TRUE(decoded == source);
}

// At 352 samples a frame, the first three lengths end in a short frame of 100, 256 and 117
// samples. With the encoder's own 4096, the fourth ends in one of 1000 and the last fills two
// frames exactly.
INSTANTIATE_TEST_SUITE_P(Signals, AlacRoundTrip,
                         ::testing::Values(round_trip_case{"sine", 352, 44100}, round_trip_case{"noise", 352, 8000},
                                           round_trip_case{"mixed", 352, 44100 + 17},
                                           round_trip_case{"mixed", 0, 3 * 4096 + 1000},
                                           round_trip_case{"sine", 0, 4096 * 2}));

// A one-channel element fills the first channel of each output frame only.
TEST(AlacDecoder, MonoElementFillsTheFirstChannelOnly) {
    std::vector<int16_t> mono(3000);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = int16_t(8000 * std::sin(double(i) * 0.05));
    const auto stream = encode(mono, 1, 352);
    const auto decoded = decode_all(stream, int16_t(0x5A5A));
    ASSERT_EQ(decoded.size(), mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) {
        ASSERT_EQ(decoded[2 * i], mono[i]) << i;
        ASSERT_EQ(decoded[2 * i + 1], int16_t(0x5A5A)) << i;
    }
}

struct frame_run {
    std::shared_ptr<decoder_base_t> decoder;
    // Takes the frame by value because the packet needs a writable pointer. `bytes` receives the
    // record's count after the call; it starts as the full capacity, so a 0 there shows that the
    // decoder reset it.
    int32_t decode(std::vector<uint8_t> frame, size_t capacity_frames, int32_t* bytes) {
        AVPacket packet{};
        packet.data = frame.data();
        packet.size = int(frame.size());
        liveplay_record in;
        in.data.packet = &packet;
        std::vector<int16_t> pcm(capacity_frames * 2);
        liveplay_record o;
        o.data.pcm = pcm.data();
        o.data.bytes = int32_t(capacity_frames * 4);
        const int32_t r = decoder->decode(in, o);
        *bytes = o.data.bytes;
        return r;
    }
};

frame_run open_decoder(int32_t frame_length) {
    audio_config config;
    config.channels = 2;
    const int32_t fmtp[11] = {frame_length, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
    std::memcpy(config.alac, fmtp, sizeof fmtp);
    frame_run run;
    EXPECT_EQ(decoder_create(liveplay_alac, &run.decoder), 0);
    EXPECT_EQ(run.decoder->open(liveplay_alac, &config), 0);
    return run;
}

// Header bits: element, tag, 12 unused, has_size, ub, raw, [32-bit count].
std::vector<uint8_t> header(uint32_t element, uint32_t has_size, uint32_t ub, uint32_t raw, uint32_t count) {
    // Bits go in from the highest down and leave as whole bytes. Without a count the header is 23
    // bits, 3 bytes; with one it is 55 bits, 7 bytes.
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | ((v >> i) & 1);
            if (++bits == 8) {
                bytes.push_back(uint8_t(acc));
                acc = 0;
                bits = 0;
            }
        }
    };
    put(element, 3);
    put(0, 4);
    put(0, 12);
    put(has_size, 1);
    put(ub, 2);
    put(raw, 1);
    if (has_size) put(count, 32);
    // A raw stereo body of `count` (or 352) sample pairs of zeros would follow.
    if (bits) bytes.push_back(uint8_t(acc << (8 - bits)));
    return bytes;
}

TEST(AlacDecoder, MalformedFramesFailWithoutReadingPastThem) {
    struct bad {
        const char* what;
        std::vector<uint8_t> frame;
    };
    // The announced count and the body length are separate, so a frame can claim more than it
    // carries. A sample pair takes 4 bytes.
    auto raw_with_count = [](uint32_t count, size_t body_pairs) {
        auto f = header(1, 1, 0, 1, count);
        f.resize(f.size() + body_pairs * 4, 0);
        return f;
    };
    // The frame announcing 353 samples has its whole body, so only the limit of 352 given to
    // open_decoder can refuse it. The three-byte frame sets has_size and then holds a single bit
    // of the 32-bit count.
    std::vector<bad> cases = {
        {"element code 2", header(2, 0, 0, 1, 0)},
        {"sample count above the frame length", raw_with_count(353, 353)},
        {"uncompressed low bytes", header(1, 0, 1, 1, 0)},
        {"truncated raw body", raw_with_count(100, 99)},
        {"header cut inside the count", std::vector<uint8_t>{0x20, 0x00, 0x10}},
        {"empty frame", {}},
    };
    auto run = open_decoder(352);
    for (const auto& c : cases) {
        int32_t bytes = -1;
        EXPECT_EQ(run.decode(c.frame, 352, &bytes), -430) << c.what;
        EXPECT_EQ(bytes, 0) << c.what;
    }
    // A count the output has no room for.
    int32_t bytes = -1;
    // The frame itself is valid, 200 samples with a full body, but needs 800 bytes where the
    // output offers 400.
    EXPECT_EQ(run.decode(raw_with_count(200, 200), 100, &bytes), -430);
    // Compressed frames cut short at every length fail cleanly (ASan watches the reads).
    const auto stream = encode(signal("mixed", 352 * 4), 2, 352);
    // The signal has 1408 frames, so each 352-sample frame covers one quarter: silence, square
    // wave, quiet noise or correlated channels.
    for (const auto& frame : stream.frames) {
        // Cuts at 0, 7, 14 and so on, leaving off at least two bytes. Writing cut + 1 on the left
        // avoids the unsigned wrap that size() - 1 would have on an empty frame.
        for (size_t cut = 0; cut + 1 < frame.size(); cut += 7) {
            std::vector<uint8_t> shortened(frame.begin(), frame.begin() + long(cut));
            const int32_t r = run.decode(shortened, 352, &bytes);
            EXPECT_TRUE(r == -430 || r == 0) << r;
        }
    }
}

TEST(AlacDecoder, SignalledCountSetsTheOutputLength) {
    auto run = open_decoder(352);
    auto f = header(1, 1, 0, 1, 5);
    f.resize(f.size() + 5 * 4, 0);
    int32_t bytes = 0;
    EXPECT_EQ(run.decode(f, 352, &bytes), 0);
    // Five sample pairs of 4 bytes, although the output had room for 1408 bytes.
    EXPECT_EQ(bytes, 20);
}

TEST(AlacDecoder, OpenTakesOnly16BitStereo) {
    struct c {
        int32_t channels, depth, expect;
    };
    // Slot 6 of the stream values stays 2 in every row, so the refusals of 1 and 6 channels come
    // from config.channels.
    for (const auto& t : {c{2, 16, 0}, c{1, 16, -27}, c{2, 24, -27}, c{6, 16, -27}}) {
        audio_config config;
        config.channels = t.channels;
        const int32_t fmtp[11] = {352, 0, t.depth, 40, 10, 14, 2, 255, 0, 0, 44100};
        std::memcpy(config.alac, fmtp, sizeof fmtp);
        alac_t d;
        EXPECT_EQ(d.open(liveplay_alac, &config), t.expect) << t.channels << " " << t.depth;
    }
    alac_t d;
    EXPECT_EQ(d.open(liveplay_alac, nullptr), -28);
    liveplay_record in, out;
    // The failed open leaves the decoder unopened, and decode must report that rather than touch
    // the empty records.
    EXPECT_EQ(d.decode(in, out), -31);
}

}  // namespace
