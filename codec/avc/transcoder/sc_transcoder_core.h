// The screen-content transcoder core (codec id 49: work mode 3, screen
// content): a screen-content decoder core that decodes exactly as that core
// does and, on request, re-encodes the last decoded picture as one Annex B
// access unit of a stream of its own (High profile, frames, 4:2:0, 8 bits,
// SPS and PPS before every IDR picture). The decoded picture (the
// sub-picture) sits at a chosen macroblock position in a larger output,
// the rest is black, and caller overlays are blended over it.
//
// The output is coded by the encoder core (codec/enc_core), CABAC, through
// the transcoder's own macroblock encoders and mode decisions, which follow
// the decoded macroblocks where they can (trc_slice_flow.h). A
// transcoded picture's slices follow the decoded slices, and a decoded P
// picture's explicit weights of reference 0 go into its output (the PPS
// always has weighted_pred_flag); an update picture is cut in two at the
// opaque overlays it redraws, an update over the last output's map and a key
// picture from the last output into four row slices (trc_jobs.h), a blank
// picture is one slice. An update picture that keeps every macroblock is a repeat of
// the last output: its slices are one run of skipped macroblocks each,
// written without the macroblock path (the same bytes).
//
// The output has references of its own, as a decoder of the output sees
// them, in an output reference list (rvcCTrcScReflist, numbers only: the
// samples are the encoder's). Each output picture carries the id of the
// decoded picture it shows (an update picture that of the picture it
// repeats). A P output predicts from the output picture that shows what the
// decoded list 0 starts with (else from the last output), and its marking is
// the decoded marking translated to output pictures (a non-reference
// decoded picture and an update picture become the scratch long-term
// picture); the encoder writes both into every slice header and applies
// them. The translation runs when the decoded picture is finished, before
// the decoder marks it (it looks up the pictures that marking moves); a
// picture it cannot translate falls back to the sliding window, and one the
// output DPB cannot take to an IDR picture.
//
// Control ids answered here first (every other id is the screen-content
// core's; a null record also goes there):
//   0x800005 in rvcTrcSizeParams: output size, DPB frames, sub-picture
//            position (the plain decoder core's hint export is not
//            reachable on this core: the transcoder turns it on itself)
//   0x800006 in record whose first word points at an rvcTrcOutput: a blank
//            IDR picture of the output size with SPS and PPS
//   0x800007 in rvcTrcOverlayParams: overlays for the next output picture
//   0x810001 out rvcVppPicDesc*: the next output picture's reconstruction is
//            copied into that I420 descriptor (one-shot)
//   0x810008 in rvcTrcRequest: one output access unit
//
// Threads: one caller thread drives the core (decode and requests); slices
// of the output run on the encoder's worker pool inside a request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/sc_decoder_core.h"
#include "codec/avc/transcoder/trc_geometry.h"
#include "codec/avc/transcoder/trc_overlay.h"
#include "codec/avc/transcoder/trc_reflist.h"
#include "codec/avc/transcoder/trc_slice_flow.h"
#include "codec/enc_core/enc_core.h"

namespace ns_avc {

namespace trcctl {
inline constexpr int32_t output_size = 0x800005;
inline constexpr int32_t key_picture = 0x800006;
inline constexpr int32_t overlays = 0x800007;
inline constexpr int32_t copy_out = 0x810001;
inline constexpr int32_t transcode = 0x810008;
}  // namespace trcctl

namespace trc_error {
inline constexpr ns_util::rvcResult kNullOutput = static_cast<ns_util::rvcResult>(0xf802ffbfu);
inline constexpr ns_util::rvcResult kNeedDecodedPicture = static_cast<ns_util::rvcResult>(0xf7fcfff5u);
inline constexpr ns_util::rvcResult kKeyNoSize = static_cast<ns_util::rvcResult>(0xfb4afff5u);
inline constexpr ns_util::rvcResult kKeyDpbTooLarge = static_cast<ns_util::rvcResult>(0xfb44ffbdu);
inline constexpr ns_util::rvcResult kAssembleNull = static_cast<ns_util::rvcResult>(0xfbe4ffbfu);
inline constexpr ns_util::rvcResult kAccessUnitTooLarge = static_cast<ns_util::rvcResult>(0xfbc8ff80u);
inline constexpr ns_util::rvcResult kAuNoMemory = static_cast<ns_util::rvcResult>(0xfa5bffefu);
inline constexpr ns_util::rvcResult kNoLastOutput = static_cast<ns_util::rvcResult>(0xf94bfff5u);
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xff34ffeeu);
inline constexpr ns_util::rvcResult kReconfigureFailed = static_cast<ns_util::rvcResult>(0xfe8dffeeu);
// No bit writer for a request's slices (a blank key picture's: kKeyNoBitstream).
inline constexpr ns_util::rvcResult kNoBitstream = static_cast<ns_util::rvcResult>(0xf79fffefu);
inline constexpr ns_util::rvcResult kKeyNoBitstream = static_cast<ns_util::rvcResult>(0xfb1affefu);
// The output reference list gave no picture to code into.
inline constexpr ns_util::rvcResult kNoOutputPicture = static_cast<ns_util::rvcResult>(0xfc42fff5u);
}  // namespace trc_error

// Control 0x800005 (positions and sizes in luma samples).
struct rvcTrcSizeParams {
    int32_t reserved = 0;  // not read
    int32_t width = 0;
    int32_t height = 0;
    int32_t x = -1;  // below 0: centred
    int32_t y = -1;
    int32_t areaWidth = 0;  // 0: the output's
    int32_t areaHeight = 0;
    int32_t dpbFrames = 3;
};

#pragma pack(push, 1)
struct rvcTrcOutputInfo {
    uint8_t reserved0[8];
    uint8_t idr;           // 1 for an IDR picture
    uint8_t pictureClass;  // 2 IDR, 1 I, 0 P
    uint8_t reserved1[26];
};
#pragma pack(pop)
static_assert(sizeof(rvcTrcOutputInfo) == 36, "the information record is 36 bytes");

// Filled by a request; the data stays the core's until the next request.
struct rvcTrcOutput {
    const uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t length = 0;
    rvcTrcOutputInfo* info = nullptr;
    int32_t infoSize = 0;
};

// Control 0x810008.
struct rvcTrcRequest {
    rvcTrcOutput* output = nullptr;
    int32_t key = 0;  // non-zero: the output picture must be IDR
};

class rvcCScTranscoderCore : public rvcCScDecoderCore {
public:
    // Output pictures per second assumed by the level choice.
    static constexpr double kFrameRate = 30.0;
    // The QP of the output slices (macroblocks that show the decoded picture
    // take its QPs, overlay macroblocks 24; see trc_mb_encoder.h).
    static constexpr int32_t kOutputQp = 22;
    // Row slices of an update or key picture (one when it has fewer
    // macroblock rows); the encoder's slice jobs.
    static constexpr int32_t kOutputSlices = 4;

    rvcCScTranscoderCore(int32_t codecId, uint32_t cpuFlags);
    ~rvcCScTranscoderCore() override;

    ns_util::rvcResult Control(int32_t id, void* in, void* out) override;
    ns_util::rvcResult Reset() override;
    ns_util::rvcResult Open() override;
    ns_util::rvcResult Close() override;

    // Control 0x800005 is SetOutputSize, then (when it succeeded)
    // SetSubPicturePosition: a refused position keeps the new size.
    // SetOutputSize changes nothing when size and DPB frames are the ones set.
    ns_util::rvcResult SetOutputSize(const rvcTrcSizeParams* size);
    ns_util::rvcResult SetSubPicturePosition(const rvcTrcSizeParams* size);
    // Control 0x810008: the last decoded picture (P, I or IDR as decoded;
    // IDR on a key request, after a size change or after a withheld unit),
    // or, with nothing new decoded, an update picture (EncodeUpdatePicture)
    // or, on a key request after a reset, EncodeKeyFromLastOutput.
    ns_util::rvcResult Transcode(const rvcTrcRequest* request);
    // Control 0x800006: SPS, PPS and a blank IDR picture of the output size.
    // A decoded picture not yet transcoded stays pending: the next request
    // transcodes it (predicted from the blank picture).
    ns_util::rvcResult EncodeKeyPicture(rvcTrcOutput* output);
    ns_util::rvcResult SetOverlays(const rvcTrcOverlayParams* params);

    // What tests look at.
    const rvcTrcOutputSize& outputSize() const { return size_; }
    const rvcTrcPlacement& placement() const { return place_; }
    const std::vector<uint32_t>& compositionMap() const { return map_; }
    int32_t outputSlices() const { return slices_; }
    // Macroblocks of the last output picture that followed their decoded
    // macroblock (or repeated the last output), and per macroblock how it
    // was decided (rvcCTrcSliceFlow::routes).
    int32_t followedMbs() const { return flow_ ? flow_->followedCount() : 0; }
    const std::vector<uint8_t>* routes() const { return flow_ ? &flow_->routes() : nullptr; }
    rvcCTrcSliceFlow* flow() { return flow_.get(); }
    // Test hook: the capacity of the next output bitstream (0: width x height x 2).
    void SetBitstreamCapacityForTest(uint32_t bytes) { testCapacity_ = bytes; }
    // Test hook: off codes an update that keeps every macroblock through the
    // macroblock path like any other picture (on by default).
    void SetSkipPicturesForTest(bool on) { skipPictures_ = on; }
    // Update pictures coded as repeats of the last output (without the macroblock path).
    int32_t skipPicturesCoded() const { return skipPicturesCoded_; }

protected:
    ns_util::rvcResult ActivateSps(bool sizeChanged) override;
    ns_util::rvcResult FinishPicture(ns_util::rvcVppPicDesc* frameOut) override;

private:
    enum class Pass { Transcode, Update, UpdateFromLast, Blank };

    ns_util::rvcResult Reconfigure();
    // The encoder core's configuration for the output size: its slices and
    // the slice jobs' workers (the transcoder's macroblock encoders, built
    // through the flow's factory) for `threads` threads.
    ns_util::rvcResult ConfigureSliceWorkers(int32_t threads);
    void ReleaseOutput();
    void ReleaseBitstreams();

    // One output picture of a pass, in the request's steps: PrepareOutputPicture,
    // RunSliceJobs, FinishOutputPicture, AssembleOutput. A slice that met what
    // it cannot code withholds the unit (length 0, result 0) and makes the
    // next request a key request.
    ns_util::rvcResult EncodeOutput(Pass pass, rvcEncPictureType type, rvcTrcOutput* output);
    // A P picture that redraws what changed over the last output (the
    // current composition map, or with previousMap the last output's).
    ns_util::rvcResult EncodeUpdatePicture(rvcTrcOutput* output, bool previousMap);
    // An IDR picture re-coding the last output picture.
    ns_util::rvcResult EncodeKeyFromLastOutput(rvcTrcOutput* output);
    // The composition map of the pass (kept in map_).
    ns_util::rvcResult BuildMbMap(Pass pass);
    // Map, source picture, references (an update without a last output
    // becomes a transcode pass, a picture the output list cannot take an IDR
    // picture) and the composed source. Releases what it took on failure.
    ns_util::rvcResult PrepareOutputPicture(Pass* pass, rvcEncPictureType* type, rvcEncRefRecords* records);
    // Codes the picture's slices into bitstream 0: the decoded slices' jobs
    // for a transcoded picture, SplitAtOverlays or SplitRows otherwise; an update
    // that keeps every macroblock as a repeat of the last output.
    ns_util::rvcResult RunSliceJobs(Pass pass, rvcEncPictureType type, const rvcEncRefRecords& records,
                                    rvcEncPictureResult* result);
    // Numbering, copy-out and the state after a coded picture (output ready);
    // every pass but the blank key picture's has shown the pending decoded
    // picture and the overlays.
    ns_util::rvcResult FinishOutputPicture(Pass pass, rvcEncPictureType type, const rvcEncPictureResult& result);
    // The access unit of the ready output picture into *output (Annex B,
    // emulation prevention; 0xfbc8ff80 and length 0 when it exceeds the
    // output's width x height x 2 bytes); nothing when none is ready.
    ns_util::rvcResult AssembleOutput(rvcTrcOutput* output);
    // Forgets a failed request's output picture, the pending decoded picture and the overlays.
    void DropOutputPicture();
    // Bit writer n of the pool over its buffer of capacity bytes, rewound;
    // null when it cannot be made.
    rvcCBsWriter* GetSliceBitstream(size_t index, uint32_t capacity);
    // Composes the source in row bands.
    void ComposeSource(Pass pass, rvcEncPicture* src);
    void ComposeRows(Pass pass, rvcEncPicture* src, int32_t firstRow, int32_t endRow) const;
    // The composition of rows [firstRow, endRow), one band of the picture,
    // on the decoder's workers when it has them: every band writes only its
    // own rows' samples from what nobody changes
    // meanwhile, so the result is the same whoever does which rows.
    struct Band : ns_util::rvcIThreadRoutine {
        rvcCScTranscoderCore* core = nullptr;
        Pass pass = Pass::Transcode;
        rvcEncPicture* src = nullptr;
        int32_t firstRow = 0, endRow = 0;
        ns_util::rvcResult Run(void*) override;
    };
    // Runs `band` over rows [0, rows) in up to kBands bands; the caller's
    // thread takes the first and any band no worker could take.
    void RunBands(const Band& band, int32_t rows);
    static constexpr int32_t kBands = 4;
    std::array<Band, kBands> bands_;
    // Whether macroblock n of the pass keeps the last output's samples, and
    // whether the pass keeps every one (an update with nothing changed).
    bool KeptMb(Pass pass, size_t n) const;
    bool KeepsEveryMb(Pass pass) const;
    void ComposeMb(int32_t col, int32_t row, uint32_t t, rvcTrcMbSamples* mb) const;
    void FillBase(uint32_t base, int32_t col, int32_t row, rvcTrcMbSamples* mb) const;
    void DecodedMb(int32_t col, int32_t row, rvcTrcMbSamples* mb) const;
    ns_util::rvcResult CopyOut(const rvcEncReconExport& recon);
    // What every slice job of the request codes each macroblock from (the
    // one rvcCTrcSliceFlow record all the jobs' macroblock encoders read):
    // the maps, the decoded macroblocks of a transcode pass, motion reuse.
    // weighted: reference 0 carries the decoded picture's weights.
    void PrepareSliceJob(Pass pass, rvcEncPictureType type, bool weighted);
    // A non-IDR picture sent with nal_ref_idc 3 is a refresh point of the
    // screen-content stream: its output picture is an IDR picture, marked as
    // the decoded picture asked (long-term when it made itself long-term).
    bool DecodedRefreshPicture() const { return lastNalRefIdc_ == 3 && lastNalType_ == 1; }
    // Whether a P output of the decoded picture predicts from what its
    // decoded list 0 starts with: the output picture that showed that decoded
    // picture, at the same place. Decoded motion and weights are followed
    // only then.
    bool SameFirstReference(rvcEncPictureType type) const;
    // The output slices of a transcoded picture: a slice of the rows above
    // the sub-picture, one per decoded slice from its mapped first
    // macroblock (from the row's start when the decoded slice starts a row),
    // and a slice of the rows below.
    void MapDecodedSlices(std::vector<int32_t>* starts) const;

    // Output references (sc_transcoder_refs.cpp).
    ns_util::rvcResult OpenOutputRefs();
    // A new output stream: an empty output DPB of the configured frames.
    ns_util::rvcResult ResetOutputRefs();
    // Run when a decoded picture is finished, before the decoder marks it:
    // the output picture, list 0 and the translated marking it would get as
    // the next output picture (used by the request unless an output was
    // coded meanwhile or the request makes it IDR).
    void PrepareDecodedRefs();
    // The output picture's references for a request; may turn *type into
    // IDR when the output DPB cannot take the picture otherwise.
    ns_util::rvcResult PrepareOutputRefs(Pass pass, rvcEncPictureType* type, rvcEncRefRecords* records);
    // Stamps a taken output picture and starts its list (the rest of
    // PrepareOutputRefs and PrepareDecodedRefs).
    ns_util::rvcResult NewOutputPicture(int32_t pictureId, rvcEncPictureType type);
    // The marking of a non-IDR output picture when the translation cannot be
    // used: the scratch long-term picture for a non-reference decoded or an
    // update picture, else the sliding window.
    ns_util::rvcResult FallbackMarking(bool scratch);
    // After the encoder coded the picture (coded) or dropped it.
    void FinishOutputRefs(bool coded);
    // The state kept with an output picture: where the decoded picture sat
    // and the composition map (motion is followed only into a reference that
    // showed the decoded picture at the same place).
    struct OutputPictureState {
        int32_t left = -1, top = -1;
        std::vector<uint32_t> map;
    };
    OutputPictureState* StateOf(const rvcCYuvPicture* picture);

    std::unique_ptr<ns_util::rvcCAllocator> outAllocator_;
    std::unique_ptr<rvcCDpbMgr> outDpb_;
    std::unique_ptr<rvcCTrcScReflist> outRefs_;
    std::vector<OutputPictureState> outStates_;  // per output DPB picture
    rvcRefListModification outModification_;
    rvcDecRefPicMarking outMarking_;
    rvcDecRefPicMarking decodedMarking_;  // what the last decoded picture carried
    bool decodedReference_ = true;        // ... and whether it was a reference
    int32_t maxLongTermIdx_ = 0;          // the output's maximum long-term index (frames - 2)
    bool outTaken_ = false;               // the output list's current picture is taken
    // PrepareDecodedRefs' work: valid while no output was coded since (the
    // generation counts output pictures and reconfigurations), for its type.
    bool prepared_ = false;
    int64_t prepGeneration_ = -1;
    int64_t generation_ = 0;
    rvcEncPictureType prepType_ = rvcEncPictureType::P;
    const OutputPictureState* firstRef_ = nullptr;  // the state of output list 0's first picture
    int32_t lastOutputId_ = 0;                      // the picture id of the last output picture

    std::unique_ptr<rvcCEncoderCore> enc_;
    std::unique_ptr<rvcCTrcSliceFlow> flow_;
    rvcTrcOutputSize size_;
    rvcTrcPlacement place_;
    rvcCTrcOverlayList overlays_;
    std::vector<uint32_t> map_, prevMap_;
    int32_t slices_ = 1;
    int32_t configuredThreads_ = -1;

    // The last decoded picture, copied at its end (coded size), and which of
    // its macroblocks the decoder found exact copies of screen content.
    std::vector<uint8_t> decoded_;
    std::vector<uint8_t> decodedExact_;
    // Its slices' first macroblocks (increasing, from 0; empty: unknown) and
    // its first slice's explicit weights of reference 0 (when it has any).
    std::vector<int32_t> decodedSlices_;
    rvcEncPredWeights decodedWeights_;
    bool decodedWeighted_ = false;
    std::vector<int32_t> outputStarts_;
    ns_util::rvcCPairList jobRanges_;  // the slice jobs of a request not cut along the decoded slices
    int32_t decW_ = 0, decH_ = 0;  // macroblocks
    bool decodedValid_ = false;
    uint8_t decodedNalRefIdc_ = 0;  // its nal_ref_idc
    uint8_t decodedKind_ = 0;       // the output it asks for: 2 IDR (also a refresh point), 3 I, 0 P
    bool haveOutput_ = false;      // a picture was coded since the last reconfiguration
    int32_t decodedPicId_ = -1;    // the hint record's picture id of the last decoded picture
    int32_t decodedOutId_ = 0;     // the decoded picture's id in the decoder's list (output pictures carry it)

    int32_t pendingReconfig_ = 1;
    int32_t noDecoded_ = 1;
    int32_t pending_ = 0;
    uint32_t problem_ = 0;
    int32_t pictureId_ = 0;
    uint16_t idrPicId_ = 0;
    ns_util::rvcVppPicDesc* copyTarget_ = nullptr;
    uint32_t testCapacity_ = 0;
    bool skipPictures_ = true;
    int32_t skipPicturesCoded_ = 0;

    // The bitstream pool (one writer and buffer per index; the encoder core
    // writes a picture's slices into writer 0), the writer of the ready
    // output picture and the capacity of the request's unit.
    std::vector<std::unique_ptr<rvcCBsWriter>> writers_;
    std::vector<std::vector<uint8_t>> bitstreams_;
    rvcCBsWriter* writer_ = nullptr;
    uint32_t outputCapacity_ = 0;
    int32_t outputReady_ = 0;
    rvcEncPictureType outputType_ = rvcEncPictureType::P;
    rvcEncReconExport recon_;  // the copy-out's source, filled by the encoder
    std::vector<uint8_t> accessUnit_;
    rvcTrcOutputInfo info_{};
};

// The transcoder core for codec id 49, opened; null when it cannot be built or opened.
rvcIDecoderCore* rvcCreateTranscoderCore(int32_t codecId, uint32_t cpuFlags);

}  // namespace ns_avc
