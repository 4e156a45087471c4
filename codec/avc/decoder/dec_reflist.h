// The decoder's reference list: the short-term and long-term reference
// pictures, the picture to decode into, reference picture list 0 of each P
// slice (initialisation and modification), frame_num gap filling and the
// decoded reference picture marking (IDR, sliding window, memory management
// control operations). Only frames and only list 0 exist.
//
// rvcCScDecReflist is the screen-content form: a side record per picture,
// its own rule for which picture to drop, and a log of the marking applied
// (which the transcoder writes out again).
//
// Threads: used only by the decoder core's decoding thread, between slices.
#pragma once

#include "codec/avc/decoder/piclist_operator.h"
#include "codec/avc/decoder/slice_records.h"

#include <array>
#include <cstdint>

namespace ns_avc {

// The marking a screen-content list applied to its last picture: the three
// flags, then operations up to an operation 0.
struct rvcMarkingLog {
    int32_t no_output_of_prior_pics_flag = 0;
    int32_t long_term_reference_flag = 0;
    int32_t adaptive_ref_pic_marking_mode_flag = 0;
    // Room for every operation of a record, an eviction after an operation 6,
    // a final eviction and the terminating entry.
    std::array<rvcMarkingOperation, 68> operations{};
};

class rvcCDecReflist : public rvcCPiclistoperator {
public:
    static constexpr int32_t kMaxPictures = 17;
    static constexpr int32_t kListRoom = 34;

    // The screen-content form when screenContent is 1; null with the code in
    // *result when it cannot be built.
    static rvcCDecReflist* Create(uint32_t instanceId, int32_t screenContent, ns_util::rvcResult* result,
                                  rvcCDpbMgr* dpb);

    rvcCDecReflist(uint32_t instanceId, rvcCDpbMgr* dpb) : rvcCPiclistoperator(dpb), instanceId_(instanceId) {}
    ~rvcCDecReflist() override = default;

    virtual ns_util::rvcResult Init(int32_t maxRefFrames);
    virtual void Uninit() { initialised_ = 0; }
    virtual ns_util::rvcResult ReleaseCurrent();
    virtual ns_util::rvcResult FillFrameNumGap(int32_t parseOnly);
    virtual ns_util::rvcResult MarkAfterDecode(const rvcDecRefPicMarking& marking, int32_t isReference);
    virtual ns_util::rvcResult MarkIdr();
    virtual ns_util::rvcResult AdaptiveMarking();
    virtual const rvcMarkingLog* GetMarking() const { return nullptr; }

    ns_util::rvcResult TakeCurrentPicture(rvcCYuvPicture** out);
    ns_util::rvcResult RecyclePicture(rvcCYuvPicture** out);
    ns_util::rvcResult InitRefList();
    // Applies the slice's list modification. `activeEntries` (the slice's
    // num_ref_idx_l0_active_minus1 + 1) lets the list grow past the stored
    // references, so that one picture can be listed several times (each with
    // its own weights); 0 keeps the initial length.
    ns_util::rvcResult ModifyRefList(int32_t activeEntries = 0);
    ns_util::rvcResult GetPrevRef(rvcCYuvPicture** out) const;
    ns_util::rvcResult SetNalCheckMode(uint32_t mode);
    void SetMaxFrameNum(uint32_t value) {
        maxFrameNum_ = static_cast<int32_t>(value);
        maxFrameNumCopy_ = value;
    }
    void SetGapsAllowed(int32_t flag) { gapsAllowed_ = flag; }
    void SetNumbering(uint32_t on) { numbering_ = on; }
    // The current slice's list modification (the core copies it per P slice).
    void SetModification(const rvcRefListModification& m) { rvc_copy_ref_list_modification(&modification_, m); }

    // State, for the core and for tests.
    bool initialised() const { return initialised_ != 0; }
    rvcCYuvPicture* current() const { return current_; }
    int32_t shortCount() const { return shortCount_; }
    int32_t longCount() const { return longCount_; }
    rvcCYuvPicture* shortAt(int32_t i) const { return shortArray_[i]; }
    rvcCYuvPicture* longAt(int32_t i) const { return longArray_[i]; }
    int32_t list0Length() const { return list0Length_; }
    rvcCYuvPicture* list0At(int32_t i) const { return list0_[i]; }
    int32_t maxLongTermFrameIdx() const { return maxLongTermFrameIdx_; }
    int32_t prevRefFrameNum() const { return prevRefFrameNum_; }
    int32_t modificationCount() const { return modificationCount_; }
    int16_t firstRefId() const { return firstRefId_; }

protected:
    ns_util::rvcResult ResetLists();
    // PicNums of the short-term references relative to the current picture.
    void RefreshPicNums();
    int32_t CurrPicNum() const { return current_->picNum; }
    // Drops one short-term picture when operation 6 overfilled the list; a
    // logging list writes the drop at *logIndex and advances it.
    virtual ns_util::rvcResult DropForLongTerm(int32_t* logIndex);
    // Before a current picture that did not become long-term is marked after
    // the operations.
    virtual ns_util::rvcResult BeforeFinalMark(int32_t* logIndex);
    // Whether the gap filling may drop a short-term picture to make room.
    virtual bool SlidesOnGap() const { return true; }
    virtual void OnMarkingStored(const rvcDecRefPicMarking&) {}
    virtual void OnOperationApplied(int32_t, const rvcMarkingOperation&) {}

    uint32_t instanceId_;
    rvcCYuvPicture* current_ = nullptr;
    rvcCYuvPicture* prevRef_ = nullptr;
    int32_t prevRefFrameNum_ = 0;
    int32_t modificationCount_ = 0;
    int32_t modificationSecond_ = 0;
    rvcCYuvPicture** dpbPictures_ = nullptr;
    int32_t dpbCount_ = 0;
    int32_t maxRefFrames_ = 0;
    uint32_t maxFrameNumCopy_ = 0;
    int32_t maxLongTermFrameIdx_ = -1;
    int32_t gapsAllowed_ = 0;
    rvcRefListModification modification_;
    rvcDecRefPicMarking marking_;
    uint32_t nalCheckMode_ = 1;
    int32_t initialised_ = 0;
    rvcCYuvPicture* shortArray_[kMaxPictures] = {};
    int32_t shortCount_ = 0;
    rvcCYuvPicture* longArray_[kMaxPictures] = {};
    int32_t longCount_ = 0;
    rvcCYuvPicture* list0_[kListRoom] = {};
    int32_t list0Length_ = 0;
    int32_t list0LongStart_ = 0;
    int32_t list0ShortEntries_ = 0;
    int32_t list0LongEntries_ = 0;
    int32_t picNumPred_ = 0;
    int16_t firstRefId_ = 0;
    uint32_t numbering_ = 0;
    uint16_t pictureIdCounter_ = 0;
};

class rvcCScDecReflist : public rvcCDecReflist {
public:
    rvcCScDecReflist(uint32_t instanceId, rvcCDpbMgr* dpb) : rvcCDecReflist(instanceId, dpb) {}
    ~rvcCScDecReflist() override;

    ns_util::rvcResult Init(int32_t maxRefFrames) override;
    void Uninit() override;
    const rvcMarkingLog* GetMarking() const override { return &log_; }
    rvcScPictureSide* sideAt(int32_t i) const { return sides_[i]; }

protected:
    ns_util::rvcResult DropForLongTerm(int32_t* logIndex) override;
    ns_util::rvcResult BeforeFinalMark(int32_t* logIndex) override;
    bool SlidesOnGap() const override { return false; }
    void OnMarkingStored(const rvcDecRefPicMarking& m) override;
    void OnOperationApplied(int32_t logIndex, const rvcMarkingOperation& op) override;

private:
    ns_util::rvcResult EvictForScreen(int32_t logIndex);
    void FreeSides();

    rvcScPictureSide* sides_[kMaxPictures] = {};
    rvcMarkingLog log_;
};

}  // namespace ns_avc
