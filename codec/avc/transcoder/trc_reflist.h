// The transcoder's output reference list: the screen-content decoder's
// reference list applied to output pictures, plus the translation of the
// decoded stream's reference use into the output stream's.
//
// The output stream references the same pictures as the decoded stream (so
// decoded motion vectors and reference choices stay valid) but has its own
// frame numbers, its own long-term indices and one extra rule: every output
// picture is a reference picture. An output picture carries the picture id
// of the decoded picture it was made from; the two streams' pictures are
// matched by that id (16-bit, compared with wrap-around relative to the
// current picture: an id above the current one counts 65536 lower).
//
// The most recent output reference (update and key pictures) is the last
// picture marked while it is still a reference (several output pictures can
// carry one picture id: update pictures carry that of the picture they
// repeat); without it, the picture with the newest id.
//
// A translated marking that leaves the current picture short-term in a full
// output DPB ends with an operation 1 for the oldest short-term picture kept
// (a decoder has no sliding window after adaptive marking).
//
// Per output picture: SetLongTermRange (the working long-term table starts
// from the committed one), InitRefList, BuildModification, one of the
// marking writers (MarkAsIdr, TranslateMmcos, MarkScratchLongTerm, or none
// for sliding window), and MarkAfterDecode with the written marking, which
// runs MarkIdr or AdaptiveMarking and leaves the committed table matching the
// output DPB.
//
// The output stream's own MaxLongTermFrameIdx can be narrower than the
// decoded stream's (an output IDR picture made from a non-IDR decoded one
// resets it): a translated operation 3 or 6 beyond it is preceded by an
// operation 4 that opens the list's long-term range.
//
// TranslateMmcos reads the decoder's lists as they were before the decoded
// picture's own marking was applied (operations 2 and 3 look up the pictures
// that marking removes or moves).
//
// Threads: used only by the transcoder core's calling thread.
#pragma once

#include "codec/avc/decoder/dec_reflist.h"
#include "codec/avc/decoder/slice_records.h"

#include <array>
#include <cstdint>

namespace ns_avc {

class rvcCTrcScReflist : public rvcCScDecReflist {
public:
    // Entries of the long-term tables (indices 0..15, the most an H.264 DPB
    // holds).
    static constexpr int32_t kLongTermSlots = 16;

    // Null with the code in *result when it cannot be built. `decoded` is the
    // decoder's reference list whose pictures the output mirrors.
    static rvcCTrcScReflist* Create(uint32_t instanceId, ns_util::rvcResult* result, rvcCDpbMgr* pool,
                                    rvcCDecReflist* decoded);

    rvcCTrcScReflist(uint32_t instanceId, rvcCDpbMgr* pool, rvcCDecReflist* decoded)
        : rvcCScDecReflist(instanceId, pool), decoded_(decoded) {}
    ~rvcCTrcScReflist() override;

    // Takes the pool's pictures (frames + 1 of them) with a side record and
    // per-macroblock arrays each.
    ns_util::rvcResult Init(int32_t frames) override;
    void Uninit() override;

    // Where the output slice header's records live (owned by the core), and
    // the marking the decoded picture carried.
    void SetRecords(rvcRefListModification* modification, rvcDecRefPicMarking* marking) {
        outModification_ = modification;
        outMarking_ = marking;
    }
    void SetDecodedMarking(const rvcDecRefPicMarking* marking) { decodedMarking_ = marking; }

    // Per picture: MaxLongTermFrameIdx and the scratch index become
    // *maximumIndex, decoded indices translate into 0 .. *maximumIndex - 1.
    // The pointer is kept: an applied operation 4 writes the new maximum back.
    ns_util::rvcResult SetLongTermRange(int32_t* maximumIndex);
    // Writes an explicit command for every entry of output list 0 (and moves
    // the entries accordingly). Without `mostRecent` the entry holding the
    // picture that starts the decoded list 0 goes first; with it (or when
    // there is none) the most recent output reference.
    ns_util::rvcResult BuildModification(int32_t mostRecent);
    // IDR marking for an output IDR picture made from a non-IDR decoded one.
    ns_util::rvcResult MarkAsIdr(rvcDecRefPicMarking* marking, const rvcDecRefPicMarking& decodedMarking);
    // Output operations from the decoded picture's adaptive marking.
    ns_util::rvcResult TranslateMmcos(int32_t decodedFrameNum);
    // Output operations that keep the current picture as the scratch
    // long-term picture (the decoded picture was not a reference).
    ns_util::rvcResult MarkScratchLongTerm();
    // The output index for decoded long-term index `index`; *isFree tells
    // whether a picture is added (1) or one replaced (0).
    int32_t MapLongTermIndex(int32_t index, int32_t* isFree) const;

    ns_util::rvcResult MarkIdr() override;
    ns_util::rvcResult AdaptiveMarking() override;
    // Applies the marking and remembers the picture as the last output.
    ns_util::rvcResult MarkAfterDecode(const rvcDecRefPicMarking& marking, int32_t isReference) override;

    // State, for the core and for tests.
    int32_t sameFirstReference() const { return sameFirstReference_; }
    int32_t highestTranslatedIndex() const { return highestTranslated_; }
    int32_t scratchIndex() const { return scratchIndex_; }
    // MaxLongTermFrameIdx as the output stream last set it (-1: none).
    int32_t streamMaxLongTermFrameIdx() const { return streamMaxIdx_; }
    int32_t committedAt(int32_t i) const { return committed_[static_cast<size_t>(i)]; }
    int32_t workingAt(int32_t i) const { return working_[static_cast<size_t>(i)]; }
    rvcScPictureSide* outputSideAt(int32_t i) const { return outputSides_[i]; }

private:
    // Appends one output operation; false when the record is full.
    bool Append(int32_t* count, const rvcMarkingOperation& op);
    // difference_of_pic_nums_minus1 that names short-term picture p from the
    // current picture (frame_num wrap included).
    int32_t DifferenceTo(const rvcCYuvPicture* p) const;
    // The picture's id as an age: ids above the current picture's count
    // 65536 lower.
    int32_t IdAge(const rvcCYuvPicture* p) const;
    // Appends operation 1 for the oldest short-term entry of output list 0
    // whose keep flag is still set (a translated operation 6 that adds a
    // picture to a full DPB); *count is the number of operations written.
    ns_util::rvcResult DropOldestKept(int32_t* count);
    // Unmarks the oldest short-term picture and logs it as an operation 1.
    ns_util::rvcResult SlideOldest(int32_t* logIndex);
    void FreeOutputSides();
    static bool InTable(int32_t index) { return index >= 0 && index < kLongTermSlots; }

    int32_t sameFirstReference_ = 0;
    // The picture marked last (the last output picture), while it is a reference.
    const rvcCYuvPicture* lastMarked_ = nullptr;
    rvcRefListModification* outModification_ = nullptr;
    rvcDecRefPicMarking* outMarking_ = nullptr;
    int32_t* maximumIndex_ = nullptr;
    rvcCDecReflist* decoded_ = nullptr;
    const rvcDecRefPicMarking* decodedMarking_ = nullptr;
    int32_t highestTranslated_ = -1;
    int32_t scratchIndex_ = 0;
    int32_t streamMaxIdx_ = -1;
    std::array<int32_t, kLongTermSlots> committed_{};
    std::array<int32_t, kLongTermSlots> working_{};
    std::array<int32_t, kLongTermSlots> keepShort_{};
    rvcScPictureSide* outputSides_[kMaxPictures] = {};
};

}  // namespace ns_avc
