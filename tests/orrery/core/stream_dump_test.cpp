/*
 * Checks that encoded video written to a dump file decodes like its source and that write failures
 * reach the caller. The dump path is built from four numbers under the log folder, which the
 * fixture creates below XDG_DATA_HOME. Frames are described by nested structs that point at the
 * bytes: a frame has units, and a unit is either a ready block or a list of pieces. The wildcard
 * lookup of existing paths is tested as well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/stream_dump.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;
namespace fs = std::filesystem;

class StreamDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        home_ = dir_.path();
        fs::create_directories(home_ / "KTXMeetings" / "logs");
        setenv("XDG_DATA_HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_DATA_HOME");
    }
    static std::vector<uint8_t> Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Decodes the file and returns a hash per frame. Comparing these texts compares pictures, so
    // two streams may differ in start code length and still match.
    static std::string Framemd5(const fs::path& p) {
        const auto r = test_support::run_program(
            {"ffmpeg", "-v", "error", "-i", p.string(), "-f", "framemd5", "-"}, {});
        EXPECT_EQ(r.status, 0) << p;
        return r.out;
    }
    test_support::temp_dir dir_;
    fs::path home_;
};

// NAL units of an x264 stream, dumped as units of pieces (and one unit as a
// ready block), decode exactly like the source.
TEST_F(StreamDumpTest, DumpedNalUnitsDecodeLikeTheSource) {
    const fs::path src = home_ / "source.264";
    const auto made = test_support::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                 "testsrc2=size=320x240:rate=10", "-frames:v", "12", "-c:v",
                                                 "libx264", "-g", "5", "-f", "h264", src.string()},
                                                {});
    ASSERT_EQ(made.status, 0);
    const std::vector<uint8_t> stream = Read(src);
    ASSERT_GT(stream.size(), 100u);
    // Split at the start codes.
    std::vector<std::pair<size_t, size_t>> nals;
    size_t start = std::string::npos;
    // Written as i + 3 <= size because size() - 3 would wrap for a very short stream.
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                // A four-byte start code begins with an extra zero that would otherwise count as
                // the end of the previous unit. A NAL unit can't end in a zero byte, so trimming
                // loses nothing.
                size_t end = i;
                while (end > start && stream[end - 1] == 0) --end;
                nals.push_back({start, end - start});
            }
            start = i + 3;
            // With the loop's own step this lands on the first byte after the start code.
            i += 2;
        }
    }
    nals.push_back({start, stream.size() - start});
    ASSERT_GT(nals.size(), 12u);

    std::vector<DumpPiece> pieces;
    // The pieces point into stream, which must stay unchanged until the dump is done.
    for (const auto& [at, length] : nals) pieces.push_back({stream.data() + at, static_cast<uint32_t>(length)});
    // The first NAL goes as a ready block with its start code.
    std::vector<uint8_t> block = {0, 0, 0, 1};
    block.insert(block.end(), pieces[0].data, pieces[0].data + pieces[0].length);
    // The block already carries its start code, while the dump puts one before each piece. The
    // second unit skips piece 0, which went into the block.
    const DumpUnit units[] = {
        {1, block.data(), static_cast<uint32_t>(block.size()), 0, nullptr},
        {kDumpUnitNals, nullptr, 0, static_cast<uint32_t>(pieces.size() - 1), pieces.data() + 1},
    };
    const DumpFrame frame{2, units};
    EXPECT_EQ(DumpEncodedFrame(0xAB12, 320, 240, 3, frame), 0);
    std::string path;
    ASSERT_TRUE(DumpFilePath(0xAB12, 320, 240, 3, &path));
    EXPECT_EQ(fs::path(path).filename(), "video_ab12_320x240_3.264");
    EXPECT_EQ(Framemd5(path), Framemd5(src));
}

TEST_F(StreamDumpTest, AppendingKeepsEarlierContent) {
    const uint8_t head[] = {'h', 'e', 'a', 'd'};
    const uint8_t nal[] = {0x09, 0xF0};
    const DumpPiece piece{nal, 2};
    const DumpUnit unit{kDumpUnitNals, nullptr, 0, 1, &piece};
    const DumpFrame frame{1, &unit};
    // The same four numbers name the same file, so both functions append to it.
    EXPECT_EQ(DumpBytes(1, 2, 3, 4, head, 4), 0);
    EXPECT_EQ(DumpEncodedFrame(1, 2, 3, 4, frame), 0);
    EXPECT_EQ(DumpEncodedFrame(1, 2, 3, 4, frame), 0);
    // Null data is accepted with 0 and adds nothing, whatever the length says.
    EXPECT_EQ(DumpBytes(1, 2, 3, 4, nullptr, 10), 0);
    std::string path;
    ASSERT_TRUE(DumpFilePath(1, 2, 3, 4, &path));
    const std::vector<uint8_t> expected = {'h', 'e', 'a', 'd', 0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x09, 0xF0};
    EXPECT_EQ(Read(path), expected);
}

// A dump that could not be written says so (EOF), never 0: the log folder is
// missing, or the file is a full device and the write or the close fails.
TEST_F(StreamDumpTest, FailedDumpsAreReported) {
    const uint8_t nal[] = {0x09, 0xF0};
    const DumpPiece piece{nal, 2};
    const DumpUnit unit{kDumpUnitNals, nullptr, 0, 1, &piece};
    const DumpFrame frame{1, &unit};
    const std::vector<uint8_t> large(1 << 20, 0x55);  // beyond any stdio buffer: fwrite itself fails
    const DumpUnit large_unit{1, large.data(), static_cast<uint32_t>(large.size()), 0, nullptr};
    const DumpFrame large_frame{1, &large_unit};

    std::string path;
    ASSERT_TRUE(DumpFilePath(7, 2, 3, 4, &path));
    // /dev/full opens normally but fails writes for lack of space. The small unit fits the stdio
    // buffer, so its error appears only at the close; the large one already fails in fwrite.
    ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0);
    EXPECT_EQ(DumpEncodedFrame(7, 2, 3, 4, frame), EOF);
    EXPECT_EQ(DumpEncodedFrame(7, 2, 3, 4, large_frame), EOF);
    EXPECT_EQ(DumpBytes(7, 2, 3, 4, nal, 2), EOF);
    EXPECT_EQ(DumpBytes(7, 2, 3, 4, large.data(), static_cast<uint32_t>(large.size())), EOF);

    fs::remove_all(home_ / "KTXMeetings" / "logs");
    EXPECT_EQ(DumpEncodedFrame(1, 2, 3, 4, frame), EOF);
    EXPECT_EQ(DumpBytes(1, 2, 3, 4, nal, 2), EOF);
    // Building the path works without the folder; only the dump needs it.
    ASSERT_TRUE(DumpFilePath(1, 2, 3, 4, &path));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StreamDumpTest, PathExistsWithWildcards) {
    const fs::path logs = home_ / "KTXMeetings" / "logs";
    std::ofstream(logs / "video_1_2x3_4.264") << "x";
    struct Case {
        std::string path;
        bool expected;
    };
    // A wildcard may stand for a folder in the middle of the path, a folder counts as existing,
    // and an empty path doesn't.
    const Case cases[] = {
        {(logs / "video_1_2x3_4.264").string(), true}, {(logs / "video_*.264").string(), true},
        {(logs / "video_?_2x3_4.264").string(), true}, {(logs / "audio_*").string(), false},
        {logs.string(), true},                         {(logs / "missing").string(), false},
        {"", false},                                   {(home_ / "*" / "logs").string(), true},
    };
    for (const Case& c : cases) EXPECT_EQ(PathExists(c.path), c.expected) << c.path;
}

}  // namespace
