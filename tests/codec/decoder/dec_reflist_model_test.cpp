// Random streams of IDR and P pictures (sliding window, memory management
// control operations, frame_num gaps and wrap) through the reference list,
// checked against a set-based model written from the standard's marking
// rules: after every picture the references must be the model's, list 0 of
// every P picture must be the model's initial list, and exactly the
// references hold memory.
#include "reflist_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <tuple>

namespace ns_avc::test {
namespace {

struct ModelRef {
    int32_t frameNum = 0;
    bool longTerm = false;
    int32_t longTermIdx = 0;
    int64_t serial = 0;  // frame_num steps since the IDR when marked (not compared)
    // Identifies a reference by frame_num while it is short-term and by its index once it is
    // long-term. Since false sorts before true, short-term references come first. Equality also
    // checks frameNum, so a long-term index that holds the wrong frame is noticed.
    auto key() const { return std::make_tuple(longTerm, longTerm ? longTermIdx : frameNum); }
    bool operator<(const ModelRef& o) const { return key() < o.key(); }
    bool operator==(const ModelRef& o) const { return key() == o.key() && frameNum == o.frameNum; }
};

// Decoded reference picture marking for frames, as the standard states it
// over the set of reference frames.
class MarkingModel {
public:
    MarkingModel(int32_t maxRef, int32_t maxFrameNum) : maxRef_(maxRef), maxFrameNum_(maxFrameNum) {}

    // A frame_num above the current one must come from before the wrap, so it is made negative:
    // with MaxFrameNum 16 and current 2, frame 14 becomes -2 and sorts as older than frame 1.
    int32_t PicNum(const ModelRef& r, int32_t currFrameNum) const {
        return r.frameNum > currFrameNum ? r.frameNum - maxFrameNum_ : r.frameNum;
    }
    int32_t Shorts() const {
        return static_cast<int32_t>(std::count_if(refs.begin(), refs.end(), [](auto& r) { return !r.longTerm; }));
    }
    int32_t Longs() const { return static_cast<int32_t>(refs.size()) - Shorts(); }

    // An IDR picture leaves only itself. As a long-term reference it takes index 0, which also
    // becomes the highest allowed index; otherwise -1 means that no long-term index may be used.
    void Idr(bool longTerm) {
        refs.clear();
        serial = 0;
        refs.push_back({0, longTerm, 0, 0});
        maxLongTermIdx = longTerm ? 0 : -1;
        prevRefFrameNum = 0;
    }

    // 8.2.5.3 for a frame with frame_num fn (also for inferred frames).
    void SlidingWindow(int32_t fn) {
        // Removes one reference only when the set is full and has a short-term one. Long-term
        // references count towards the limit but are never dropped here. The Shorts() test also
        // ensures that oldest is found before the erase.
        if (Shorts() + Longs() == std::max(maxRef_, 1) && Shorts() > 0) {
            auto oldest = refs.end();
            for (auto it = refs.begin(); it != refs.end(); ++it)
                if (!it->longTerm && (oldest == refs.end() || PicNum(*it, fn) < PicNum(*oldest, fn))) oldest = it;
            refs.erase(oldest);
        }
    }

    // Adds each skipped frame_num as a short-term reference, sliding the window every time. With
    // prevRefFrameNum 14, MaxFrameNum 16 and fn 1, it adds 15 and 0 and leaves prevRefFrameNum at
    // 0, so fn is then the direct successor.
    void FillGap(int32_t fn) {
        for (int32_t n = (prevRefFrameNum + 1) % maxFrameNum_; n != fn; n = (n + 1) % maxFrameNum_) {
            SlidingWindow(n);
            refs.push_back({n, false, 0, ++serial});
            prevRefFrameNum = n;
        }
    }

    void Slide(int32_t fn) {
        // The window must slide before the current picture is added, or that picture would count
        // against its own limit.
        SlidingWindow(fn);
        refs.push_back({fn, false, 0, ++serial});
        prevRefFrameNum = fn;
    }

    // 8.2.5.4 (no operation 5 in these streams).
    void Adaptive(int32_t fn, const std::vector<rvcMarkingOperation>& ops) {
        bool currentLong = false;
        int32_t currentIdx = 0;
        for (const auto& op : ops) {
            // Operations 1 and 3 name a picture by its distance from the current one: with fn 5
            // and a coded value of 1, picNumX is 3. It may be negative after a wrap, which matches
            // PicNum.
            const int32_t picNumX = fn - (op.difference_of_pic_nums_minus1 + 1);
            switch (op.memory_management_control_operation) {
            case 1:
                std::erase_if(refs, [&](auto& r) { return !r.longTerm && PicNum(r, fn) == picNumX; });
                break;
            case 2:
                // For frames LongTermPicNum equals the long-term index, so the two compare
                // directly.
                std::erase_if(refs, [&](auto& r) { return r.longTerm && r.longTermIdx == op.long_term_pic_num; });
                break;
            case 3:
                // The index must be freed before the short-term picture takes it; in the other
                // order the erase would also remove the picture just converted.
                std::erase_if(refs, [&](auto& r) { return r.longTerm && r.longTermIdx == op.long_term_frame_idx; });
                for (auto& r : refs)
                    if (!r.longTerm && PicNum(r, fn) == picNumX) {
                        r.longTerm = true;
                        r.longTermIdx = op.long_term_frame_idx;
                    }
                break;
            case 4:
                // A coded 0 gives -1, which removes every long-term reference.
                maxLongTermIdx = op.max_long_term_frame_idx_plus1 - 1;
                std::erase_if(refs, [&](auto& r) { return r.longTerm && r.longTermIdx > maxLongTermIdx; });
                break;
            case 6:
                std::erase_if(refs, [&](auto& r) { return r.longTerm && r.longTermIdx == op.long_term_frame_idx; });
                // Only noted here: the current picture joins the set after the loop, so no
                // operation in the script can act on it.
                currentLong = true;
                currentIdx = op.long_term_frame_idx;
                break;
            default:
                break;
            }
        }
        refs.push_back({fn, currentLong, currentIdx, ++serial});
        prevRefFrameNum = fn;
    }

    // 8.2.4.2.1: short-term by descending PicNum, then long-term by
    // ascending LongTermPicNum (as PicNum and 100 + LongTermPicNum).
    std::vector<int32_t> List0(int32_t fn) const {
        std::vector<int32_t> s, l;
        // The offset of 100 lets long-term entries share one integer list with PicNum values. The
        // two groups are sorted separately, in opposite directions.
        for (auto& r : refs) (r.longTerm ? l : s).push_back(r.longTerm ? 100 + r.longTermIdx : PicNum(r, fn));
        std::sort(s.rbegin(), s.rend());
        std::sort(l.begin(), l.end());
        s.insert(s.end(), l.begin(), l.end());
        return s;
    }

    // Kept in the order of marking, not sorted, with the newest at the back. RandomScript relies
    // on this when it pops the current picture again.
    std::vector<ModelRef> refs;
    int32_t maxLongTermIdx = -1;
    int32_t prevRefFrameNum = 0;
    int64_t serial = 0;

private:
    int32_t maxRef_;
    int32_t maxFrameNum_;
};

// Found by GoogleTest through the argument's namespace, so failed comparisons print readable
// references.
void PrintTo(const ModelRef& r, std::ostream* os) {
    *os << "frame " << r.frameNum;
    if (r.longTerm) *os << " long " << r.longTermIdx;
}

// Takes the decoder's references in the model's form, sorted so that the order of its lists does
// not matter. The serial stays 0, as comparison ignores it.
std::vector<ModelRef> Actual(const rvcCDecReflist& list) {
    std::vector<ModelRef> v;
    for (int32_t i = 0; i < list.shortCount(); ++i) v.push_back({list.shortAt(i)->frameNum, false, 0});
    for (int32_t i = 0; i < list.longCount(); ++i)
        v.push_back({list.longAt(i)->frameNum, true, list.longAt(i)->longTermFrameIdx});
    std::sort(v.begin(), v.end());
    return v;
}

// A valid operation script for the picture with frame_num fn: it never leaves
// more references than maxRef.
std::vector<rvcMarkingOperation> RandomScript(std::mt19937& rng, const MarkingModel& model, int32_t fn,
                                              int32_t maxRef, const std::vector<int32_t>& forcedFrameNums) {
    // Each operation is tried on this copy at once, so the next one is chosen from the references
    // that really remain.
    MarkingModel trial = model;
    std::vector<rvcMarkingOperation> ops;
    for (int32_t forced : forcedFrameNums) {
        const ModelRef r{forced, false, 0, 0};
        // The inverse of picNumX in Adaptive: fn 5 and PicNum 3 give a coded difference of 1.
        const rvcMarkingOperation op{1, fn - trial.PicNum(r, fn) - 1, 0, 0, 0};
        trial.Adaptive(fn, {op});
        trial.refs.pop_back();
        ops.push_back(op);
    }
    // The pointer leads into trial.refs and is valid only until trial changes, so the operation is
    // built from it before Adaptive runs. It is null when there is no reference of that kind.
    auto pick = [&](bool longTerm) -> const ModelRef* {
        std::vector<const ModelRef*> c;
        for (auto& r : trial.refs)
            if (r.longTerm == longTerm) c.push_back(&r);
        return c.empty() ? nullptr : c[rng() % c.size()];
    };
    const int32_t n = 1 + static_cast<int32_t>(rng() % 3);
    for (int32_t k = 0; k < n; ++k) {
        rvcMarkingOperation op;
        switch (rng() % 4) {
        case 0:
            if (const ModelRef* r = pick(false)) op = {1, fn - trial.PicNum(*r, fn) - 1, 0, 0, 0};
            break;
        case 1:
            if (const ModelRef* r = pick(true)) op = {2, 0, r->longTermIdx, 0, 0};
            break;
        case 2:
            // Operation 3 needs an allowed index, so it is used only after an IDR picture or
            // operation 4 has raised the limit to 0 or more.
            if (trial.maxLongTermIdx >= 0) {
                if (const ModelRef* r = pick(false)) {
                    op = {3, fn - trial.PicNum(*r, fn) - 1, 0,
                          static_cast<int32_t>(rng() % (trial.maxLongTermIdx + 1)), 0};
                }
            }
            break;
        default:
            op = {4, 0, 0, 0, static_cast<int32_t>(rng() % 4)};
            break;
        }
        // The chosen kind had no suitable reference. A zero operation has to be left out, since in
        // the syntax it ends the list.
        if (op.memory_management_control_operation == 0) continue;
        trial.Adaptive(fn, {op});
        trial.refs.pop_back();  // Adaptive adds the current picture
        ops.push_back(op);
    }
    rvcMarkingOperation six;
    const bool withSix = trial.maxLongTermIdx >= 0 && rng() % 3 == 0;
    if (withSix) {
        six = {6, 0, 0, static_cast<int32_t>(rng() % (trial.maxLongTermIdx + 1)), 0};
        // Operation 6 is chosen now but appended last. Its index is freed in the trial here, so
        // the loop below does not drop another reference for room that it already gains.
        std::erase_if(trial.refs, [&](auto& r) { return r.longTerm && r.longTermIdx == six.long_term_frame_idx; });
    }
    // Room for the current picture: drop the oldest short-term references.
    while (static_cast<int32_t>(trial.refs.size()) + 1 > maxRef) {
        const ModelRef* oldest = nullptr;
        for (auto& r : trial.refs)
            if (!r.longTerm && (!oldest || trial.PicNum(r, fn) < trial.PicNum(*oldest, fn))) oldest = &r;
        // Falls back to a long-term reference when no short-term one is left. front() exists,
        // because with maxRef at least 1 the loop runs only while the set is not empty.
        rvcMarkingOperation op = oldest ? rvcMarkingOperation{1, fn - trial.PicNum(*oldest, fn) - 1, 0, 0, 0}
                                        : rvcMarkingOperation{2, 0, trial.refs.front().longTermIdx, 0, 0};
        trial.Adaptive(fn, {op});
        trial.refs.pop_back();
        ops.push_back(op);
    }
    if (withSix) ops.push_back(six);
    // May be empty when no operation found a target and there was room; the caller then uses the
    // sliding window.
    return ops;
}

TEST(DecReflistModel, RandomStreamsMatchTheStandardsMarking) {
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        // The seed spreads the settings: 1 to 6 references, MaxFrameNum 16 for odd seeds so that
        // it wraps often, and gaps for every third seed.
        const int32_t maxRef = 1 + static_cast<int32_t>(seed % 6);
        const int32_t maxFrameNum = seed % 2 ? 16 : 256;
        const bool gaps = seed % 3 == 0;
        SCOPED_TRACE(testing::Message() << "seed " << seed << " max_num_ref_frames " << maxRef << " MaxFrameNum "
                                        << maxFrameNum << (gaps ? " gaps" : ""));
        ReflistHarness h(maxRef, maxFrameNum, false, gaps);
        MarkingModel model(maxRef, maxFrameNum);
        int32_t frameNum = 0;
        for (int32_t pic = 0; pic < 600; ++pic) {
            SCOPED_TRACE(testing::Message() << "picture " << pic);
            PictureSpec spec;
            if (pic == 0 || rng() % 40 == 0) {
                spec.kind = pickind::idr;
                spec.pSlice = false;
                spec.marking.long_term_reference_flag = rng() % 4 == 0 ? 1 : 0;
                frameNum = 0;
                spec.frameNum = 0;
                ASSERT_EQ(h.Decode(spec), 0);
                model.Idr(spec.marking.long_term_reference_flag != 0);
                // Needs no sorting, as an IDR picture leaves exactly one reference.
                ASSERT_EQ(Actual(*h.list), model.refs);
                continue;
            }
            // A short-term reference lives less than one frame_num cycle (the
            // stream drops it in time), so a gap may not age one beyond that.
            auto oldestShortAge = [&](int64_t atSerial) {
                int64_t age = 0;
                for (auto& r : model.refs)
                    if (!r.longTerm) age = std::max(age, atSerial - r.serial);
                return age;
            };
            // Counts from the last reference picture, so a picture after a non-reference one
            // repeats its frame_num: after reference 4, a non-reference 5 is followed by another
            // 5.
            frameNum = (model.prevRefFrameNum + 1) % maxFrameNum;
            // A gap needs a short-term picture to slide (or room).
            const int32_t jump = 1 + static_cast<int32_t>(rng() % 5);
            // The jump skips one to five numbers. The serial passed is the one the current picture
            // would get after the gap is filled, so with MaxFrameNum 16 no short-term reference
            // gets older than 14 steps.
            if (gaps && rng() % 8 == 0 && model.Longs() < maxRef &&
                oldestShortAge(model.serial + 1 + jump) <= maxFrameNum - 2)
                frameNum = (frameNum + jump) % maxFrameNum;
            spec.frameNum = frameNum;
            spec.reference = rng() % 6 != 0;
            spec.pSlice = rng() % 5 != 0;
            // Filled before the script is made, so the script can name the inferred frames and
            // list 0 is expected to contain them.
            if (frameNum != (model.prevRefFrameNum + 1) % maxFrameNum) model.FillGap(frameNum);
            std::vector<int32_t> forced;
            // References about to outlive a frame_num cycle must be dropped explicitly, as their
            // numbers would become ambiguous. Waiting for a reference picture is harmless, since
            // the serial does not advance on the others.
            for (auto& r : model.refs)
                if (!r.longTerm && model.serial + 1 - r.serial >= maxFrameNum - 2) forced.push_back(r.frameNum);
            std::vector<rvcMarkingOperation> script;
            // A sliding window needs a short-term picture to drop when the list
            // is full; otherwise the stream must say what to drop.
            const bool mustScript = (model.Shorts() == 0 && model.Longs() >= maxRef) || !forced.empty();
            if (spec.reference && (mustScript || rng() % 2 == 0))
                script = RandomScript(rng, model, frameNum, maxRef, forced);
            if (!script.empty()) {
                spec.marking.adaptive_ref_pic_marking_mode_flag = 1;
                for (size_t i = 0; i < script.size(); ++i) spec.marking.operations[i] = script[i];
            }
            ASSERT_EQ(h.Begin(spec), 0);
            if (spec.pSlice) {
                // Checked between Begin and End, while the current picture is not yet marked and
                // so must not be in its own list.
                ASSERT_EQ(h.List0(), model.List0(frameNum));
            }
            ASSERT_EQ(h.End(spec), 0);
            // The model is updated only after decoding, by the sliding window or by the script. A
            // non-reference picture leaves it unchanged.
            if (spec.reference && script.empty()) model.Slide(frameNum);
            if (spec.reference && !script.empty()) model.Adaptive(frameNum, script);
            auto expected = model.refs;
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(Actual(*h.list), expected);
            // Exactly the references may still hold memory, so a non-reference picture or a
            // dropped reference that is not released shows up here.
            ASSERT_EQ(h.Outstanding(), static_cast<int32_t>(expected.size()));
        }
    }
}

}  // namespace
}  // namespace ns_avc::test
