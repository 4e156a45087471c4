// Test helper for the DXVA translator: the core's info viewer that passes
// every event on to the codec and notes, instead of passing on, that a
// picture is complete.
#pragma once

#include "codec/avc/hwdec/hw_dec_codec_avc.h"

namespace hw_test {

class CompletionViewer : public ns_base::rvcIInfoViewer {
public:
    explicit CompletionViewer(ns_codec::rvcCWinHwDecSpecificCodecAVC* codec) : codec_(codec) {}
    ns_util::rvcResult ViewInfo(int32_t event, void* data, int32_t index) override {
        if (event == ns_base::viewinfo::picture_complete) {
            complete = true;
            return 0;
        }
        return codec_->ViewInfo(event, data, index);
    }
    bool complete = false;

private:
    ns_codec::rvcCWinHwDecSpecificCodecAVC* codec_;
};

}  // namespace hw_test
