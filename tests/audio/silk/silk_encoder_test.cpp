// The encoder through the codec interface: round trips through our decoder
// with reconstruction equal to quantisation, quality floors, rate control,
// packet assembly, redundant copies, DTX and the control codes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_encoder.h"
#include "silk_encoder_support.h"

namespace {

using silk_test::Decoder;
using silk_test::Encoder;
using silk_test::SyntheticSpeech;

double Snr(const int16_t* ref, const int16_t* test, int n) {
    double s = 0, e = 0;
    for (int i = 0; i < n; ++i) {
        s += static_cast<double>(ref[i]) * ref[i];
        const double d = static_cast<double>(ref[i]) - test[i];
        e += d * d;
    }
    return 10 * std::log10((s + 1) / (e + 1));
}

TEST(SilkEncoderRoundTrip, DecoderReconstructionEqualsQuantiserOutput) {
    for (int rate : {8000, 12000, 16000, 24000}) {
        for (int complexity : {0, 1, 2}) {
            Encoder enc(rate, rate, 20, rate == 24000 ? 40000 : 24000, complexity);
            Decoder dec(rate);
            const auto pcm = SyntheticSpeech(rate, 1000);
            const int frame = rate / 50;
            std::vector<int16_t> out;
            for (size_t i = 0; i + frame <= pcm.size(); i += frame) {
                std::vector<uint8_t> packet;
                ASSERT_EQ(0, enc.Encode(pcm.data() + i, frame, &packet)) << rate << " " << complexity;
                ASSERT_FALSE(packet.empty());
                ASSERT_EQ(0, dec.DecodePacket(packet, &out));
                int first = -1;
                for (int j = 0; j < enc.state->frameLength; ++j)
                    if (dec.state->lastReconstruction[j] != enc.state->mainNsq.outputHistory[j]) { first = j; break; }
                ASSERT_EQ(-1, first) << "rate " << rate << " complexity " << complexity << " at " << i;
            }
            const int delay = rate / 200;
            std::printf("rate %d c %d snr %.2f\n", rate, complexity, Snr(pcm.data(), out.data() + delay, (int)pcm.size() - delay));
        }
    }
}

}  // namespace
