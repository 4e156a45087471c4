// Embedding a trained face table: the generator refuses a file of another
// size, the compiler refuses scales that are zero or not finite, and a good
// table compiles. The generator and the compiler run as a builder would run
// them, on tables this test writes.
#include "vpp/face/face_model.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using ns_vpp::rvcFaceModel;

// Each test gets its own directory. The steps hand files on to each other, so they must run in the
// order write_table, generate, compile.
class FaceModelEmbed : public ::testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/vantor-facemodel-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a test that leaves another file here must add
        // it to this list. Removing a file that was never made does no harm.
        for (const char* f : {"/table.bin", "/face_model_data.inc"}) std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }

    // Lays out 85256 parameter bytes, then 104 offsets and 104 scales as floats: 85256 + 416 + 416
    // = 86088 bytes. Tensor 7 can take a bad scale while the others stay valid.
    void write_table(size_t bytes, float scale_of_tensor_7) {
        std::vector<uint8_t> t(rvcFaceModel::kFileBytes, 0);
        for (size_t i = 0; i < 85256; ++i) t[i] = static_cast<uint8_t>(i * 7);
        for (int32_t k = 0; k < 104; ++k) {
            const float offset = 127.5f, scale = k == 7 ? scale_of_tensor_7 : 64.0f;
            std::memcpy(&t[85256 + 4 * k], &offset, 4);
            std::memcpy(&t[85256 + 416 + 4 * k], &scale, 4);
        }
        t.resize(bytes);
        std::ofstream(dir_ + "/table.bin", std::ios::binary).write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
    }

    int generate() {
        return test_support::run_program({VANTOR_CMAKE, "-DFACE_MODEL_IN=" + dir_ + "/table.bin",
                                          "-DFACE_MODEL_OUT=" + dir_ + "/face_model_data.inc", "-P",
                                          test_support::source_path("cmake/face_model.cmake")},
                                         {"", true, false})
            .status;
    }

    int compile() {
        // With -fsyntax-only the compile-time checks still run, which is enough to refuse a table,
        // and no object file is left behind.
        return test_support::run_program({VANTOR_CXX, "-std=c++20", "-fsyntax-only", "-DVANTOR_FACE_MODEL_EMBEDDED",
                                          "-I" + dir_, "-I" + test_support::source_path("."),
                                          test_support::source_path("vpp/face/face_model.cpp")},
                                         {"", true, false})
            .status;
    }

    std::string dir_;
};

TEST_F(FaceModelEmbed, GoodTableCompiles) {
    write_table(rvcFaceModel::kFileBytes, 32.0f);
    ASSERT_EQ(generate(), 0);
    std::ifstream inc(dir_ + "/face_model_data.inc");
    std::string text((std::istreambuf_iterator<char>(inc)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("kFaceModelBytes[85256] = {0x00,0x07,0x0e,"), std::string::npos);
    EXPECT_NE(text.find("kFaceModelScaleBits[104] = {0x42800000u,"), std::string::npos);  // 64.0f
    EXPECT_EQ(compile(), 0);
}

TEST_F(FaceModelEmbed, WrongSizeIsRefused) {
    // One byte short, one byte long, and the parameter bytes without any offsets or scales.
    for (size_t bytes : {size_t{86087}, size_t{86089}, size_t{85256}}) {
        write_table(rvcFaceModel::kFileBytes, 32.0f);
        std::vector<uint8_t> t(bytes, 1);
        std::ofstream(dir_ + "/table.bin", std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
        EXPECT_NE(generate(), 0) << bytes;
    }
}

TEST_F(FaceModelEmbed, ZeroOrNonFiniteScalesAreRefused) {
    for (float bad : {0.0f, -0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        write_table(rvcFaceModel::kFileBytes, bad);
        // The generator accepts these scales, so the refusal has to come from the compiler.
        // Dequantisation divides by the scale, and -0.0f needs its own case because its bits are
        // not all zero.
        ASSERT_EQ(generate(), 0);
        EXPECT_NE(compile(), 0) << bad;
    }
}

}  // namespace
