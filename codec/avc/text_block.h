// Text blocks: the planes of the screen-content intra macroblock (mb_type 26
// in I slices, 31 in P slices). Each plane (luma 16x16, Cb 8x8, Cr 8x8) is
// coded as sample colours: optional uniform lines (rows or columns of one
// colour or a linear ramp), and for the other lines a two-colour bitmap or
// palette indices predicted from the neighbouring samples. The decoder
// parses and writes the samples in one step; the writer serialises a plane
// record that the screen-content encoder filled.
//
// Both come in a CAVLC form (raw bits through the bit reader / writer) and
// a CABAC form (34 context states of their own and the arithmetic engine of
// the CABAC syntax reader / writer). One object belongs to one macroblock
// decoder or encoder on one slice thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/cabac_decoder.h"
#include "codec/avc/cabac_encoder.h"
#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"

namespace ns_avc {

inline constexpr int kTextContexts = 34;
// Initial states of the 34 text-block contexts (every slice start).
extern const uint8_t kTextContextStates[kTextContexts];

namespace text_error {
inline constexpr ns_util::rvcResult kNoContextsDecoder = static_cast<ns_util::rvcResult>(0xFBC3FFEEu);
inline constexpr ns_util::rvcResult kNoContextsWriter = static_cast<ns_util::rvcResult>(0xFD22FFEFu);
inline constexpr ns_util::rvcResult kMaskZero = static_cast<ns_util::rvcResult>(0xFF3EFF1Fu);
inline constexpr ns_util::rvcResult kDeltaCavlc = static_cast<ns_util::rvcResult>(0xFC0BFF20u);
inline constexpr ns_util::rvcResult kDeltaCabac = static_cast<ns_util::rvcResult>(0xFB36FF20u);
inline constexpr ns_util::rvcResult kSourceIndex = static_cast<ns_util::rvcResult>(0xFF00FF20u);
inline constexpr ns_util::rvcResult kTooManyCandidates = static_cast<ns_util::rvcResult>(0xFD68FF1Eu);
}  // namespace text_error

// Decoder-side plane record (three per macroblock; the decoder keeps two
// sets and alternates, so the previous set is the last text macroblock's).
struct rvcTextPlaneRecord {
    int32_t paletteSize = 0;  // 2 in two-colour mode; 0 when every line is uniform
    uint8_t palette[256] = {};
    uint8_t twoColours[2] = {};
    uint8_t lineColourCount = 0;
    uint8_t lineColours[16] = {};
    uint8_t lineMode = 0;   // 0 rows, 1 columns, 2 no uniform lines
    uint16_t lineMask = 0;  // bit i: line i is uniform
    uint8_t lineCount = 0;
    uint8_t firstLine = 0;
    uint8_t shareNeighbour = 0;
    uint8_t flatLines = 0;
    uint8_t oneColour = 0;
};

// Writer-side plane record, filled by the screen-content encoder.
struct rvcTextWritePlaneRecord {
    int32_t paletteSize = 0;   // 2 selects two-colour mode; rebuilt while writing otherwise
    uint8_t palettePos[256];   // colour -> palette position, 255 absent (rebuilt by the writer)
    uint8_t twoColours[2] = {};
    uint8_t lineColourCount = 0;
    uint8_t lineColourPos[256];  // colour -> index among the uniform-line colours, >= count absent
    int16_t lineValues[16] = {};     // per uniform line: a colour, or the delta from its prediction
    int16_t lineGradients[16] = {};  // per ramp line: the gradient
    uint8_t lineMode = 2;
    uint16_t lineMask = 0;
    uint8_t lineCount = 0;
    uint8_t firstLine = 0;
    uint8_t shareNeighbour = 0;
    uint8_t flatLines = 0;
    uint8_t oneColour = 0;
    rvcTextWritePlaneRecord();
};

class rvcCDecTextParseRecon {
public:
    virtual ~rvcCDecTextParseRecon() = default;
    virtual void InitTextContexts() {}
    // Decodes one plane (0 Y at the luma position, 1 Cb, 2 Cr) into dst and
    // returns its result; the samples of a failing plane stay as written.
    ns_util::rvcResult DecodePlane(rvcTextPlaneRecord* record, const rvcTextPlaneRecord* prevRecord, uint8_t* dst,
                                   int plane);
    // 0 when luma maxStep is 64 or more or both chroma values are 8 or less.
    int32_t StepStatistic() const;

    int64_t lumaStride = 0;
    uint8_t leftIsText = 0;
    uint8_t topIsText = 0;
    uint32_t maxStep[3] = {};

protected:
    virtual uint32_t Flag(int ctx) = 0;
    virtual uint32_t Bits(int n) = 0;  // a colour (8) or an index
    virtual int32_t Delta() = 0;       // sets the form's result for |delta| >= 256
    virtual uint32_t MaskBit(int ctx) = 0;
    virtual bool Cabac() const = 0;
    uint32_t ReadMask();
    uint8_t SourceColour(const uint8_t* source, int count, bool* ok);
    bool NewColour(const uint8_t* source, int count, uint8_t* out);
    void SetFail(ns_util::rvcResult r) {
        if (!result_) result_ = r;
    }
    uint8_t& At(int line, int k) {
        return cur_->lineMode == 1 ? dst_[k * stride_ + line] : dst_[line * stride_ + k];
    }
    void Step(int a, int b) {
        const uint32_t d = static_cast<uint32_t>(a > b ? a - b : b - a);
        if (d > maxStep[plane_]) maxStep[plane_] = d;
    }
    void UniformLines();
    void TwoColourLines(const uint8_t* source, int count);
    void PaletteLines(const uint8_t* source, int count);
    void LineFromReference(int line, int ref, const uint8_t* source, int count);
    bool OnePredictor(uint8_t p, int ctx, const uint8_t* source, int count, uint8_t* out);
    bool TwoPredictor(uint8_t left, uint8_t above, const uint8_t* source, int count, uint8_t* out);

    int n_ = 16, log2_ = 4, plane_ = 0;
    int64_t stride_ = 0;
    rvcTextPlaneRecord* cur_ = nullptr;
    const rvcTextPlaneRecord* prev_ = nullptr;
    uint8_t* dst_ = nullptr;
    ns_util::rvcResult result_ = 0;
    uint8_t palettePos_[256] = {};
    uint32_t savedMask_ = 0;
    int32_t run_ = 0;
};

class rvcCDecTextParseReconCavlc : public rvcCDecTextParseRecon {
public:
    explicit rvcCDecTextParseReconCavlc(rvcCBsReader* reader) : reader_(reader) {}
    void SetReader(rvcCBsReader* reader) { reader_ = reader; }

protected:
    uint32_t Flag(int) override { return reader_->ReadBit(); }
    uint32_t Bits(int n) override { return n > 0 ? reader_->ReadBits(n) : 0; }
    int32_t Delta() override;
    uint32_t MaskBit(int) override { return 0; }
    bool Cabac() const override { return false; }

private:
    rvcCBsReader* reader_;
};

class rvcCDecTextParseReconCabac : public rvcCDecTextParseRecon {
public:
    rvcCDecTextParseReconCabac(uint32_t allocTag, rvcCCabacDecEngine* engine, ns_util::rvcResult* result);
    void InitTextContexts() override;
    const uint8_t* Contexts() const { return ctx_.get(); }

protected:
    uint32_t Flag(int ctx) override { return engine_->DecodeDecision(&ctx_.get()[ctx]); }
    uint32_t Bits(int n) override { return engine_->DecodeBypassFixed(n); }
    int32_t Delta() override;
    uint32_t MaskBit(int ctx) override { return Flag(ctx); }
    bool Cabac() const override { return true; }

private:
    rvcCCabacDecEngine* engine_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> ctx_;
};

class rvcCEncTextWriter {
public:
    virtual ~rvcCEncTextWriter() = default;
    virtual void InitTextContexts() {}
    // Writes one plane; src is the plane's top-left sample of the macroblock
    // (the samples left of and above it are the neighbours).
    void WriteTextPlane(rvcTextWritePlaneRecord* record, const rvcTextWritePlaneRecord* prevRecord,
                        const uint8_t* src, int plane);

    // The colours a plane's new colours are coded against (count S and the
    // colour -> index map M): with a text-block left neighbour its palette
    // (or, without one, its uniform-line colours), else this plane's own
    // uniform-line colours; none (0 and null) when there are neither.
    static int GetColourSource(const rvcTextWritePlaneRecord& record, const rvcTextWritePlaneRecord& prevRecord,
                               bool leftIsText, const uint8_t** map);

    int64_t lumaStride = 0;
    uint8_t leftIsText = 0;
    uint8_t topIsText = 0;

protected:
    virtual void Flag(uint32_t v, int ctx) = 0;
    virtual void Bits(int n, uint32_t v) = 0;
    virtual void Delta(int32_t v) = 0;
    virtual bool Cabac() const = 0;
    uint8_t At(int line, int k) const {
        return rec_->lineMode == 1 ? src_[k * stride_ + line] : src_[line * stride_ + k];
    }
    void SourceColour(uint8_t v, int count, const uint8_t* map);
    void NewColour(uint8_t v, int count, const uint8_t* map);
    void OnePredictor(uint8_t v, uint8_t p, int ctx, int count, const uint8_t* map);
    void TwoPredictor(uint8_t v, uint8_t left, uint8_t above, int count, const uint8_t* map);
    void LineFromReference(int line, int ref, int count, const uint8_t* map);

    int n_ = 16;
    int64_t stride_ = 0;
    rvcTextWritePlaneRecord* rec_ = nullptr;
    const rvcTextWritePlaneRecord* prev_ = nullptr;
    const uint8_t* src_ = nullptr;
    uint32_t savedMask_ = 0;
    int32_t run_ = 0;
};

class rvcCEncTextWriterCavlc : public rvcCEncTextWriter {
public:
    explicit rvcCEncTextWriterCavlc(rvcCBsWriter* writer) : writer_(writer) {}
    void SetWriter(rvcCBsWriter* writer) { writer_ = writer; }

protected:
    void Flag(uint32_t v, int) override { writer_->PutBits(1, v & 1u); }
    void Bits(int n, uint32_t v) override {
        if (n > 0) writer_->PutBits(n, v);
    }
    void Delta(int32_t v) override { writer_->WriteSe(v); }
    bool Cabac() const override { return false; }

private:
    rvcCBsWriter* writer_;
};

class rvcCEncTextWriterCabac : public rvcCEncTextWriter {
public:
    rvcCEncTextWriterCabac(int32_t ownerId, rvcCCabacEncEngine* engine, ns_util::rvcResult* result);
    void InitTextContexts() override;
    const uint8_t* Contexts() const { return ctx_.get(); }
    // The context bytes (kTextContexts; a macroblock taken out again puts them back).
    uint8_t* MutableContexts() { return ctx_.get(); }
    // The bins of a plane written elsewhere (a wavefront row's log), in order.
    void ReplayFlag(uint32_t v, int ctx) { Flag(v, ctx); }
    void ReplayBits(int n, uint32_t v) { Bits(n, v); }
    void ReplayDelta(int32_t v) { Delta(v); }

protected:
    void Flag(uint32_t v, int ctx) override { engine_->EncodeDecision(v & 1u, &ctx_.get()[ctx]); }
    void Bits(int n, uint32_t v) override { engine_->EncodeBypassField(n, v); }
    void Delta(int32_t v) override { engine_->EncodeSignedExpGolombBypass(v); }
    bool Cabac() const override { return true; }

private:
    rvcCCabacEncEngine* engine_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> ctx_;
};

// Factories of the four forms (null and a result code when they fail; the
// result is 0 otherwise). A form that cannot be allocated, or a CABAC form
// whose context block cannot be, gives the form's no-contexts code.
std::unique_ptr<rvcCEncTextWriterCavlc> CreateTextWriterCavlc(ns_util::rvcResult* result, rvcCBsWriter* writer);
std::unique_ptr<rvcCEncTextWriterCabac> CreateTextWriterCabac(int32_t ownerId, ns_util::rvcResult* result,
                                                              rvcCCabacEncEngine* engine);
std::unique_ptr<rvcCDecTextParseReconCavlc> CreateTextDecoderCavlc(ns_util::rvcResult* result,
                                                                   rvcCBsReader* reader);
std::unique_ptr<rvcCDecTextParseReconCabac> CreateTextDecoderCabac(uint32_t allocTag, ns_util::rvcResult* result,
                                                                   rvcCCabacDecEngine* engine);

// ceil(log2(count + 1)): the width of an index among count candidates plus
// the new-colour code; TextIndexBits(count - 1) is ceil(log2 count).
int TextIndexBits(int count);

}  // namespace ns_avc
