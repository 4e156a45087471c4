// Helpers of the pre-processing tests: a pre-processing over the real
// video-processing library, a video-processing interface of the test's own
// (to run an algorithm alone as the oracle of a stage), and packed I420
// descriptors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "vpp/vpp_interface.h"

namespace preprocess_test {

inline std::unique_ptr<ns_codec::rvcCEncPreprocess> Make() {
    ns_util::rvcResult r = 0;
    std::unique_ptr<ns_codec::rvcCEncPreprocess> pre(ns_codec::rvcCEncPreprocess::Create(nullptr, &r));
    EXPECT_TRUE(pre);
    return pre;
}

// An initialised video-processing interface (null after a failed expectation).
inline std::unique_ptr<ns_vpp::rvcIVpp> OwnVpp() {
    ns_vpp::rvcIVpp* raw = nullptr;
    EXPECT_EQ(ns_vpp::rvcCreateVppInterface(&raw), 0);
    std::unique_ptr<ns_vpp::rvcIVpp> vpp(raw);
    ns_vpp::rvcVppInitParam params;
    if (vpp && vpp->Init(&params, nullptr) != 0) {
        ADD_FAILURE() << "video-processing interface not initialised";
        vpp.reset();
    }
    return vpp;
}

// A packed I420 descriptor over bytes of w x h (resized to fit).
inline ns_util::rvcVppPicDesc Packed(std::vector<uint8_t>* bytes, int32_t w, int32_t h) {
    bytes->resize(size_t(w) * h * 3 / 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, bytes->data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcVppPicDesc d = in.desc;
    d.ext = nullptr;
    return d;
}

}  // namespace preprocess_test
