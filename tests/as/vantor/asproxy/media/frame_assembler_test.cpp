// Frame assembly: x264 streams packetised as the sender does, with packets
// permuted inside each frame, duplicated and wrapping past sequence 65535,
// come out as x264's NAL units byte for byte; and the rows of the assembly
// rules (FU-A header rebuild, refused packet kinds, late and restarted time
// stamps, lost frames, the FU-A and size guards, the cursor assembler).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "as/vantor/asproxy/media/frame_assembler.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"

namespace {

using media_test::bytes;
using Orrery::CursorFrameAssembler;
using Orrery::CursorFrameRecord;
using Orrery::FrameAssembler;
using Orrery::VideoFrameRecord;

// Feeds packets to a video and a cursor assembler over one shared pool and collects what they hand
// out. A record with a buffer holds a reference that the test must give back: the destructor does
// so for records still in the two vectors, so a test that empties a vector earlier has to release
// its buffers first.
class Assembly : public ::testing::Test {
protected:
    ~Assembly() override {
        for (VideoFrameRecord& r : records)
            if (r.buffer != nullptr) r.buffer->ReleaseRecyclable();
        for (CursorFrameRecord& r : cursors)
            if (r.buffer != nullptr) r.buffer->ReleaseRecyclable();
        video.Clear();
        cursor.Clear();
    }
    // Inserts the packet, drops the caller's own reference, then extracts. The result tells
    // whether Insert took the packet, not whether a frame came out; Extract also runs after a
    // refusal and appends to records, so tests count frames by the growth of that vector.
    bool Feed(const bytes& packet) {
        Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, packet);
        const bool stored = video.Insert(b);
        b->ReleaseRecyclable();
        video.Extract(&pool, &records);
        return stored;
    }
    bool FeedCursor(const bytes& packet) {
        Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, packet);
        const bool stored = cursor.Insert(b);
        b->ReleaseRecyclable();
        cursor.Extract(&pool, &cursors);
        return stored;
    }
    // Declared before the assemblers, so it is destroyed after them and outlives packets they may
    // still hold.
    Orrery::CSimpleBufferPoolMostSharing pool{"assembly test", 32};
    FrameAssembler video;
    CursorFrameAssembler cursor;
    std::vector<VideoFrameRecord> records;
    std::vector<CursorFrameRecord> cursors;
};

struct StreamCase {
    const char* name;
    int width, height, frames;
    std::vector<std::string> args;
    // Chosen close to 65535 so that the stream's packets run past the wrap, which the test checks
    // did happen.
    uint16_t first_sequence;
};

TEST_F(Assembly, X264StreamsReassembleByteEqual) {
    const std::vector<StreamCase> cases = {
        {"baseline 320x240", 320, 240, 8, {"--profile", "baseline", "--keyint", "4"}, 65500},
        {"main, 4 slices, 640x360", 640, 360, 6, {"--profile", "main", "--slices", "4"}, 65530},
        {"high 1280x720", 1280, 720, 4, {"--profile", "high", "--crf", "18"}, 65400},
    };
    std::mt19937 rng(47);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes stream = media_test::x264_stream(c.width, c.height, c.frames, c.args);
        ASSERT_FALSE(stream.empty()) << "x264 failed";
        const std::vector<bytes> nals = media_test::split_annex_b(stream);
        ASSERT_GT(nals.size(), static_cast<size_t>(c.frames));
        media_test::packetizer pk;
        pk.sequence = c.first_sequence;
        size_t fragmented = 0;
        bool wrapped = false;
        for (const bytes& nal : nals) {
            std::vector<bytes> packets = pk.frame(nal);
            if (packets.size() > 1) ++fragmented;
            // The 16-bit counter falls below its start value by passing 65535: from 65530, seven
            // packets bring it to 1.
            if (pk.sequence < c.first_sequence) wrapped = true;
            std::shuffle(packets.begin(), packets.end(), rng);
            // Every third packet also arrives twice.
            std::vector<bytes> sent;
            for (size_t i = 0; i < packets.size(); ++i) {
                sent.push_back(packets[i]);
                // With five packets, those at index 1 and 4 go out twice. The second copy of the
                // last one arrives when the frame is already complete, so duplicates occur both
                // within a pending frame and after hand-out. A one-packet frame gets no duplicate.
                if (i % 3 == 1) sent.push_back(packets[i]);
            }
            for (const bytes& p : sent) Feed(p);
        }
        EXPECT_GT(fragmented, 0u);
        EXPECT_TRUE(wrapped);
        ASSERT_EQ(records.size(), nals.size());
        for (size_t i = 0; i < nals.size(); ++i) {
            ASSERT_NE(records[i].buffer, nullptr) << "frame " << i;
            EXPECT_EQ(media_test::of_buffer(records[i].buffer), nals[i]) << "frame " << i;
            EXPECT_EQ(records[i].frame_number, static_cast<uint16_t>(i));
            // 1280 is expected for the 320 and 640 pixel streams too: the width comes from the
            // packets' frame information, not from the H.264 data.
            EXPECT_EQ(records[i].width, 1280);
            EXPECT_TRUE(records[i].stream_flag);
            // Released by hand because the clear() below drops the records before the destructor
            // can see them.
            records[i].buffer->ReleaseRecyclable();
        }
        records.clear();
        // The next case starts a new packetizer, so its time stamps begin again; state kept from
        // this stream must not make them look late.
        video.Clear();
    }
}

TEST_F(Assembly, FuAHeaderIsRebuiltFromIndicatorAndHeader) {
    // 0x7C carries the top bits 0x60 and type 28 (FU-A); 0x85 is the start bit plus type 5, 0x45
    // the end bit plus type 5. The rebuilt header is (0x7C & 0xE0) | (0x85 & 0x1F) = 0x60 | 0x05 =
    // 0x65, and the two leading bytes of both fragments disappear.
    Feed(media_test::video_packet(10, 3000, 1, true, false, {0x7C, 0x85, 0xAA, 0xBB}));
    Feed(media_test::video_packet(11, 3000, 1, false, true, {0x7C, 0x45, 0xCC}));
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].buffer, nullptr);
    EXPECT_EQ(media_test::of_buffer(records[0].buffer), (bytes{0x65, 0xAA, 0xBB, 0xCC}));
}

TEST_F(Assembly, WrappingSequenceArrivingOutOfOrder) {
    // Sequence 0 arrives before 65535, which it follows in the frame. Ordering by plain value
    // would put 65535 last; the expected payload 1, 2, 3 needs the order 65535, 0, 1.
    Feed(media_test::video_packet(0, 3000, 1, false, false, {0x7C, 0x05, 2}));
    Feed(media_test::video_packet(65535, 3000, 1, true, false, {0x7C, 0x85, 1}));
    EXPECT_EQ(records.size(), 0u);
    Feed(media_test::video_packet(1, 3000, 1, false, true, {0x7C, 0x45, 3}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(media_test::of_buffer(records[0].buffer), (bytes{0x65, 1, 2, 3}));
}

TEST_F(Assembly, RefusedPacketsAndDuplicates) {
    struct Row {
        const char* name;
        bytes payload;
        bool stored;
    };
    // The low five bits of the first byte give the packet type: 0x78 is 24, 0x7B is 27, 0x7D is
    // 29, and 0x7C is 28, the fragment type that is taken. The last row shows that an FU-A packet
    // with two header bytes and no data is still stored.
    const std::vector<Row> rows = {
        {"STAP-A", {0x78, 0, 2, 0x65, 1}, false}, {"STAP-B", {0x79, 0}, false}, {"MTAP16", {0x7A, 0}, false},
        {"MTAP24", {0x7B, 0}, false},           {"FU-B", {0x7D, 0x85}, false},  {"1-byte FU-A", {0x7C}, false},
        {"empty", {}, false},                    {"FU-A", {0x7C, 0x85}, true},
    };
    uint16_t seq = 100;
    uint32_t ts = 9000;
    for (const Row& row : rows) {
        EXPECT_EQ(Feed(media_test::video_packet(seq++, ts, 1, true, false, row.payload)), row.stored) << row.name;
        ts += 3000;
        video.Clear();
    }
    // A duplicate is stored once; a packet after completion is ignored.
    const bytes single = media_test::video_packet(5, 100, 1, true, true, {0x65, 9});
    const bytes first = media_test::video_packet(6, 200, 2, true, false, {0x7C, 0x85, 1});
    EXPECT_TRUE(Feed(first));
    EXPECT_FALSE(Feed(first));
    EXPECT_EQ(video.PendingFrames(), 1u);
    records.clear();
    EXPECT_TRUE(Feed(single));  // an older complete frame goes out ahead of the pending one
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, 100u);
    EXPECT_TRUE(Feed(media_test::video_packet(7, 200, 2, false, true, {0x7C, 0x45, 2})));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(Feed(media_test::video_packet(8, 200, 2, false, true, {0x7C, 0x45, 2})));  // after completion
    // A foreign stream id is refused; the expected one (set) is taken.
    media_test::packetizer other;
    other.stream_id = 1;
    // 90000 lies ahead of the last delivered time stamp 200, so the refusal below is due to the
    // stream id and not to lateness.
    other.timestamp = 90000;
    const bytes foreign = other.frame({0x65, 1}).front();
    EXPECT_FALSE(Feed(foreign));
    video.SetStreamId(1);
    EXPECT_TRUE(Feed(foreign));
}

TEST_F(Assembly, LateAndRestartedTimeStamps) {
    EXPECT_TRUE(Feed(media_test::video_packet(1, 1000, 1, true, true, {0x65, 1})));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(Feed(media_test::video_packet(2, 1000, 1, true, true, {0x65, 2})));  // the handed-out frame
    EXPECT_FALSE(Feed(media_test::video_packet(3, 990, 1, true, true, {0x65, 3})));
    // The subtraction gives a negative int that becomes a large uint32_t (4294068297), so the
    // distance has to be taken modulo 2^32. 899999 ticks back is still late; 900000 back is taken
    // as a restart.
    EXPECT_FALSE(Feed(media_test::video_packet(4, 1000 - 899999, 1, true, true, {0x65, 4})));
    EXPECT_TRUE(Feed(media_test::video_packet(5, 1000 - 900000, 1, true, true, {0x65, 5})));  // restart
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].timestamp, 1000u - 900000u);
}

TEST_F(Assembly, AThirdFramePushesTheOldestOutAsLost) {
    Feed(media_test::video_packet(1, 3000, 1, true, false, {0x7C, 0x85, 1}));
    Feed(media_test::video_packet(5, 6000, 2, true, false, {0x7C, 0x85, 1}));
    EXPECT_TRUE(records.empty());
    // Two incomplete frames may wait; a third time stamp makes the assembler give up the oldest,
    // which is reported with its time stamp but without buffer or data.
    Feed(media_test::video_packet(9, 9000, 3, true, false, {0x7C, 0x85, 1}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, 3000u);
    EXPECT_EQ(records[0].buffer, nullptr);
    EXPECT_FALSE(records[0].has_data);
    EXPECT_EQ(video.PendingFrames(), 2u);
}

TEST_F(Assembly, BrokenFragmentRunsGiveLostRecords) {
    struct Row {
        const char* name;
        bytes first, last;
    };
    // In these rows the start and end flags are set and no sequence number is missing, so the
    // assembler tries to join the packets; it is the payload headers that do not fit. One lost
    // record comes out at once, without waiting for newer frames.
    const std::vector<Row> rows = {
        {"no S bit", {0x7C, 0x05, 1}, {0x7C, 0x45, 2}},
        {"no E bit", {0x7C, 0x85, 1}, {0x7C, 0x05, 2}},
        // A plain NAL unit inside a multi-packet frame: joining it would
        // count a negative length.
        {"1-byte single NAL", {0x7C, 0x85, 1}, {0x65}},
        {"single NAL", {0x65, 1, 2}, {0x7C, 0x45, 2}},
    };
    uint32_t ts = 3000;
    for (const Row& row : rows) {
        records.clear();
        Feed(media_test::video_packet(1, ts, 1, true, false, row.first));
        Feed(media_test::video_packet(2, ts, 1, false, true, row.last));
        ASSERT_EQ(records.size(), 1u) << row.name;
        EXPECT_EQ(records[0].buffer, nullptr) << row.name;
        EXPECT_FALSE(records[0].has_data);
        ts += 3000;
    }
    // Fragments of different frame numbers are inconsistent: nothing is
    // handed out, also when a piece could not be joined either (the frame
    // numbers are checked over the whole frame first).
    const std::vector<Row> inconsistent = {
        {"fragments", {0x7C, 0x85, 1}, {0x7C, 0x45, 1}},
        {"single NAL first", {0x65, 1, 2}, {0x7C, 0x45, 2}},
        {"1-byte last", {0x7C, 0x85, 1}, {0x65}},
    };
    for (const Row& row : inconsistent) {
        records.clear();
        Feed(media_test::video_packet(1, ts, 1, true, false, row.first));
        // The second packet has frame number 2 under the same time stamp. Unlike the rows above,
        // this gives no lost record: the frame is dropped and nothing stays pending.
        Feed(media_test::video_packet(2, ts, 2, false, true, row.last));
        EXPECT_TRUE(records.empty()) << row.name;
        EXPECT_EQ(video.PendingFrames(), 0u) << row.name;
        ts += 3000;
    }
}

// The assembler of the extended element (id 4): its own element only, the
// base frame number and second two-bit value in the record in place of the
// stream flag, and one pending frame kept instead of two.
TEST_F(Assembly, ExtendedElementAssembler) {
    FrameAssembler ex(true);
    std::vector<VideoFrameRecord> out;
    // Same steps as Feed, but for the local assembler and its own vector. The fixture's destructor
    // does not cover out, so its buffer is released by hand below.
    auto feed = [&](const bytes& packet) {
        Orrery::CSimpleBuffer* b = media_test::to_buffer(pool, packet);
        const bool stored = ex.Insert(b);
        b->ReleaseRecyclable();
        ex.Extract(&pool, &out);
        return stored;
    };
    // A packet described only by element 3 cannot be placed.
    EXPECT_FALSE(feed(media_test::video_packet(1, 3000, 1, true, true, {0x65, 1})));

    media_test::frame_info_ex_bits bits{.start = true,
                                        .refresh = true,
                                        .stream_flag = true,
                                        .two_bit = 1,
                                        .layer = 2,
                                        .frame_number = 40,
                                        .base_frame_number = 77};
    EXPECT_TRUE(feed(media_test::video_packet_ex(10, 6000, bits, {0x7C, 0x85, 0xAA})));
    bits.start = false;
    bits.end = true;
    EXPECT_TRUE(feed(media_test::video_packet_ex(11, 6000, bits, {0x7C, 0x45, 0xBB})));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_NE(out[0].buffer, nullptr);
    EXPECT_EQ(media_test::of_buffer(out[0].buffer), (bytes{0x65, 0xAA, 0xBB}));
    EXPECT_EQ(out[0].frame_number, 40);
    // The bits set no reference frame; the expected 39 is one below frame number 40.
    EXPECT_EQ(out[0].reference_frame_number, 39);
    EXPECT_EQ(out[0].base_frame_number, 77);
    EXPECT_EQ(out[0].layer, 2);
    EXPECT_EQ(out[0].two_bit, 1);
    EXPECT_TRUE(out[0].refresh);
    EXPECT_FALSE(out[0].stream_flag);
    out[0].buffer->ReleaseRecyclable();
    out.clear();

    // Two incomplete frames: the older goes out as lost at once (one is kept).
    bits = {.start = true, .frame_number = 41};
    EXPECT_TRUE(feed(media_test::video_packet_ex(20, 9000, bits, {0x7C, 0x85, 1})));
    EXPECT_TRUE(out.empty());
    bits.frame_number = 42;
    EXPECT_TRUE(feed(media_test::video_packet_ex(30, 12000, bits, {0x7C, 0x85, 1})));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timestamp, 9000u);
    EXPECT_EQ(out[0].buffer, nullptr);
    EXPECT_EQ(ex.PendingFrames(), 1u);
    ex.Clear();
}

TEST_F(Assembly, AFrameOverFourMebibytesIsNeverBuilt) {
    const bytes chunk(1400, 0x11);
    bytes first = {0x7C, 0x85};
    first.insert(first.end(), chunk.begin(), chunk.end());
    bytes middle = {0x7C, 0x05};
    middle.insert(middle.end(), chunk.begin(), chunk.end());
    // 4194304 / 1400 is 2995, plus 2 gives 2997 chunks or 4195800 bytes: just over the limit, so
    // at least one packet has to be refused.
    const uint32_t needed = (4u << 20) / 1400 + 2;
    EXPECT_TRUE(Feed(media_test::video_packet(0, 3000, 1, true, false, first)));
    uint32_t stored = 1;
    for (uint32_t i = 1; i < needed; ++i) stored += Feed(media_test::video_packet(static_cast<uint16_t>(i), 3000, 1, false, false, middle));
    EXPECT_LT(stored, needed);
    bytes last = {0x7C, 0x45, 1};
    // Even with its end packet the frame does not come out. The complete frame at 6000 is what
    // forces it out, as a lost record ahead of the new one.
    Feed(media_test::video_packet(static_cast<uint16_t>(needed), 3000, 1, false, true, last));
    EXPECT_TRUE(records.empty());
    Feed(media_test::video_packet(60000, 6000, 2, true, true, {0x65, 1}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].buffer, nullptr);  // given up as lost
    EXPECT_NE(records[1].buffer, nullptr);
}

// Builds the 8-byte cursor header and appends the payload: flags, a zero byte, the sequence number
// in two bytes and the frame id in four, high byte first. Sequence 11 of frame 200 becomes flags,
// 0, 0, 11, 0, 0, 0, 200. In flags, 0x20 marks the first packet, 0x10 the last and 0x30 a
// one-packet frame.
bytes CursorPacket(uint8_t flags, uint16_t seq, uint32_t id, const bytes& payload) {
    bytes p = {flags, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), static_cast<uint8_t>(id >> 24),
               static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

TEST_F(Assembly, CursorFrames) {
    EXPECT_FALSE(FeedCursor(CursorPacket(0x30, 1, 100, {})));      // exactly 8 bytes
    EXPECT_FALSE(FeedCursor(CursorPacket(0x40, 1, 100, {1, 2})));  // byte 0 = 0x40
    EXPECT_FALSE(FeedCursor({0x30, 0, 0}));
    // The two top bits of byte 0, read one by one.
    for (const uint8_t b0 : {0x00, 0x40, 0x80, 0xC0, 0x3F}) {
        EXPECT_EQ(Orrery::cursor_packet_bit7(&b0), (b0 & 0x80) != 0) << int{b0};
        EXPECT_EQ(Orrery::cursor_packet_bit6(&b0), (b0 & 0x40) != 0) << int{b0};
    }
    // The middle packet comes first and has neither flag; nothing is handed out until 10, 11 and
    // 12 are all there, joined by sequence number.
    EXPECT_TRUE(FeedCursor(CursorPacket(0x00, 11, 200, {3, 4})));
    EXPECT_TRUE(FeedCursor(CursorPacket(0x20, 10, 200, {1, 2})));
    EXPECT_TRUE(cursors.empty());
    EXPECT_TRUE(FeedCursor(CursorPacket(0x10, 12, 200, {5})));
    ASSERT_EQ(cursors.size(), 1u);
    EXPECT_TRUE(cursors[0].complete);
    EXPECT_EQ(media_test::of_buffer(cursors[0].buffer), (bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(FeedCursor(CursorPacket(0x30, 13, 200, {9})));                // the handed-out frame
    // The late rule of the video assembler with a shorter reach: 9999 ids back is late, 10000 back
    // is a restart.
    EXPECT_FALSE(FeedCursor(CursorPacket(0x30, 14, 200 - 9999, {9})));        // late
    EXPECT_TRUE(FeedCursor(CursorPacket(0x30, 15, 200 - 10000, {7})));        // restart
    ASSERT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors[1].frame_id, 200u - 10000u);
    // Three incomplete frames: the oldest goes out without a buffer.
    FeedCursor(CursorPacket(0x20, 20, 5000, {1}));
    FeedCursor(CursorPacket(0x20, 30, 5100, {1}));
    FeedCursor(CursorPacket(0x20, 40, 5200, {1}));
    ASSERT_EQ(cursors.size(), 3u);
    EXPECT_FALSE(cursors[2].complete);
    EXPECT_EQ(cursors[2].buffer, nullptr);
}

}  // namespace
