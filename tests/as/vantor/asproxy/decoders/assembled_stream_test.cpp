// From packets to pictures without the receive channel: an x264 stream
// packetised as the sender does (one NAL unit per frame, FU-A fragments,
// shuffled within frames), reassembled by the frame assembler and decoded
// frame by frame by the desktop-share decoder. Frames holding parameter sets
// or SEI give no picture; every picture equals ffmpeg's decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/ds_decoder.h"
#include "as/vantor/asproxy/media/frame_assembler.h"
#include "orrery/orrery/source/com_ptr.h"
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"
#include "tests/as/vantor/asproxy/decoders/share_decoder_test_support.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"

namespace {

using decoder_test::bytes;

TEST(AssembledStream, FramesFromTheAssemblerDecodeToFfmpegsPictures) {
    const auto units = decoder_test::x264_access_units(1280, 720, 12, 6, {"--profile", "main"});
    const auto expected = decoder_test::ffmpeg_framemd5(units);
    // ffmpeg_framemd5 returns an empty list when ffmpeg fails, so this stops the test before it
    // compares nothing with nothing.
    ASSERT_EQ(expected.size(), units.size());
    std::vector<bytes> nals;
    for (const bytes& unit : units) {
        for (const bytes& nal : media_test::split_annex_b(unit)) nals.push_back(nal);
    }

    Orrery::CSimpleBufferPoolMostSharing pool{"assembled stream test", 32};
    Orrery::FrameAssembler assembler;
    std::vector<Orrery::VideoFrameRecord> records;
    media_test::packetizer pk;
    // 65500 is 36 short of 65536, so the packet numbers pass the 16-bit limit after 36 packets.
    pk.sequence = 65500;
    // A fixed seed keeps the shuffles the same from run to run.
    std::mt19937 rng(121);
    for (const bytes& nal : nals) {
        // The shuffle stays inside one NAL unit's packets: fragments come out of order while whole
        // frames keep theirs.
        std::vector<bytes> packets = pk.frame(nal);
        std::shuffle(packets.begin(), packets.end(), rng);
        for (const bytes& p : packets) {
            Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, p);
            assembler.Insert(b);
            b->ReleaseRecyclable();
            // Asked after each packet, so also while a frame is still incomplete. The records
            // gather across the calls, one expected for each NAL unit.
            assembler.Extract(&pool, &records);
        }
    }
    ASSERT_EQ(records.size(), nals.size());

    // Must exist before Init, which asks it for a codec, and must outlive the decoder, whose codec
    // object points back to it.
    decoder_test::scoped_stand_in codec;
    Orrery::CDSDecoder decoder;
    ASSERT_TRUE(decoder.Init(false, nullptr));
    std::vector<std::string> sums;
    for (Orrery::VideoFrameRecord& r : records) {
        ASSERT_NE(r.buffer, nullptr);
        const bytes frame_bytes = media_test::of_buffer(r.buffer);
        Orrery::ShareFrameRecord f;
        f.data = frame_bytes.data();
        f.length = static_cast<uint32_t>(frame_bytes.size());
        f.reference = r.stream_flag ? 1 : 0;
        // The frame begins at the NAL header without a start code, and the low five bits are the
        // type: 0x65 gives 5, an IDR slice, while 0x67 gives 7, a parameter set, and so no key.
        f.key = (frame_bytes[0] & 0x1F) == 5 ? 1 : 0;
        f.layer = r.layer;
        f.frame_number = r.frame_number;
        f.reference_number = r.reference_frame_number;
        Orrery::com_ptr<Orrery::IContainer> out;
        bool need_key = false;
        // False is normal for units without a picture, so the result is not asserted; the
        // comparison of all digests below catches a lost picture.
        if (decoder.Decode(f, out.put(), &need_key, nullptr, nullptr)) {
            sums.push_back(decoder_test::frame_md5(out.get()));
        }
        // A unit without a picture must not be taken for a failure that starts the wait for a key
        // frame.
        EXPECT_FALSE(need_key);
        r.buffer->ReleaseRecyclable();
        r.buffer = nullptr;
    }
    EXPECT_EQ(sums, expected);
    EXPECT_EQ(codec.seen.decode_calls, static_cast<int32_t>(nals.size()));
}

}  // namespace
