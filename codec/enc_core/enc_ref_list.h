// The encoder's reference list: which reconstructions stay short-term or
// long-term references, the list 0 a P picture predicts from, and the slice
// header syntax that tells a decoder the same (ref_pic_list_modification and
// dec_ref_pic_marking).
//
// Short-term references are kept newest first and leave by the sliding
// window. Long-term references are chosen by the list itself when long-term
// mode is on: the IDR (long_term_reference_flag), then every base-layer
// picture once `period` reference pictures have passed or while indices are
// free; such a picture's header carries operation 1 (when the buffer is full
// and its index is free), operation 4 and operation 6.
//
// The screen-content list (rvcCScEncReflist, enc_sc_ref_list.h) keeps
// short-term pictures and long-term indices per temporal layer.
//
// List 0 is the default order of a P frame (short-term by descending PicNum,
// then long-term by ascending LongTermPicNum). With `single` on, the picture
// predicts from one reference only (the newest usable one: its temporal id
// not above the picture's), moved to the head by modification commands when
// the list holds more than one picture.
//
// Invalidation (a receiver lost pictures, long-term mode): ExpireLongTermRefs
// takes long-term references out of use by the caller's request; they are
// never predicted from again, their indices are free for the next long-term
// pictures, and the next recovery picture (long-term request 2) unmarks them
// (operation 2). A recovery picture predicts from one long-term reference
// still in use (or the caller's named reference when it is usable), and its
// marking drops the short-term references it may not trust: all of them in
// the plain list when list 0 holds every reference (with `single` the next
// pictures take the recovery picture or a later one anyway), those of its
// layer and above with layer quotas.
//
// Transcoding (a hint mapper, SetHintMapper): the plain list follows the
// decoded stream's references. A P picture predicts from the picture the
// decoded one named first in its list 0 (the newest held one when that is
// not held, which the mapper's `firstRefMissing` byte tells); a long-term
// picture is one whose decoded picture was long-term or not a reference (the
// latter in the highest index, kept for them); and the marking mirrors the
// decoded stream's: a held short-term picture that the decoded stream holds
// as long-term becomes long-term (operation 3), a held long-term picture the
// decoded stream no longer holds leaves (operation 2). The operations are
// planned with the header (BuildMarkingCommands) and carried out on the
// lists when the picture is stored (ApplyHintMarking).
//
// Threads: the encoder core's thread only; slices read the list's pictures.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/base/slice_header.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/util/result.h"

namespace ns_avc {

struct rvcTrcHintMapper;

struct rvcEncRefSettings {
    int32_t capacity = 1;          // max_num_ref_frames
    int32_t long_term = 0;         // 1: long-term references chosen by the list
    int32_t long_term_period = 0;  // reference pictures between long-term pictures
    int32_t long_term_count = 1;   // LongTermFrameIdx values in use: 0 .. count - 1
    int32_t single = 0;            // 1: one reference per picture, moved to the head
    // Screen content with temporal layers: short-term slots per temporal
    // layer (all 0: the sliding window over every layer). A layer holding its
    // quota drops its own oldest short-term picture by an explicit marking
    // command when the next picture of that layer is stored.
    int32_t layer_quota[5] = {};
    // Screen content with long-term mode: LongTermFrameIdx values per
    // temporal layer (all 0: the indices are not split by layer), and 1 to
    // fill every layer's share first (see above).
    int32_t layer_lt_quota[5] = {};
    int32_t layer_lt_fill = 0;
    // 1: a picture of a higher temporal layer may be demoted to the layer
    // of the oldest short-term picture of a full buffer (ConsiderDemotion).
    int32_t demotion = 0;
};

// A receiver's invalidation request for the long-term references (see
// rvcEncPictureInput). Picture ids are 16-bit and compared with wrap-around
// relative to the current picture's id.
struct rvcEncInvalidation {
    int32_t request = 0;          // 0 none, 1 to 3
    int32_t layer_bound = 0;      // request 1: temporal ids layer_bound - 1 and above
    int32_t picture_id_bound = 0; // requests 1 and 2: pictures newer than this one
    int32_t keep_picture_id = -1; // request 3: the base-layer picture that stays
};

// A picture's reference syntax as the caller decided it (a transcoder that
// mirrors another stream's references), instead of the list's own choice:
// - list 0 of a P picture is the initial list (short-term by descending
//   PicNum, long-term by ascending LongTermPicNum) re-ordered by the
//   modification commands (up to idc 3) and cut to list0_active entries;
//   there are at most list0_active commands and each names a held reference;
// - the marking is dec_ref_pic_marking as a decoder applies it: IDR
//   (long_term_reference_flag), the sliding window, or operations 1 to 6 (up
//   to operation 0). Every operation must name a held reference, long-term
//   indices must lie within MaxLongTermFrameIdx as the stream set it, and the
//   references after the marking must fit max_num_ref_frames.
// Records that break a rule are refused before anything is written.
struct rvcEncRefRecords {
    int32_t list0_active = 1;
    int32_t modification_flag = 0;
    std::array<rvcListModification, 64> modification{};
    int32_t no_output_of_prior_pics_flag = 0;
    int32_t long_term_reference_flag = 0;
    int32_t adaptive_ref_pic_marking_mode_flag = 0;
    std::array<rvcMarkingOperation, 64> operations{};
};

struct rvcEncRefEntry {
    std::unique_ptr<rvcEncPicture> picture;
    int32_t frame_num = 0;
    int32_t temporal_id = 0;
    int32_t picture_id = 0;
    bool long_term = false;
    int32_t long_term_idx = 0;
    // A long-term reference still usable: false once an invalidation
    // request expired it (it stays held until it is unmarked or its index
    // is given to a new long-term picture).
    bool in_use = true;
    bool idr = false;   // stored as an IDR picture
    int64_t order = 0;  // counts the pictures stored since the list was opened
};

class rvcCEncReflist {
public:
    // The screen-content list (rvcCScEncReflist) when screenContent is 1,
    // else the plain one, numbering pictures modulo maxFrameNum (a power of
    // two, 16 .. 65536); null with *result set when maxFrameNum is not such
    // a value (kBadConfig) or the list cannot be allocated (kNoMemory).
    static std::unique_ptr<rvcCEncReflist> Create(uint32_t instanceId, ns_util::rvcResult* result,
                                                  int32_t screenContent, int32_t maxFrameNum);

    rvcCEncReflist() = default;
    rvcCEncReflist(uint32_t instanceId, int32_t maxFrameNum) : instanceId_(instanceId), maxFrameNum_(maxFrameNum) {}
    virtual ~rvcCEncReflist() = default;
    rvcCEncReflist(const rvcCEncReflist&) = delete;
    rvcCEncReflist& operator=(const rvcCEncReflist&) = delete;

    uint32_t instance_id() const { return instanceId_; }
    int32_t max_frame_num() const { return maxFrameNum_; }
    // The screen-content list.
    virtual bool screen_content() const { return false; }

    // The transcoding hint mapper of the picture about to be coded (null:
    // none; not owned) and that picture's id. Only a mapper whose decoded
    // picture carries its marking record counts; the screen-content list
    // consults it in MarkIdrRequest alone.
    void SetHintMapper(rvcTrcHintMapper* mapper, int32_t currentPictureId);
    // Whether the reference decisions follow a decoded stream (see above).
    bool follows_hints() const;

    // Empties the list; kBadConfig when the settings cannot be kept (a
    // long-term index count that leaves no room for a short-term reference;
    // layer quotas, which only the screen-content list keeps).
    ns_util::rvcResult Open(const rvcEncRefSettings& settings);
    virtual void Reset();

    // Decides the current picture's long-term request (0 or 1) for an IDR
    // (idr true), I (intra) or P picture of the given temporal id;
    // `suggested`: the screen analysis asks for a long-term picture (used
    // with layer long-term quotas in fill mode).
    // `recovery`: the picture answers an invalidation request (request 2).
    virtual int32_t DecideLongTerm(bool idr, int32_t temporalId, bool intra = false, bool suggested = false,
                                   bool recovery = false);
    // DecideLongTerm of an IDR picture: long-term (1) in long-term mode, else 0.
    int32_t MarkIdrRequest();
    // The request of a picture that never becomes long-term (a static
    // picture repeating its reference): 0.
    int32_t ClearLongTermRequest();
    // For a P picture of temporal id *tid with the given long-term request,
    // after DecideLongTerm: a long-term picture without a usable long-term
    // reference (index in use, temporal id not above *tid) becomes an IDR
    // picture (*idr set, *tid 0). A short-term picture, when allowed and
    // with demotion on, in a full buffer without a usable long-term
    // reference, takes the lower temporal id of the oldest short-term
    // picture when that picture is the only one of its layer: it becomes
    // that layer's newest reference while the oldest drops out.
    void ConsiderDemotion(bool allowed, int32_t request, bool* idr, int32_t* tid) const;
    // Takes the long-term references the request names out of use (nothing
    // with request 0 or outside long-term mode); returns how many. With layer
    // long-term quotas the base long-term reference always stays. The picture
    // with id currentPictureId is about to be coded.
    int32_t ExpireLongTermRefs(const rvcEncInvalidation& request, int32_t currentPictureId);
    // Whether a recovery picture of temporal id tid has a long-term reference to predict from.
    bool HasUsableLongTerm(int32_t tid) const;
    // Layer long-term quotas: with apply set, idx is the index the next
    // long-term picture of the layer should take when it may (a long-term
    // reference it repeats); apply 0 withdraws it. The plain list has no
    // layer quotas and ignores it.
    virtual void SetLongTermIndex(int32_t /*apply*/, int32_t /*idx*/) {}
    // Long-term indices split by layer (the screen-content list only).
    virtual bool layered_long_term() const { return false; }
    // The run of LongTermFrameIdx values of a layer: [*first, *end) (empty
    // without layer long-term quotas).
    virtual void LayerLongTermRange(int32_t /*tid*/, int32_t* first, int32_t* end) const { *first = *end = 0; }
    // The base long-term reference's index (-1 none).
    virtual int32_t GetBaseLayerLongTermIndex() const { return -1; }
    // With layer quotas: the frame_num of the short-term picture that a new
    // short-term picture of temporal id tid drops (its layer's oldest, when
    // the layer is full); -1 none (always, in the plain list).
    int32_t GetDroppedFrameNum(int32_t tid) const;
    // Per temporal layer 1 when a short-term picture of that layer is held
    // in the layer's current chain (the screen-content list only: all 0 in
    // the plain list, whose short-term pictures are not kept per layer).
    virtual void GetLayerFlags(uint8_t flags[5]) const;
    // Whether the next long-term index must be chosen again: it lies outside
    // the long-term index count, or it is held by a reference in use while
    // another index is free.
    bool NeedsLongTermIndex() const;

    // The reference a single-reference list 0 holds (see BuildList0): the
    // forced one, else the newest usable one; null when there is none.
    const rvcEncRefEntry* SelectReferences(int32_t currFrameNum, int32_t tid, int32_t forcedPictureId,
                                           bool recovery) const;
    // List 0 for a P picture with frame_num currFrameNum and temporal id tid:
    // fills refs (index = ref_idx) and the header's num_ref_idx and
    // modification fields; kNoReference when no usable picture is held.
    // With forcedPictureId >= 0 the list holds only the reference coded with
    // that picture id (kNoReference when it is not held); a recovery picture
    // takes it only when it is usable, else the newest long-term reference
    // in use. While an expired long-term picture is held, list 0 holds one
    // usable reference.
    ns_util::rvcResult BuildList0(int32_t currFrameNum, int32_t tid, std::vector<const rvcEncPicture*>* refs,
                                  rvcCSliceHdrWriter* header, int32_t forcedPictureId = -1,
                                  bool recovery = false);
    // List 0 holding exactly `order` (entries of this list), in that order,
    // signalled by modification commands for every position; kNoReference
    // when order is empty.
    ns_util::rvcResult BuildOrderedList0(int32_t currFrameNum, const std::vector<const rvcEncRefEntry*>& order,
                                         std::vector<const rvcEncPicture*>* refs, rvcCSliceHdrWriter* header) const;
    // The held references a picture of temporal id tid may predict from:
    // short-term newest first, then long-term by index.
    std::vector<const rvcEncRefEntry*> Eligible(int32_t tid) const;
    // PicNum of a held entry for a picture with frame_num currFrameNum.
    int32_t PicNumOf(const rvcEncRefEntry& e, int32_t currFrameNum) const { return PicNum(e, currFrameNum); }
    // The header's marking fields for a reference picture with the given
    // request: the IDR's flags, else BuildMarkingCommands.
    ns_util::rvcResult SetIdrMarking(bool idr, int32_t currFrameNum, int32_t request, rvcCSliceHdrWriter* header,
                                     int32_t tid = 0);
    // dec_ref_pic_marking of a non-IDR reference picture of temporal id tid.
    // Following hints it plans the operations it writes (see above):
    // enc_core_error::kHintMarking when the decoded stream holds as
    // short-term a picture this list holds as long-term, kHintList when it
    // holds the long-term picture of the reserved highest index or a full
    // buffer leaves no short-term picture to drop.
    ns_util::rvcResult BuildMarkingCommands(int32_t currFrameNum, int32_t request, rvcCSliceHdrWriter* header,
                                            int32_t tid = 0);
    // Stores the coded reference picture (the effect of the marking above).
    // The pictures of the references the marking drops are kept for
    // TakeReleased instead of being freed. (Their source pictures are the
    // source list's, rvcCEncSrclist, marked in step from the same header.)
    void MarkCurrent(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum, int32_t temporalId,
                     int32_t pictureId, int32_t request);
    // Moves the pictures of the references dropped since the last call into
    // `reconstructions` (appended); the list keeps none of them.
    void TakeReleased(std::vector<std::unique_ptr<rvcEncPicture>>* reconstructions);
    // Caller records (rvcEncRefRecords): list 0 of a P picture with frame_num
    // currFrameNum, with the header's num_ref_idx and modification fields.
    ns_util::rvcResult BuildRecordList0(int32_t currFrameNum, const rvcEncRefRecords& records,
                                        std::vector<const rvcEncPicture*>* refs, rvcCSliceHdrWriter* header) const;
    // Checks the records' marking against the held references and writes it
    // into the header's marking fields; nothing changes in the list.
    ns_util::rvcResult CheckRecordMarking(bool idr, int32_t currFrameNum, const rvcEncRefRecords& records,
                                          rvcCSliceHdrWriter* header) const;
    // Stores the coded picture with the records' marking (checked above).
    // *frameNumReset: an operation 5 made it frame_num 0.
    void MarkCurrentByRecords(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum, int32_t temporalId,
                              int32_t pictureId, const rvcEncRefRecords& records, bool* frameNumReset);
    // MaxLongTermFrameIdx as the stream last set it (-1: no long-term frame indices).
    int32_t max_long_term_frame_idx() const { return maxLtIdx_; }
    // Counts a coded picture that stayed out of the list (non-reference).
    void CountNonReference() {
        if (s_.long_term) ++framesSinceLt_;
        PublishLongTermRefs();
    }

    int32_t short_term_count() const { return static_cast<int32_t>(shortTerm_.size()); }
    int32_t long_term_count() const { return static_cast<int32_t>(longTerm_.size()); }
    const std::vector<rvcEncRefEntry>& short_terms() const { return shortTerm_; }
    const std::vector<rvcEncRefEntry>& long_terms() const { return longTerm_; }
    int32_t next_long_term_idx() const { return nextLtIdx_; }
    // The newest reference held (null when empty): the last reconstruction a P picture can use.
    const rvcEncRefEntry* Newest() const;
    // The picture id of the newest reference held that a picture may still
    // predict from (ids compared with wrap-around relative to the current
    // picture's, currentPictureId; the first of equal ids); *id is left
    // alone when there is none.
    void GetNewestReferenceId(int32_t currentPictureId, int32_t* id) const;
    // The screen-content reference id of a picture of temporal id tid with
    // the long-term request `request` (see rvcCScEncReflist); *id is left
    // alone when there is none. Nothing in the plain list.
    virtual void GetLayerReferenceId(int32_t /*tid*/, int32_t /*currFrameNum*/, int32_t* /*id*/,
                                     int32_t /*request*/ = 0) const {}
    // In long-term mode, after each coded picture: the long-term references
    // in use, in ascending index (the flag is 1 for the base long-term
    // reference of the screen-content list).
    struct PublishedRef {
        uint16_t picture_id = 0;
        uint8_t temporal_id = 0;
        int32_t flag = 0;
    };
    const PublishedRef* published_long_term_refs() const { return published_.data(); }
    int32_t published_count() const { return publishedCount_; }

private:
protected:
    // DecideLongTerm's start for every list: true with *request set when
    // the picture is decided before any layer rule (outside long-term mode,
    // or an IDR picture).
    bool DecidedWithoutLayers(bool idr, bool intra, int32_t* request);
    // Open's check of the layer quotas: the plain list keeps none.
    virtual ns_util::rvcResult CheckLayerSettings(const rvcEncRefSettings& settings) const;
    // With layer quotas: the short-term picture a new short-term picture of
    // temporal id tid drops (its layer's oldest, when the layer is full); -1 none.
    virtual int32_t LayerDropIndex(int32_t /*tid*/) const { return -1; }
    // Whether a picture of temporal id tid may predict from the entry.
    virtual bool IsEligible(const rvcEncRefEntry& e, int32_t tid) const;
    // BuildMarking of a long-term picture of temporal id tid: the operations
    // 1 that drop short-term pictures, from ops[*k] on (*k advanced).
    virtual void AddShortTermDrops(int32_t currFrameNum, bool recovery, int32_t tid, rvcMarkingOperation* ops,
                                   int32_t* k) const;
    // MarkCurrent of a long-term picture (request 1, or 2 for a recovery picture).
    virtual void StoreLongTerm(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request);
    // Whether an invalidation request expires a long-term reference in use
    // (newer: its picture is newer than the request's bound).
    virtual bool ExpiresOnRequest(const rvcEncRefEntry& e, const rvcEncInvalidation& req, bool newer) const;
    // After MarkCurrent stored a picture.
    virtual void PictureStored() {}

    // An operation 1 dropping the short-term entry e.
    void DropOperation(const rvcEncRefEntry& e, int32_t currFrameNum, rvcMarkingOperation* op) const;
    // Operation 1 of a recovery picture: the expired long-term references leave.
    void EraseExpired();
    // The current entry e becomes long-term with index idx (the picture
    // holding idx leaves); slide: else the oldest short-term picture leaves a full buffer.
    void InsertLongTerm(rvcEncRefEntry e, int32_t idx, bool slide);
    int32_t PicNum(const rvcEncRefEntry& e, int32_t currFrameNum) const;
    // The index the next long-term picture (of temporal id tid) takes: the
    // lowest one not in use, else the next one in turn.
    virtual void ChooseLongTermIndex(int32_t tid);
    // Fills the published table (see published_long_term_refs).
    void PublishLongTermRefs();
    // Following hints: the operations 3 and 2 that make the held references
    // match the decoded stream's, written from ops[*k] on and kept for
    // ApplyHintMarking.
    ns_util::rvcResult PlanHintMarking(int32_t currFrameNum, rvcMarkingOperation* ops, int32_t* k);
    // Carries out the planned operations on the lists.
    void ApplyHintMarking();
    // Following hints: the lowest index below the reserved highest one that
    // no reference in use (nor a planned conversion) holds, else the index of
    // the oldest long-term picture among the first ones.
    void ChooseHintLongTermIndex();
    // Picture ids compared with wrap-around relative to the current picture's.
    int32_t UnwrapId(int32_t id) const;
    bool IdxHeld(int32_t idx) const;
    // Held by a long-term reference in use.
    bool IdxInUse(int32_t idx) const;

    rvcEncRefSettings s_;
    std::vector<rvcEncRefEntry> shortTerm_;  // newest first
    std::vector<rvcEncRefEntry> longTerm_;   // ascending LongTermFrameIdx
    int32_t nextLtIdx_ = 0;
    int32_t framesSinceLt_ = 0;
    bool pendingIntra_ = false;     // the picture DecideLongTerm saw last is an I picture
    bool pendingRecovery_ = false;  // ... and answers an invalidation request
    rvcTrcHintMapper* hint_ = nullptr;
    int32_t currentPictureId_ = 0;
    // Following hints: the operations planned for the current picture
    // (1 drop a short-term PicNum, 2 a long-term index, 3 turn a short-term
    // PicNum into a long-term index), in order.
    struct PendingOperation {
        int32_t code = 0;
        int32_t picNum = 0;
        int32_t index = 0;
    };
    std::vector<PendingOperation> pendingHintOps_;
    int32_t pendingFrameNum_ = 0;  // the frame_num the operations were planned for
    int64_t chosenRefOrder_ = -1;  // the entry BuildList0 put first (-1 none)

private:
    // The references by number only, as a marking sees them: newest first
    // for short-term, ascending index for long-term.
    struct NumberedRef {
        int64_t order = 0;
        int32_t frame_num = 0;
        int32_t long_term_idx = -1;  // -1: short-term
    };
    struct MarkingOutcome {
        std::vector<NumberedRef> shortTerm, longTerm;
        int32_t currentLongTermIdx = -1;  // -1: the current picture is short-term
        int32_t maxLtIdx = -1;
        bool frameNumReset = false;
    };
    // The records' marking on the held references; kBadRefRecords when a
    // decoder could not apply it.
    ns_util::rvcResult ApplyRecordMarking(bool idr, int32_t currFrameNum, const rvcEncRefRecords& records,
                                          MarkingOutcome* out) const;
    // Puts the held pictures in the places an outcome gives them (the current
    // entry e included); the pictures of the references it drops are released.
    void TakeOutcome(const MarkingOutcome& outcome, rvcEncRefEntry e);
    // MarkCurrent's marking on the entries (pictures aside).
    void StoreEntry(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request);
    int32_t LongTermInUse() const;

    uint32_t instanceId_ = 0;
    int32_t maxFrameNum_ = kEncMaxFrameNum;
    int32_t lastLtIdx_ = -1;
    int32_t maxLtIdx_ = -1;  // MaxLongTermFrameIdx of the stream (-1: none)
    int64_t stored_ = 0;
    // The pictures of dropped references, until TakeReleased.
    std::vector<std::unique_ptr<rvcEncPicture>> releasedPictures_;
    std::array<PublishedRef, 16> published_{};
    int32_t publishedCount_ = 0;
};

}  // namespace ns_avc
