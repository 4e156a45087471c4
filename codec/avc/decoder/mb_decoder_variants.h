// The macroblock decoders that rvcCMbDecoder::Create builds besides the plain
// one, by the mode byte:
// - rvcCScMbDecoder (low nibble 1): screen-content streams; text macroblocks
//   decoded plane by plane from the previous text macroblock's state (two
//   state sets that alternate), block copies within the picture, and the
//   per-macroblock map of exact copies with its QP rule.
// - rvcCParseMbDecoder (high nibble 2): reads every syntax element and fills
//   the per-macroblock arrays without touching a sample; it makes no
//   interpolator, reconstruction or weighted prediction, and reports its
//   failures with codes of its own (kParseMbFailSites).
// - rvcCParseScMbDecoder (0x21): the same for screen-content streams
//   (kParseScMbFailSites), except text macroblocks, which it decodes in full
//   into a ring of two macroblock rows (the later text macroblocks predict
//   from those samples); the picture itself is never written.
//
// Threads: as rvcCMbDecoder (one object, one slice job).
#pragma once

#include "codec/avc/decoder/mb_decoder.h"
#include "codec/util/aligned_memory.h"

#include <memory>
#include <vector>

namespace ns_avc {

class rvcCScMbDecoder : public rvcCMbDecoder {
public:
    ~rvcCScMbDecoder() override;
    void SetTarget(const rvcPlaneSet& planes, int64_t lumaStride) override;
    void StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp) override;
    // As the base, and the text decoder of the same entropy coding becomes
    // the active one.
    void SelectEntropyCoder(bool cabac, uint8_t scLevel) override;
    // As the base, and the CABAC text contexts start over (the text states
    // carry on from the decoder's last text macroblock).
    void InitCabac(int32_t initType, int32_t sliceQp) override;
    // Which of the two text-state sets the next text macroblock writes
    // (the other one holds the latest decoded text state).
    uint8_t textIndex() const { return textIndex_; }

protected:
    friend class rvcCMbDecoder;
    rvcCScMbDecoder(uint32_t instanceId, uint32_t cpuFlags, bool parseOnly);
    // ReleaseModules, the base modules, then the CAVLC and CABAC text
    // decoders.
    ns_util::rvcResult Init() override;
    // The base modules and the two text decoders (DestroyScModules: the
    // parse-only decoders' name for it).
    void ReleaseModules();
    void DestroyScModules() { ReleaseModules(); }
    ns_util::rvcResult DecodeTextMb() override;
    ns_util::rvcResult DecodeBlockCopyMb() override;
    // A block copy with its coded vector (sub-macroblock types and
    // references 0, the vector spread over the macroblock).
    void DecodeBlockCopyMotion(rvcMv pred);
    // The block vector: one mvd in whole samples, scaled to quarter samples,
    // plus the predictor (each component kept to 16 bits); *mvd receives the
    // scaled difference.
    rvcMv ParseBlockCopyVector(rvcMv pred, rvcMv* mvd);
    void EndScMb() override;
    void StoreTextFields(uint8_t out[14]) const override;
    // The text decoders' sample stride (the picture's, or the ring's).
    void SetTextStride(int64_t stride);

    std::unique_ptr<rvcCDecTextParseReconCavlc> cavlcText_;
    std::unique_ptr<rvcCDecTextParseReconCabac> cabacText_;
    rvcCDecTextParseRecon* activeText_ = nullptr;  // the slice's entropy coding's
    rvcTextPlaneRecord textState_[2][3];
    uint8_t textIndex_ = 0;
};

class rvcCParseMbDecoder : public rvcCMbDecoder {
protected:
    friend class rvcCMbDecoder;
    rvcCParseMbDecoder(uint32_t instanceId, uint32_t cpuFlags) : rvcCMbDecoder(instanceId, cpuFlags, 0, true) {}
};

class rvcCParseScMbDecoder : public rvcCScMbDecoder {
public:
    ~rvcCParseScMbDecoder() override { FreeRowBuffers(); }
    // FreeRowBuffers, the base sizes, then the ring for the width.
    ns_util::rvcResult SetPictureSize(const rvcMbInfoArrays* arrays, int32_t widthMbs, int32_t heightMbs) override;
    // Frees the ring and the base row buffers.
    void FreeRowBuffers();
    void StartSlice(const rvcCSliceNalHeader* header, rvcCBsReader* reader, int32_t sliceQp) override;
    // The macroblock row held in ring row 0.
    uint32_t ringBaseRow() const { return ringBaseRow_; }

protected:
    friend class rvcCMbDecoder;
    rvcCParseScMbDecoder(uint32_t instanceId, uint32_t cpuFlags) : rvcCScMbDecoder(instanceId, cpuFlags, true) {}
    void SeekRing() override;
    bool TextSamplesAvailable() const override { return ringLuma_ != nullptr; }

    // Two macroblock rows of luma (stride 16 x widthMbs) and of each chroma
    // plane (stride 8 x widthMbs), 32-byte aligned and tagged.
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> ringLuma_, ringCb_, ringCr_;
    uint32_t ringBaseRow_ = 0;
};

}  // namespace ns_avc
