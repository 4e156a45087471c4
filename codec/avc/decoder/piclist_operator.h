// Base of every picture list of the codec (decoder, transcoder and encoder
// reference lists, encoder source lists): four list-editing operations that
// subclasses may observe, and the marking primitives that change a picture's
// marking fields together with its place in the short-term and long-term
// arrays.
//
// Array convention: in the short-term array the first shortCount entries are
// the short-term references, most recently marked first; the entry at
// shortCount is the current picture; the rest are the DPB's other pictures.
// The long-term array holds longCount long-term references in ascending
// LongTermFrameIdx. Both have room for every DPB picture.
//
// Threads: changed only by the thread that decodes or encodes pictures.
#pragma once

#include "codec/avc/decoder/dpb_manager.h"

#include <cstdint>

namespace ns_avc {

using rvcPicList = rvcCYuvPicture**;

class rvcCPiclistoperator {
public:
    explicit rvcCPiclistoperator(rvcCDpbMgr* dpb) : dpb_(dpb) {}
    virtual ~rvcCPiclistoperator() = default;
    rvcCPiclistoperator(const rvcCPiclistoperator&) = delete;
    rvcCPiclistoperator& operator=(const rvcCPiclistoperator&) = delete;

    void SetLimits(int32_t listLimit, int32_t pictureCount) {
        listLimit_ = listLimit;
        pictureCount_ = pictureCount;
    }
    int32_t listLimit() const { return listLimit_; }
    int32_t pictureCount() const { return pictureCount_; }
    int32_t maxFrameNum() const { return maxFrameNum_; }

    // List editing.
    virtual void Swap(rvcPicList list, int32_t i, int32_t j);
    // Moves entry `from` to `to`; the entries between shift towards `from`.
    virtual void Move(rvcPicList list, int32_t from, int32_t to);
    // Shifts entries at..end-1 up by one (entry `end` is overwritten) and
    // stores the picture at `at`, unless it already sits there.
    virtual void Insert(rvcPicList list, rvcCYuvPicture* picture, int32_t end, int32_t at);
    // Clears entry `at` and moves the empty entry to end-1.
    virtual void Remove(rvcPicList list, int32_t end, int32_t at);

    // Marking primitives.
    static ns_util::rvcResult rvc_unmark_reference_picture(rvcCYuvPicture* picture);
    static ns_util::rvcResult rvc_release_current_picture(rvcCYuvPicture* picture);
    static ns_util::rvcResult rvc_acquire_current_picture(rvcCDpbMgr* dpb, rvcCYuvPicture* picture);
    ns_util::rvcResult TakeUnmarked(rvcCYuvPicture** out, rvcPicList list, int32_t index);
    ns_util::rvcResult UnmarkAllButCurrent(rvcPicList shortArray, int32_t* shortCount, rvcPicList longArray,
                                           int32_t* longCount, rvcCYuvPicture* current, int32_t position);
    ns_util::rvcResult UnmarkShortTermPic(rvcPicList shortArray, int32_t* shortCount, int32_t picNum,
                                          int32_t longCount);
    // The same for the short-term picture at `index` (< shortCount).
    ns_util::rvcResult UnmarkShortTermAt(rvcPicList shortArray, int32_t* shortCount, int32_t index,
                                         int32_t longCount);
    ns_util::rvcResult UnmarkLongTermPic(rvcPicList longArray, int32_t* longCount, int32_t longTermPicNum,
                                         rvcPicList shortArray);
    ns_util::rvcResult UnmarkLongTermAbove(rvcPicList longArray, int32_t* longCount, int32_t maxIdx,
                                           rvcPicList shortArray);
    void MarkShortTerm(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount);
    void MarkGapFrame(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount);
    void MarkHeld(rvcPicList list, int32_t* position, int32_t index);
    ns_util::rvcResult rvc_assign_long_term_frame_idx(rvcPicList longArray, int32_t* longCount, int32_t idx,
                                                      rvcPicList shortArray, int32_t* shortCount, int32_t index);
    // PicNum = FrameNumWrap relative to currentFrameNum; copies the pointers.
    void ComputePicNums(int32_t currentFrameNum, rvcPicList list, int32_t count, rvcPicList outList,
                        int32_t* outCount) const;
    void CopyLongTermPicNums(rvcPicList list, int32_t count, rvcPicList outList, int32_t* outCount) const;

    static void SetReference(rvcCYuvPicture* p);
    static void SetGapFrame(rvcCYuvPicture* p);
    static void SetLongTerm(rvcCYuvPicture* p, int32_t longTermFrameIdx, int32_t longTermPicNum);
    static void SetHeld(rvcCYuvPicture* p);

protected:
    ns_util::rvcResult UnmarkLongTermAt(rvcPicList longArray, int32_t* longCount, int32_t index,
                                        rvcPicList shortArray);
    void MarkFront(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount, uint32_t state);

    rvcCDpbMgr* dpb_;
    int32_t maxFrameNum_ = 0;
    int32_t listLimit_ = -1;
    int32_t pictureCount_ = -1;
};

}  // namespace ns_avc
