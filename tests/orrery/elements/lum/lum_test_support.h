// Shared pieces of the media-AI tests: the fake module's control, the
// runtime brought up around each test, and byte images packed by Python's
// struct (the independent oracle of the module's blocks).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/orrery/elements/lum/fake_lum_control.h"

namespace lum_test {

using Bytes = std::vector<uint8_t>;

// The fake beside the program (the instance the binding loads).
FakeLumControl& Fake();

// struct.pack(format, *values) in Python.
Bytes Pack(const std::string& format, const std::vector<long long>& values);

long long Address(const void* p);

// The runtime initialised for a test, the fake's record cleared; Teardown
// checks that nothing the module made is left.
class LumRuntime : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace lum_test
