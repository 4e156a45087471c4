// The decoder core of screen-content streams (codec ids with low nibble 1):
// the plain core with the screen-content reference list and macroblock
// decoders, where every I picture may start a sequence (no IDR needed, and
// the IDR wait does not apply) and each finished picture reports whether
// its content changed: enough macroblocks carried the screen-content flag.
// Screen-content pictures never decode in wavefront rows.
//
// Threads: as the plain core.
#pragma once

#include "codec/avc/decoder/decoder_core.h"

namespace ns_avc {

// 1 when a picture of sizeMbs macroblocks with scCount screen-content
// macroblocks counts as changed content: at least 100 of them, or at least
// 5 % of the picture.
uint32_t rvcContentChange(uint32_t scCount, uint32_t sizeMbs);

class rvcCScDecoderCore : public rvcCDecoderCore {
public:
    rvcCScDecoderCore(int32_t codecId, uint32_t cpuFlags) : rvcCDecoderCore(codecId, cpuFlags) {}

    // As the plain core; 0x810002 also writes contentChange into the record's
    // second word, 0x810006 leaves the record's region pointer null.
    ns_util::rvcResult Control(int32_t id, void* in, void* out) override;

    int32_t contentChange() const { return contentChange_; }
    uint32_t pictureScCount() const { return scCount_; }

protected:
    ns_util::rvcResult ProcessNal(rvcNalDesc* desc) override;
    bool ActivatesSequence() const override;
    ns_util::rvcResult ActivateSps(bool sizeChanged) override;
    ns_util::rvcResult InitPicture() override;
    void UpdatePictureStats() override;
    ns_util::rvcResult FinishPicture(ns_util::rvcVppPicDesc* frameOut) override;
    // Block copies exist from level 2 up.
    bool BlockCopiesPossible() const override { return scLevel_ > 1; }

private:
    uint8_t scLevel_ = 2;  // the active sequence's level (as the macroblock decoders have it)
    int32_t contentChange_ = 0;
    uint32_t scCount_ = 0;
};

}  // namespace ns_avc
