/*
 * Keeps a decoder's reference pictures in two pointer arrays and marks, moves and releases them.
 * The short array starts with the counted short-term pictures, goes on with unmarked ones and ends
 * in one null slot per long-term picture; the long array holds those pictures at its front in
 * rising longTermFrameIdx. Unmarking a picture also releases its buffer, and the picture then
 * returns to the unmarked part of the short array. Counts are passed in by the caller, and the
 * slot arithmetic depends on them matching the arrays.
 */
#include "codec/avc/decoder/piclist_operator.h"

#include "codec/avc/decoder/decoder_result.h"

namespace ns_avc {

using ns_util::rvcResult;

void rvcCPiclistoperator::Swap(rvcPicList list, int32_t i, int32_t j) {
    if (i == j) return;
    rvcCYuvPicture* t = list[i];
    list[i] = list[j];
    list[j] = t;
}

// Takes one entry out and closes the gap, keeping the order of the others: in A B C D, moving 0 to
// 2 gives B C A D.
void rvcCPiclistoperator::Move(rvcPicList list, int32_t from, int32_t to) {
    rvcCYuvPicture* moving = list[from];
    if (from < to) {
        for (int32_t i = from; i < to; ++i) list[i] = list[i + 1];
    } else {
        for (int32_t i = from; i > to; --i) list[i] = list[i - 1];
    }
    list[to] = moving;
}

// Shifts the entries from at up by one and overwrites the one at end, so end must be a free slot.
// When end equals at this is a plain store.
void rvcCPiclistoperator::Insert(rvcPicList list, rvcCYuvPicture* picture, int32_t end, int32_t at) {
    if (list[at] == picture) return;
    for (int32_t i = end; i > at; --i) list[i] = list[i - 1];
    list[at] = picture;
}

// Closes the gap within the first end entries and leaves the null last among them: A B C D with
// end 3 and at 0 becomes B C null D.
void rvcCPiclistoperator::Remove(rvcPicList list, int32_t end, int32_t at) {
    list[at] = nullptr;
    Move(list, at, end - 1);
}

namespace {
rvcResult unmark_and_release(rvcCYuvPicture* picture, uint32_t site) {
    // Done before the checks, so a picture is unmarked even when releasing its buffer fails.
    picture->ClearMarking();
    if (picture->IsExternal()) return rvcDecFail(site, deckind::external_planes);
    if (!picture->provider()) return rvcDecFail(site + 1, deckind::missing_object);
    if (picture->memory()) {
        picture->provider()->Release(picture->memory(), 0);
        // Forgetting the memory keeps a second unmark from releasing it again; a picture without
        // memory passes as success.
        picture->PlaceMemory(nullptr, 0);
    }
    return 0;
}
}  // namespace

rvcResult rvcCPiclistoperator::rvc_unmark_reference_picture(rvcCYuvPicture* picture) {
    return unmark_and_release(picture, 100);
}

rvcResult rvcCPiclistoperator::rvc_release_current_picture(rvcCYuvPicture* picture) {
    return unmark_and_release(picture, 110);
}

rvcResult rvcCPiclistoperator::rvc_acquire_current_picture(rvcCDpbMgr*, rvcCYuvPicture* picture) {
    picture->markingState = marking::current;
    if (picture->IsExternal()) return rvcDecFail(120, deckind::external_planes);
    ns_util::rvcCAllocator* provider = picture->provider();
    if (!provider) return rvcDecFail(121, deckind::missing_object);
    if (!picture->memory()) {
        // A buffer is attached just when none is there, and a failure is reported as 122 whatever
        // code AttachBuffer gave.
        const rvcResult r = AttachBuffer(picture);
        if (ns_util::rvcFailed(r)) return rvcDecFail(122, deckind::missing_object);
    }
    // A provider that does not own the buffers needs its callback, and the picture then takes a
    // reference, also when its memory was already attached.
    if (!provider->owns()) {
        if (!provider->callback()) return rvcDecFail(123, deckind::missing_object);
        return AddRefBuffer(picture);
    }
    return 0;
}

// *out is written on success only.
rvcResult rvcCPiclistoperator::TakeUnmarked(rvcCYuvPicture** out, rvcPicList list, int32_t index) {
    const rvcResult r = rvc_unmark_reference_picture(list[index]);
    if (ns_util::rvcFailed(r)) return r;
    *out = list[index];
    return 0;
}

rvcResult rvcCPiclistoperator::UnmarkAllButCurrent(rvcPicList shortArray, int32_t* shortCount, rvcPicList longArray,
                                                   int32_t* longCount, rvcCYuvPicture* current, int32_t position) {
    for (int32_t i = 0; i < pictureCount_; ++i) {
        // The current picture goes to the slot the caller asks for and the loop below passes over
        // it. If it is not in the list, nothing is swapped.
        if (shortArray[i] == current) {
            Swap(shortArray, i, position);
            break;
        }
    }
    for (int32_t i = 0; i < pictureCount_; ++i) {
        // Walks all pictureCount_ slots, not just the counted ones, so null slots have to be
        // skipped. A failure returns before either count is reset.
        if (!shortArray[i] || shortArray[i] == current) continue;
        const rvcResult r = rvc_unmark_reference_picture(shortArray[i]);
        if (ns_util::rvcFailed(r)) return r;
    }
    *shortCount = 0;
    for (int32_t i = 0; i < pictureCount_; ++i) longArray[i] = nullptr;
    *longCount = 0;
    return 0;
}

rvcResult rvcCPiclistoperator::UnmarkShortTermAt(rvcPicList shortArray, int32_t* shortCount, int32_t index,
                                                 int32_t longCount) {
    const rvcResult r = rvc_unmark_reference_picture(shortArray[index]);
    if (ns_util::rvcFailed(r)) return r;
    // The target is the last slot before the nulls. With five pictures and one long-term, A B C D
    // null and index 1 become A C D B null.
    Move(shortArray, index, pictureCount_ - longCount - 1);
    --*shortCount;
    return 0;
}

// Unmarks the first match; a picNum that is not found counts as success and changes nothing.
rvcResult rvcCPiclistoperator::UnmarkShortTermPic(rvcPicList shortArray, int32_t* shortCount, int32_t picNum,
                                                  int32_t longCount) {
    for (int32_t i = 0; i < *shortCount; ++i) {
        if (shortArray[i]->picNum == picNum) return UnmarkShortTermAt(shortArray, shortCount, i, longCount);
    }
    return 0;
}

rvcResult rvcCPiclistoperator::UnmarkLongTermAt(rvcPicList longArray, int32_t* longCount, int32_t index,
                                                rvcPicList shortArray) {
    rvcCYuvPicture* p = longArray[index];
    const rvcResult r = rvc_unmark_reference_picture(p);
    if (ns_util::rvcFailed(r)) return r;
    // The first null slot, worked out before the count drops: five pictures with two long-term
    // give slot 3. The picture goes back there, so that the short array again has one null fewer.
    const int32_t at = pictureCount_ - *longCount;
    Insert(shortArray, p, at, at);
    Remove(longArray, *longCount, index);
    --*longCount;
    return 0;
}

rvcResult rvcCPiclistoperator::UnmarkLongTermPic(rvcPicList longArray, int32_t* longCount, int32_t longTermPicNum,
                                                 rvcPicList shortArray) {
    for (int32_t i = 0; i < *longCount; ++i) {
        if (longArray[i]->longTermPicNum == longTermPicNum) return UnmarkLongTermAt(longArray, longCount, i, shortArray);
    }
    return 0;
}

rvcResult rvcCPiclistoperator::UnmarkLongTermAbove(rvcPicList longArray, int32_t* longCount, int32_t maxIdx,
                                                   rvcPicList shortArray) {
    // The search restarts after each removal because the later entries have moved down. With
    // indices 0, 2, 3 and maxIdx 1, it removes 2 and then 3. Each round shortens the list, so the
    // loop ends.
    for (;;) {
        int32_t found = -1;
        for (int32_t i = 0; i < *longCount; ++i) {
            if (longArray[i]->longTermFrameIdx > maxIdx) {
                found = i;
                break;
            }
        }
        if (found < 0) return 0;
        const rvcResult r = UnmarkLongTermAt(longArray, longCount, found, shortArray);
        if (ns_util::rvcFailed(r)) return r;
    }
}

// Puts the newest picture first and pushes those before index back by one.
void rvcCPiclistoperator::MarkFront(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount,
                                    uint32_t state) {
    rvcCYuvPicture* p = shortArray[index];
    p->markingState = state;
    p->longTermFrameIdx = 0;
    p->longTermPicNum = 0;
    Move(shortArray, index, 0);
    // At the limit the count stays, and the oldest counted picture slips out of the counted range.
    // With listLimit_ 4, one long-term and three short-term pictures, the count remains 3.
    if (longCount + *shortCount < listLimit_) ++*shortCount;
}

void rvcCPiclistoperator::MarkShortTerm(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount) {
    MarkFront(shortArray, shortCount, index, longCount, marking::reference);
}

void rvcCPiclistoperator::MarkGapFrame(rvcPicList shortArray, int32_t* shortCount, int32_t index, int32_t longCount) {
    MarkFront(shortArray, shortCount, index, longCount, marking::gap_frame);
}

// Reads *position but does not advance it.
void rvcCPiclistoperator::MarkHeld(rvcPicList list, int32_t* position, int32_t index) {
    SetHeld(list[index]);
    Swap(list, index, *position);
}

// Turns a counted short-term picture into a long-term one. A new idx adds an entry; an idx already
// in use replaces its picture, which is unmarked.
rvcResult rvcCPiclistoperator::rvc_assign_long_term_frame_idx(rvcPicList longArray, int32_t* longCount, int32_t idx,
                                                              rvcPicList shortArray, int32_t* shortCount,
                                                              int32_t index) {
    rvcCYuvPicture* p = shortArray[index];
    p->longTermFrameIdx = idx;
    p->longTermPicNum = idx;
    p->markingState = marking::reference;
    int32_t found = -1;
    int32_t position = *longCount;
    for (int32_t i = 0; i < *longCount; ++i) {
        if (longArray[i]->longTermFrameIdx == idx) {
            found = i;
            break;
        }
        // The list is sorted, so the first larger index is the insertion point: idx 2 goes between
        // 0 and 3. Without one the picture goes to the end.
        if (longArray[i]->longTermFrameIdx > idx) {
            position = i;
            break;
        }
    }
    if (found < 0) {
        Insert(longArray, p, *longCount, position);
        // Uses the count from before the increment: the null lands just in front of the existing
        // ones, making one per long-term picture again.
        Remove(shortArray, pictureCount_ - *longCount, index);
        ++*longCount;
        --*shortCount;
        return 0;
    }
    // The slot past the counted entries serves as scratch space for the swap, which leaves the
    // displaced picture there and the order intact.
    longArray[*longCount] = p;
    Swap(longArray, *longCount, found);
    Remove(shortArray, pictureCount_ - *longCount, index);
    --*shortCount;
    rvcCYuvPicture* displaced = longArray[*longCount];
    longArray[*longCount] = nullptr;
    const rvcResult r = rvc_unmark_reference_picture(displaced);
    const int32_t at = pictureCount_ - *longCount - 1;
    // The displaced picture takes the slot that p left null, as the number of long-term pictures
    // has not changed. The error is returned only afterwards, so that the picture stays in the
    // list even when its release fails.
    shortArray[at] = displaced;
    return r;
}

void rvcCPiclistoperator::ComputePicNums(int32_t currentFrameNum, rvcPicList list, int32_t count, rvcPicList outList,
                                         int32_t* outCount) const {
    for (int32_t i = 0; i < count; ++i) {
        rvcCYuvPicture* p = list[i];
        // A frame number above the current one was sent before the counter wrapped, so it is made
        // negative. With maxFrameNum_ 16 and current 2, frame 14 becomes -2 and frame 1 stays 1.
        p->picNum = p->frameNum > currentFrameNum ? p->frameNum - maxFrameNum_ : p->frameNum;
        if (outList) outList[i] = p;
    }
    if (outCount) *outCount = count;
}

void rvcCPiclistoperator::CopyLongTermPicNums(rvcPicList list, int32_t count, rvcPicList outList,
                                              int32_t* outCount) const {
    for (int32_t i = 0; i < count; ++i) {
        // When decoding frames, H.264 sets the long-term picture number equal to the long-term
        // frame index.
        list[i]->longTermPicNum = list[i]->longTermFrameIdx;
        if (outList) outList[i] = list[i];
    }
    if (outCount) *outCount = count;
}

void rvcCPiclistoperator::SetReference(rvcCYuvPicture* p) {
    p->markingState = marking::reference;
    p->longTermFrameIdx = p->longTermPicNum = 0;
}

void rvcCPiclistoperator::SetGapFrame(rvcCYuvPicture* p) {
    p->markingState = marking::gap_frame;
    p->longTermFrameIdx = p->longTermPicNum = 0;
}

// The state is the same one SetReference gives, so markingState alone does not tell long-term from
// short-term; the array that holds the picture does.
void rvcCPiclistoperator::SetLongTerm(rvcCYuvPicture* p, int32_t longTermFrameIdx, int32_t longTermPicNum) {
    p->markingState = marking::reference;
    p->longTermFrameIdx = longTermFrameIdx;
    p->longTermPicNum = longTermPicNum;
}

void rvcCPiclistoperator::SetHeld(rvcCYuvPicture* p) {
    p->markingState = marking::held;
    p->longTermFrameIdx = p->longTermPicNum = 0;
}

}  // namespace ns_avc
