// The encoder's source-picture list: the input pictures the caller fills,
// kept marked in step with their reconstructions in the reference list
// (rvcCEncReflist). A source picture is a short-term or long-term source
// reference exactly while its reconstruction is a reference, with the same
// LongTermFrameIdx, and list 0 of the sources is ordered like list 0 of the
// reconstructions, so that a reference index addresses one picture in both
// forms (the analyses and the decision read the sources). The list also keeps
// the previous source picture while it was not a reference.
//
// Records: capacity + 2 of them (references, the previous picture, the
// current one). Source list positions 0 .. n - 1 are the n short-term source
// references, newest first; position n is the previous picture when it was
// not a reference (state kPrevious); position n + 1 the current picture.
// Long-term sources are kept apart in ascending LongTermFrameIdx. A record
// holds picture memory only while it is current, a reference or the previous
// picture: the memory comes from the core's source pool and goes back there
// when the record is unmarked. The next current picture is the record the
// last marking pushed out (the sliding window's oldest reference, the
// previous picture that gave way), else any record not in use.
//
// Every record carries a source side record (rvcEncSourceSide): the plain
// list clears them and writes none of their fields; the core's intra
// analysis and the screen-content list (rvcCScEncSrclist) fill them.
//
// Marking replays the picture's own dec_ref_pic_marking (the reference
// list's operations as its slice header carries them), as a decoder would:
// an IDR empties the list (long-term with index 0 on the long-term flag),
// otherwise the operations in order (MarkingOperations) or the sliding
// window, then the current picture becomes the newest short-term source
// unless an operation 6 made it long-term.
//
// Threads: the encoder core's thread only; slices read the pictures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base/slice_header.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/enc_picture_pool.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcCEncDistortion;
struct rvcEncStreamConfig;

namespace enc_src_error {
// A picture, frame_num or picture id the list does not hold; a list 0 of no
// picture or of more than the capacity; a multi-reference configuration in
// the plain list.
inline constexpr ns_util::rvcResult kNotFound = static_cast<ns_util::rvcResult>(0xF2B0FFF2u);
// A marking operation that names a source the list does not hold.
inline constexpr ns_util::rvcResult kBadMarking = static_cast<ns_util::rvcResult>(0xF2B1FF99u);
// The list is not opened (or the current picture is missing).
inline constexpr ns_util::rvcResult kNotOpened = static_cast<ns_util::rvcResult>(0xF2B2FFF6u);
// The side records or a picture could not be allocated.
inline constexpr ns_util::rvcResult kNoMemory = static_cast<ns_util::rvcResult>(0xF2B3FFEFu);
// The list could not be created.
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xF2B4FFEEu);
// A missing argument or object.
inline constexpr ns_util::rvcResult kMissing = static_cast<ns_util::rvcResult>(0xF2B5FFBFu);
// A reference capacity outside 1 .. 16.
inline constexpr ns_util::rvcResult kBadCapacity = static_cast<ns_util::rvcResult>(0xF2B6FFC0u);
}  // namespace enc_src_error

// Marking states of a source record.
namespace enc_src_mark {
inline constexpr int32_t kUnused = 0;
inline constexpr int32_t kCurrent = 1;
inline constexpr int32_t kShortTerm = 2;
inline constexpr int32_t kLongTerm = 4;
inline constexpr int32_t kPrevious = 8;  // not a reference, kept as the previous picture
}  // namespace enc_src_mark

// The source side record of a record: `measure` is the luma measure of the
// core's intra analysis (screen content: the match count), `match_map` one
// byte per macroblock (screen content only), `flag` the mostly-matched flag
// (screen content only), `word` cleared by the intra analysis.
struct rvcEncSourceSide {
    int32_t measure = 0;
    uint8_t* match_map = nullptr;
    int32_t flag = 0;
    uint16_t word = 0;
};

// Picture kinds of a source record (the marking's view of the picture).
namespace enc_src_kind {
inline constexpr int32_t kP = 0;
inline constexpr int32_t kIdr = 2;
inline constexpr int32_t kI = 3;
inline constexpr int32_t kStatic = 4;
}  // namespace enc_src_kind

struct rvcEncSourceRecord {
    std::unique_ptr<rvcEncPicture> picture;  // attached while current, a reference or the previous picture
    int32_t marking = enc_src_mark::kUnused;
    int32_t picture_id = 0;
    int32_t temporal_id = 0;
    int32_t kind = enc_src_kind::kP;
    int32_t frame_num = 0;
    int32_t pic_num = 0;
    int32_t long_term_frame_idx = 0;
    int32_t long_term_pic_num = 0;
    int32_t long_term_request = 0;  // 0 short-term, 1 long-term, 2 long-term recovery picture
    rvcEncSourceSide* side = nullptr;
};

class rvcCEncSrclist {
public:
    static constexpr int32_t kRecords = 18;
    static constexpr int32_t kListEntries = 16;

    // The screen-content list (rvcCScEncSrclist) when screenContent is 1,
    // else the plain one, over the core's source pool, numbering pictures
    // modulo maxFrameNum (a power of two, 16 .. 65536); then CreateAnalysis.
    // Null with *result set on failure (kCreateFailed when the list could
    // not be made, kMissing without a pool, enc_src_error::kNotFound for a
    // MaxFrameNum that is not such a value).
    static std::unique_ptr<rvcCEncSrclist> Create(uint32_t instanceId, ns_util::rvcResult* result,
                                                  int32_t screenContent, uint32_t cpuFlags, rvcCEncPicturePool* pool,
                                                  int32_t maxFrameNum, rvcCEncDistortion* distortion);

    rvcCEncSrclist(uint32_t instanceId, rvcCEncPicturePool* pool, int32_t maxFrameNum)
        : instanceId_(instanceId), pool_(pool), maxFrameNum_(maxFrameNum) {}
    virtual ~rvcCEncSrclist();
    rvcCEncSrclist(const rvcCEncSrclist&) = delete;
    rvcCEncSrclist& operator=(const rvcCEncSrclist&) = delete;

    uint32_t instance_id() const { return instanceId_; }
    virtual bool screen_content() const { return false; }

    // The picture size in macroblocks (the screen-content list's maps); takes
    // effect at the next Open.
    void SetPictureSize(int32_t widthMbs, int32_t heightMbs) {
        widthMbs_ = widthMbs;
        heightMbs_ = heightMbs;
        macroblocks_ = widthMbs * heightMbs;
    }
    // Capacity 1 .. 16 reference pictures; capacity + 2 records with side
    // records. Closes first.
    virtual ns_util::rvcResult Open(int32_t capacity);
    virtual void Close();
    virtual ns_util::rvcResult StartAnalysis() { return 0; }
    // Per picture: the multi-reference switch (refused by the plain list)
    // and the long-term mode's recovery state.
    virtual ns_util::rvcResult PreparePicture(const rvcEncStreamConfig& config, int32_t invalidation);
    virtual ns_util::rvcResult AnalysePicture() { return 0; }
    // Marks the current picture (numbered by DescribeCurrentPicture) after
    // it was coded: a non-reference picture becomes the previous picture,
    // an IDR empties the list, any other reference picture replays the
    // pending operations (SetPendingMarking). `nextLongTermIdx` is the
    // reference list's index for an IDR long-term picture's successors,
    // `inUse` its 16 in-use flags (may be null); the dropped frame_num and
    // the layer flags are the screen-content list's.
    virtual ns_util::rvcResult MarkCurrentPicture(bool isReference, int32_t nextLongTermIdx, const uint8_t* inUse,
                                                  int32_t droppedFrameNum, const uint8_t* layerFlags);
    virtual ns_util::rvcResult CreateAnalysis() { return DestroyAnalysis(); }
    virtual ns_util::rvcResult DestroyAnalysis() { return 0; }
    virtual void Reset();
    // List 0, its counts and chosen frame_nums emptied (the screen-content
    // list also zeroes the picture's maps).
    virtual void ClearReferenceList();
    // List 0 alone emptied (before a picture's list is built).
    void ClearList0();
    // Moves the chosen frame_nums of list 0 to its head, in their order (a
    // frame_num chosen again repeats its picture there); kNotFound for one
    // the list does not hold.
    virtual ns_util::rvcResult ReorderList(int32_t list);
    virtual ns_util::rvcResult MarkNonIdr();
    virtual ns_util::rvcResult UpdateLayerCounters(int32_t /*unchanged*/) { return 0; }
    virtual const uint8_t* GetMatchMap() const { return nullptr; }
    virtual const int32_t* GetMotionMap() const { return nullptr; }
    virtual const uint8_t* GetRefIndexMap() const { return nullptr; }
    virtual int32_t GetReferenceCount() const { return 0; }
    virtual int32_t HasLongTermHint() const { return 0; }
    virtual int32_t GetLongTermHint() const { return 0; }
    virtual int32_t GetSceneCounter() const { return 0; }

    // The current picture for the caller to fill (memory attached from the
    // pool); refused while it is out or already marked.
    ns_util::rvcResult AcquireCurrentPicture(rvcEncPicture** picture);
    // The caller hands the current picture back uncoded (it stays current).
    ns_util::rvcResult ReleaseCurrentPicture();
    // The current picture, whether out or not (null when closed).
    rvcEncPicture* current_picture() const;
    bool current_out() const { return currentOut_; }
    // The numbers the current picture is coded with.
    ns_util::rvcResult DescribeCurrentPicture(int32_t kind, int32_t frameNum, int32_t temporalId, int32_t pictureId,
                                              int32_t longTermRequest);
    // The source picture marked last (the last coded picture's).
    ns_util::rvcResult GetLastSource(const rvcEncPicture** picture) const;
    // The long-term source with a 16-bit picture id.
    ns_util::rvcResult FindLongTermById(const rvcEncPicture** picture, int32_t pictureId) const;
    // List 0 in the default order for the current frame_num (short-term by
    // descending PicNum, then long-term by ascending LongTermPicNum).
    ns_util::rvcResult BuildReferenceList(int32_t currentFrameNum);
    // The reference list's count and chosen frame_nums (list 0, in order);
    // with alwaysModify the list is cut to the count. `chosenLongTerm` (may
    // be null) tells for each whether it is a long-term reference: a
    // long-term picture may carry the frame_num of a short-term one once
    // frame_num has wrapped.
    ns_util::rvcResult SetReferenceOrder(int32_t count, const int32_t* chosenFrameNums, bool alwaysModify,
                                         const uint8_t* chosenLongTerm = nullptr);
    // After marking: the record after the short-term references becomes the
    // current picture (memory from the pool); *picture may be null.
    ns_util::rvcResult AdvanceCurrentPicture(rvcEncPicture** picture);
    // The picture's marking operations (the reference list's, as its slice
    // header carries them), replayed by the next MarkCurrentPicture.
    void SetPendingMarking(const rvcCSliceHdrWriter& header);
    ns_util::rvcResult MarkIdr();
    ns_util::rvcResult MarkNonReference();
    ns_util::rvcResult ApplyHintMarking();
    ns_util::rvcResult UnmarkAboveMaxLongTermIndex(int32_t maxIdx);
    ns_util::rvcResult StoreCurrentAsLongTerm(int32_t idx);
    bool IsLongTermIndexFree(int32_t idx) const;

    // Views for the core and tests.
    int32_t capacity() const { return capacity_; }
    bool opened() const { return opened_; }
    int32_t short_term_count() const { return opened_ ? static_cast<int32_t>(shortTerm_.size()) : -1; }
    int32_t long_term_count() const { return opened_ ? static_cast<int32_t>(longTerm_.size()) : -1; }
    const rvcEncSourceRecord* short_term(int32_t i) const { return shortTerm_[static_cast<size_t>(i)]; }
    const rvcEncSourceRecord* long_term(int32_t i) const { return longTerm_[static_cast<size_t>(i)]; }
    // Source list position i: a short-term source, the previous picture
    // (position n, null when none) or the current one (n + 1); null beyond.
    const rvcEncSourceRecord* position(int32_t i) const;
    const rvcEncSourceRecord* previous() const { return previous_; }
    const rvcEncSourceRecord* current() const { return current_; }
    int32_t list0_length() const { return list0Length_; }
    const rvcEncSourceRecord* list0(int32_t i) const { return list0_[static_cast<size_t>(i)]; }
    int32_t applied_max_long_term_idx() const { return appliedMaxLtIdx_; }
    int32_t records() const { return recordCount_; }
    int32_t multi_reference_mode() const { return multiRefMode_; }
    // The held source reference whose reconstruction is the short-term
    // reference with frame_num `number` (longTerm false) or the long-term one
    // with LongTermFrameIdx `number`; null when not held.
    rvcEncSourceRecord* FindReference(bool longTerm, int32_t number);

protected:
    // Open's per-record side records (the screen-content list adds maps).
    virtual ns_util::rvcResult AllocateSides(int32_t macroblocks);
    virtual void FreeSides();
    // Unmarks a record: it leaves every list and its memory goes back to the pool.
    void Unmark(rvcEncSourceRecord* r);
    void UnmarkShortTermAt(int32_t i);
    void UnmarkLongTermAt(int32_t i);
    void UnmarkPrevious();
    void InsertLongTerm(rvcEncSourceRecord* r, int32_t idx);
    int32_t PicNumOf(const rvcEncSourceRecord& r) const;
    // The current picture becomes the newest short-term source (slide: the
    // oldest leaves a full buffer first).
    void StoreCurrentAsShortTerm(bool slide);

    uint32_t instanceId_ = 0;
    rvcCEncPicturePool* pool_ = nullptr;
    int32_t maxFrameNum_ = 65536;
    int32_t capacity_ = -1;
    int32_t recordCount_ = -1;
    bool opened_ = false;
    bool recovery_ = false;
    int32_t multiRefMode_ = 0;
    int32_t widthMbs_ = 0, heightMbs_ = 0, macroblocks_ = 0;
    std::array<rvcEncSourceRecord, kRecords> records_{};
    std::array<rvcEncSourceSide, kRecords> sides_{};
    // The short-term sources (newest first), the long-term ones (ascending
    // index), the previous picture (null: none) and the current one.
    std::vector<rvcEncSourceRecord*> shortTerm_, longTerm_;
    rvcEncSourceRecord* previous_ = nullptr;
    rvcEncSourceRecord* current_ = nullptr;
    rvcEncSourceRecord* pushedOut_ = nullptr;  // the record the last marking unmarked last
    const rvcEncSourceRecord* lastMarked_ = nullptr;
    bool currentOut_ = false;
    bool storedLongTerm_ = false;  // the marking made the current picture long-term
    int32_t appliedMaxLtIdx_ = -1;
    int32_t nextLtIdx_ = 0;
    const uint8_t* inUse_ = nullptr;
    int32_t currentFrameNum_ = 0;
    // List 0: its entries, length, reference count and chosen frame_nums.
    std::array<rvcEncSourceRecord*, kListEntries> list0_{};
    int32_t list0Length_ = 0;
    int32_t refCount_ = 0;
    std::array<int32_t, kListEntries> chosen_{};
    std::array<int8_t, kListEntries> chosenLongTerm_{};  // -1: either part
    // The picture's pending marking (its header's fields).
    bool pendingLongTermFlag_ = false;
    bool pendingAdaptive_ = false;
    std::array<rvcMarkingOperation, 64> pendingOps_{};
};

}  // namespace ns_avc
