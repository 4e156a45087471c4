/*
 * Checks the frame layout helpers and the readers and writers for raw pictures, split bitstreams
 * and plain bytes. The tests write known bytes to a temporary file, or give them from memory, and
 * compare what comes back byte for byte. Calls report success as 1 and refusal as 0, while the
 * frame size helper uses -1. Writers live in inner blocks so that they are destroyed before their
 * file is read back.
 */
#include "codec/util/codec_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ns_util;

namespace {
// The process id in the name keeps test programs running at the same time from using each other's
// files. Nothing removes these files automatically, so each test does it.
std::string temp_path(const char* name) {
    return (testing::TempDir() + "/codec_io_" + std::to_string(getpid()) + "_" + name);
}
// Reads to the end of the file; the empty braces are the end-of-stream iterator. A file that
// cannot be opened gives an empty vector.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

// The sizes follow from bytes per pixel: I420 takes 640 * 360 * 3 / 2 = 345600, xYUV 4 * 2 * 5 / 2
// = 20 and RGBA 3 * 3 * 4 = 36.
TEST(CodecIo, FrameSizesAndLayouts) {
    EXPECT_EQ(rvcFrameBytes(ns_util::VIDEOFMT_I420, 640, 360), 345600);
    EXPECT_EQ(rvcFrameBytes(ns_util::VIDEOFMT_xYUV, 4, 2), 20);
    EXPECT_EQ(rvcFrameBytes(ns_util::VIDEOFMT_RGBA, 3, 3), 36);
    // 65536 x 65536 x 1.5 overflows 32 bits: refused, not wrapped.
    EXPECT_EQ(rvcFrameBytes(ns_util::VIDEOFMT_I420, 65536, 65536), -1);
    EXPECT_EQ(rvcFrameBytes(ns_util::VIDEOFMT_I420, 0, 16), -1);
    std::vector<uint8_t> buf(64);
    rvcVppPicDesc d;
    d.width = 4;
    d.height = 4;
    d.format = ns_util::VIDEOFMT_YV12;
    ASSERT_EQ(rvcLayoutFrame(&d, buf.data()), 1);
    // plane[1] is U and plane[2] is V whatever their order in memory. YV12 stores 16 luma bytes,
    // then 4 of V at offset 16, then U at 20.
    EXPECT_EQ(d.plane[1] - buf.data(), 20);  // U after V
    EXPECT_EQ(d.plane[2] - buf.data(), 16);
    d.format = ns_util::VIDEOFMT_I422;
    EXPECT_EQ(rvcLayoutFrame(&d, buf.data()), 0);
}

TEST(CodecIo, RawI420FramesRoundTripAndAShortLastFrameIsReported) {
    const std::string path = temp_path("frames.yuv");
    const int w = 8, h = 4, frame = w * h * 3 / 2;
    std::vector<uint8_t> bytes(2 * frame + 10);
    // A frame is 48 bytes, and 48 * 7 modulo 256 is 80, so each byte of the second frame differs
    // from its counterpart in the first and a repeated frame cannot pass.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    {
        // Two whole frames written through the writer from a laid-out buffer.
        rvcCPictureWriter writer(path.c_str());
        ASSERT_TRUE(writer.IsOpen());
        for (int f = 0; f < 2; ++f) {
            rvcVppPicDesc d;
            d.width = w;
            d.height = h;
            d.format = ns_util::VIDEOFMT_I420;
            ASSERT_EQ(rvcLayoutFrame(&d, bytes.data() + f * frame), 1);
            ASSERT_EQ(writer.Write(d), 1);
        }
    }
    EXPECT_EQ(file_bytes(path), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 2 * frame));
    write_bytes(path, bytes);  // and a cut third frame

    rvcCPictureReader reader(path.c_str());
    ASSERT_TRUE(reader.IsOpen());
    for (int f = 0; f < 2; ++f) {
        rvcVppPicDesc d;
        d.width = w;
        d.height = h;
        d.format = ns_util::VIDEOFMT_I420;
        ASSERT_EQ(reader.Read(&d), 1);
        EXPECT_FALSE(reader.ShortFrame());
        EXPECT_EQ(reader.buffer_size(), frame);
        // The test gives the descriptor no buffer: Read sets the planes, which lie back to back,
        // so all 48 bytes can be compared from plane[0].
        EXPECT_EQ(std::vector<uint8_t>(d.plane[0], d.plane[0] + frame),
                  std::vector<uint8_t>(bytes.begin() + f * frame, bytes.begin() + (f + 1) * frame));
    }
    rvcVppPicDesc d;
    d.width = w;
    d.height = h;
    d.format = ns_util::VIDEOFMT_I420;
    // Only 10 of the 48 bytes remain, so there is no frame and the short flag is set. The next
    // call clears it.
    EXPECT_EQ(reader.Read(&d), 0);
    EXPECT_TRUE(reader.ShortFrame());
    EXPECT_EQ(reader.Read(&d), 0);  // at the end: no frame, nothing short
    EXPECT_FALSE(reader.ShortFrame());
    std::remove(path.c_str());
}

TEST(CodecIo, ReaderRefusesUnsupportedFormatsAndEnormousSizes) {
    const std::string path = temp_path("small.yuv");
    write_bytes(path, std::vector<uint8_t>(100, 1));
    rvcCPictureReader reader(path.c_str());
    rvcVppPicDesc d;
    d.width = 640;
    d.height = 360;
    d.format = ns_util::VIDEOFMT_I422;
    EXPECT_EQ(reader.Read(&d), 0);
    d.format = ns_util::VIDEOFMT_I420;
    d.width = 60000;
    d.height = 60000;
    EXPECT_EQ(reader.Read(&d), 0);
    // The refused I422 call had already sized the buffer at two bytes per pixel. 60000 * 60000 * 3
    // / 2 is 5.4 billion, beyond 32 bits, and is turned down before the buffer changes.
    EXPECT_EQ(reader.buffer_size(), 640 * 360 * 2);  // the refused size took nothing
    rvcCPictureReader missing("/nonexistent/dir/x.yuv");
    EXPECT_FALSE(missing.IsOpen());
    d.width = 8;
    d.height = 8;
    EXPECT_EQ(missing.Read(&d), 0);
    std::remove(path.c_str());
}

TEST(CodecIo, AnnexBStreamsSplitAtStartCodes) {
    const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB};
    // Four zeros precede the second 1. Three belong to the start code, and the first stays with
    // the unit before it, which gives lengths 6 and 5. Units include their start codes.
    const std::vector<uint8_t> zero_before = {0, 0, 0, 1, 0x65, 0, 0, 0, 0, 1, 0x41};
    const struct {
        const std::vector<uint8_t>* in;
        std::vector<int32_t> lengths;
    } cases[] = {{&stream, {6, 5}}, {&zero_before, {6, 5}}};
    for (const auto& c : cases) {
        // From memory and from a file: the same units.
        const std::string path = temp_path("units.264");
        write_bytes(path, *c.in);
        rvcCBitstreamReader mem(c.in->data(), static_cast<int32_t>(c.in->size()));
        rvcCBitstreamReader file(path.c_str());
        for (rvcCBitstreamReader* r : {&mem, &file}) {
            rvcBitstreamUnit u;
            // Advances by each unit's length, so the units must follow each other without a gap or
            // an overlap.
            size_t offset = 0;
            for (int32_t len : c.lengths) {
                ASSERT_EQ(r->Next(&u), 1);
                EXPECT_EQ(u.length, len);
                EXPECT_EQ(std::vector<uint8_t>(u.data, u.data + u.length),
                          std::vector<uint8_t>(c.in->begin() + offset, c.in->begin() + offset + len));
                offset += len;
            }
            EXPECT_EQ(r->Next(&u), 0);
        }
        std::remove(path.c_str());
    }
}

TEST(CodecIo, MemoryReadsAreBoundedAndAMissingFileIsCreatedEmpty) {
    const std::string path = temp_path("mem.bin");
    write_bytes(path, {1, 2, 3, 4, 5});
    rvcCMemReadIO io(path.c_str(), 0);
    ASSERT_TRUE(io.IsOpen());
    EXPECT_EQ(io.Size(), 5);
    uint8_t out[8] = {};
    EXPECT_EQ(io.Read(out, 3), 1);
    // A read that asks for too much takes nothing: the position stays at 3, and the later read of
    // two bytes still gets 4 and 5.
    EXPECT_EQ(io.Read(out, 3), 0);  // only two remain
    EXPECT_EQ(io.Read(out, 0), 1);
    EXPECT_EQ(io.Read(out, 2), 1);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(io.Write(out, 1), 0);
    std::remove(path.c_str());

    const std::string missing = temp_path("created.bin");
    // Removes any leftover first, so the access check below shows that the constructor made the
    // file.
    std::remove(missing.c_str());
    rvcCMemReadIO empty(missing.c_str(), 0);
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(empty.Read(out, 1), 0);
    EXPECT_EQ(access(missing.c_str(), F_OK), 0);
    std::remove(missing.c_str());
}

TEST(CodecIo, BitstreamWriterWritesUnitsTheReaderSplitsAgain) {
    const std::string path = temp_path("written.264");
    // One unit has a four-byte start code and the other a three-byte one. Both come back
    // unchanged, so the writer must not add or alter start codes.
    std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
    std::vector<uint8_t> pps = {0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    {
        rvcCBitstreamWriter writer(path.c_str());
        ASSERT_EQ(writer.IsOpen(), 1);
        for (std::vector<uint8_t>* u : {&sps, &pps}) {
            rvcBitstreamUnit unit;
            unit.data = u->data();
            unit.length = static_cast<int32_t>(u->size());
            EXPECT_EQ(writer.Write(unit), 1);
        }
    }
    rvcCBitstreamReader reader(path.c_str());
    rvcBitstreamUnit u;
    for (const std::vector<uint8_t>* expected : {&sps, &pps}) {
        ASSERT_EQ(reader.Next(&u), 1);
        EXPECT_EQ(std::vector<uint8_t>(u.data, u.data + u.length), *expected);
    }
    EXPECT_EQ(reader.Next(&u), 0);
    std::remove(path.c_str());

    rvcCBitstreamWriter nowhere((temp_path("no-such-dir") + "/x.264").c_str());
    EXPECT_EQ(nowhere.IsOpen(), 0);
    rvcBitstreamUnit unit;
    unit.data = sps.data();
    unit.length = static_cast<int32_t>(sps.size());
    EXPECT_EQ(nowhere.Write(unit), 0);
}

TEST(CodecIo, WriteRowsStepsByTheStrideAndLeavesThePaddingOut) {
    const std::string path = temp_path("rows.bin");
    // Three rows of 3 bytes in a plane of stride 5: the 2 padding bytes of
    // each row never reach the file.
    const std::vector<uint8_t> plane = {1, 2, 3, 0xEE, 0xEE, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 0xEE, 0xEE};
    {
        rvcCIO io(path.c_str(), 1);
        ASSERT_TRUE(io.IsOpen());
        EXPECT_EQ(rvcWriteRows(io, plane.data(), 5, 3, 3), 1);
        // The fourth argument is the row width and the fifth the number of rows; a width of 0
        // counts as success.
        EXPECT_EQ(rvcWriteRows(io, plane.data(), 5, 0, 3), 1);  // empty rows write nothing
    }
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    rvcCIO closed;
    EXPECT_EQ(rvcWriteRows(closed, plane.data(), 5, 3, 3), 0);
    std::remove(path.c_str());
}

// A stream that refuses the bytes (the kernel's /dev/full answers every write
// with ENOSPC) makes Write, and so every frame written through it, fail.
TEST(CodecIo, AWriteTheStreamRefusesIsAFailure) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    {
        // The stream is closed by the test after this block, so an rvcCIO built on an open stream
        // must not close it itself.
        rvcCIO io(full);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        // Four bytes would fit in the stdio buffer and look written. Getting 0 requires them to
        // reach the kernel within the call, where the error appears.
        EXPECT_EQ(io.Write(bytes, 4), 0);
        const uint8_t plane[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(rvcWriteRows(io, plane, 3, 3, 2), 0);
    }
    std::fclose(full);
    const std::string path = temp_path("write_ok");
    {
        rvcCIO io(path.c_str(), 1);
        const uint8_t bytes[3] = {7, 8, 9};
        EXPECT_EQ(io.Write(bytes, 3), 1);
    }
    EXPECT_EQ(file_bytes(path), (std::vector<uint8_t>{7, 8, 9}));
    std::remove(path.c_str());
}
