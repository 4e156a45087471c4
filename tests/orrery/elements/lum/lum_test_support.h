// Shared pieces of the media-AI tests: the fake module's control, the
// runtime brought up around each test, and byte images packed by Python's
// struct (the independent oracle of the module's blocks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "tests/orrery/elements/lum/fake_lum_control.h"

namespace lum_test {

using Bytes = std::vector<uint8_t>;

// The fake beside the program (the instance the binding loads).
FakeLumControl& Fake();

// struct.pack(format, *values) in Python.
Bytes Pack(const std::string& format, const std::vector<long long>& values);

long long Address(const void* p);

// The bytes a frame of `format` and size needs (24-bit rows padded to 4).
size_t FrameBytes(int32_t format, int32_t w, int32_t h);
Bytes Noise(size_t n, uint32_t seed);
// A locked frame; `rect` null: none; `faces`: the face-information buffer.
Orrery::com_ptr<Orrery::IContainer> MakeFrame(int32_t format, int32_t w, int32_t h, const Bytes& bytes,
                                              const Orrery::OrreryRect* rect = nullptr, int32_t rotation = 0,
                                              const Bytes* faces = nullptr, int32_t stamp = 1);
Bytes BytesOf(Orrery::IContainer* frame);

// The runtime initialised for a test, the fake's record cleared; Teardown
// checks that nothing the module made is left.
class LumRuntime : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace lum_test
