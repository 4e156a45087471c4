// The encoder's debugging assistant in a temporary folder: nothing without
// "rvccodec.cfg" (nor with a link in its place), the profile filter, the
// parameter entries' text, ".264" files that begin only at an SPS, and the
// source dump that ffmpeg reads back with the input's framemd5.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "codec/avc/enc_wrapper/enc_dump.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/support/child_process.h"

namespace {

class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/enc_dump_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~Folder() { test_support::run_program({"rm", "-rf", path_}); }
    const std::string& path() const { return path_; }
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ + "/" + name) << text;
    }
    // Every file below the folder (relative names), sorted.
    std::vector<std::string> Files(const std::string& sub = "") const {
        std::vector<std::string> out;
        const std::string dir = sub.empty() ? path_ : path_ + "/" + sub;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(EncoderDump, NothingWithoutTheConfigurationFileOrThroughALink) {
    Folder dir;
    ns_codec::rvcCEncAssit a(0, dir.path());
    int32_t req[2] = {1, 7};
    a.DumpConfig(4, req);
    EXPECT_EQ(a.ReadConfig(), 0);
    EXPECT_TRUE(dir.Files().empty());
    // A link in the file's place is not followed.
    dir.Write("real.cfg", "[section_encode]\nenable_dump_cfg=1\n");
    ASSERT_EQ(symlink((dir.path() + "/real.cfg").c_str(), (dir.path() + "/rvccodec.cfg").c_str()), 0);
    a.DumpConfig(4, req);
    EXPECT_EQ(a.ReadConfig(), 0);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"real.cfg", "rvccodec.cfg"}));
}

TEST(EncoderDump, ProfileFilterAndTheRequestEntryText) {
    Folder dir;
    dir.Write("rvccodec.cfg", "[section_common]\nprofile_filter=3\n[section_encode]\nenable_dump_cfg=1\n");
    int32_t req[2] = {1, 7};
    ns_codec::rvcCEncAssit other(0, dir.path());
    other.DumpConfig(4, req);
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"rvccodec.cfg"}));
    ns_codec::rvcCEncAssit a(3, dir.path());
    a.DumpConfig(4, req);
    const std::vector<std::string> top = dir.Files();
    ASSERT_EQ(top.size(), 2u);
    const std::vector<std::string> files = dir.Files(a.folder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(".ucfg"), std::string::npos);
    const std::string text = Read(dir.path() + "/" + a.folder() + "/" + files[0]);
    EXPECT_EQ(text.rfind("\n# ========================================== #\n[input] config num: 0, frame num: 0\ntime: ", 0), 0u)
        << text;
    EXPECT_NE(text.find("\ntype: 4\n# ========================================== #\n"), std::string::npos) << text;
    const std::string block = "\n nDependencyId:1\n nRequestNumber:7\n";
    EXPECT_EQ(text.substr(text.size() - block.size()), block) << text;
}

// Every check reads the file again: a changed file counts at once, a removed
// one switches every dump off (the filter too becomes 0).
TEST(EncoderDump, EveryCheckReadsTheConfigurationFileAgain) {
    Folder dir;
    ns_codec::rvcCEncAssit a(2, dir.path());
    EXPECT_EQ(a.always_reload(), 1);
    EXPECT_EQ(a.loaded(), 0);
    dir.Write("rvccodec.cfg", "[section_encode]\nenable_dump_cfg=1\n");
    EXPECT_EQ(a.ReadConfig(), 1);
    EXPECT_EQ(a.loaded(), 1);
    EXPECT_EQ(a.profile_filter(), -1);  // the key's default
    dir.Write("rvccodec.cfg", "[section_common]\nprofile_filter=2\n");
    EXPECT_EQ(a.ReadConfig(), 1);
    EXPECT_EQ(a.profile_filter(), 2);
    ASSERT_EQ(unlink((dir.path() + "/rvccodec.cfg").c_str()), 0);
    EXPECT_EQ(a.ReadConfig(), 0);
    EXPECT_EQ(a.loaded(), 0);
    EXPECT_EQ(a.profile_filter(), 0);
}

// A one-layer point-to-point encoder of w x h in fixed timing.
void OpenEncoder(ns_codec::rvcCEncoderWrapper* enc, ns_codec::rvcEncSettingsStore* s, int32_t w, int32_t h) {
    ASSERT_EQ(enc->Init(nullptr, 1, nullptr), 0);
    enc_front_test::PointToPoint(s, w, h);
    ASSERT_EQ(enc->SetParam(1, &s->get()), 0);
    int32_t fixed = 1;
    ASSERT_EQ(enc->Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
}

TEST(EncoderDump, BitstreamFilesStartAtAnSpsAndSourcesReadBackUnchanged) {
    Folder dir;
    dir.Write("rvccodec.cfg", "[section_encode]\nenable_dump_bs=1\nenable_dump_source=1\n");
    ns_codec::rvcCEncAssit a(0, dir.path());
    const int32_t w = 64, h = 64;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 3, "yuv420p");
    ns_codec::rvcCEncoderWrapper enc(0);
    ns_codec::rvcEncSettingsStore s;
    ASSERT_NO_FATAL_FAILURE(OpenEncoder(&enc, &s, w, h));
    // A P picture before any SPS opens no file.
    uint8_t p_unit[12] = {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 0, 0, 0};
    ns_util::rvcEncAccessUnit lone;
    lone.data = p_unit;
    lone.filled = sizeof p_unit;
    ns_util::rvcEncodeOutput only_p{&lone, 1, 1};
    EXPECT_EQ(a.DumpBitstream(only_p, *enc.config()), 0);
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> frame(frames.begin() + i * w * h * 3 / 2, frames.begin() + (i + 1) * w * h * 3 / 2);
        enc_front_test::Input in;
        enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc.Encode(&in.desc, &out), 0);
        stream.insert(stream.end(), out.units[0].data, out.units[0].data + out.units[0].filled);
        EXPECT_EQ(a.DumpPicture(in.desc, out, *enc.config()), 1);
    }
    std::vector<std::string> files = dir.Files(a.folder());
    ASSERT_EQ(files.size(), 2u) << files.size();
    const std::string bs = files[0].rfind("bs0_64x64_h", 0) == 0 ? files[0] : files[1];
    const std::string src = files[0] == bs ? files[1] : files[0];
    EXPECT_EQ(src, "src64x64_f1280.yuv");
    const std::string dumped = Read(dir.path() + "/" + a.folder() + "/" + bs);
    EXPECT_EQ(dumped, std::string(stream.begin(), stream.end()));
    const std::string raw = Read(dir.path() + "/" + a.folder() + "/" + src);
    EXPECT_EQ(enc_front_test::FrameMd5OfRaw(std::vector<uint8_t>(raw.begin(), raw.end()), w, h),
              enc_front_test::FrameMd5OfRaw(frames, w, h));
}

// The ".264" file is named after the layer's coded size in the
// configuration (72 x 40 codes as 80 x 48); a further record of a layer
// that never began a file (no SPS, even without bytes) ends the dump with 0
// after the first record was written.
TEST(EncoderDump, BitstreamFilesTakeTheLayerSizeFromTheConfiguration) {
    Folder dir;
    dir.Write("rvccodec.cfg", "[section_encode]\nenable_dump_bs=1\n");
    ns_codec::rvcCEncAssit a(0, dir.path());
    const int32_t w = 72, h = 40;
    const std::vector<uint8_t> frames = enc_front_test::TestFrames(w, h, 1, "yuv420p");
    ns_codec::rvcCEncoderWrapper enc(0);
    ns_codec::rvcEncSettingsStore s;
    ASSERT_NO_FATAL_FAILURE(OpenEncoder(&enc, &s, w, h));
    std::vector<uint8_t> frame = frames;
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    ASSERT_EQ(enc.Encode(&in.desc, &out), 0);
    ASSERT_EQ(out.produced, 1);
    ASSERT_EQ(a.DumpPicture(in.desc, out, *enc.config()), -1);  // no source dump: the profile filter
    std::vector<std::string> files = dir.Files(a.folder());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("bs0_80x48_h", 0), 0u) << files[0];
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".264");
    const std::string first = Read(dir.path() + "/" + a.folder() + "/" + files[0]);
    EXPECT_EQ(first, std::string(out.units[0].data, out.units[0].data + out.units[0].filled));
    // A P picture of layer 0 joins its file; layer 1 has none, and its empty
    // record stops the dump there.
    uint8_t p_unit[8] = {0, 0, 0, 1, 0x41, 0x9a, 0x11, 0x22};
    ns_util::rvcEncAccessUnit two[2];
    two[0].data = p_unit;
    two[0].filled = sizeof p_unit;
    ns_util::rvcEncodeOutput both{two, 2, 1};
    EXPECT_EQ(a.DumpBitstream(both, *enc.config()), 0);
    EXPECT_EQ(Read(dir.path() + "/" + a.folder() + "/" + files[0]),
              first + std::string(reinterpret_cast<const char*>(p_unit), sizeof p_unit));
    EXPECT_EQ(dir.Files(a.folder()).size(), 1u);
}

}  // namespace
