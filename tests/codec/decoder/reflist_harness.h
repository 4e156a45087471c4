// Drives a decoder reference list the way the decoder core does, one picture
// at a time, over a DPB whose provider counts the memory it hands out.
#pragma once

#include "codec/avc/decoder/dec_reflist.h"
#include "codec/avc/decoder/decoder_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_avc::test {

class CountingPool : public ns_util::rvcIBufferCallBack {
public:
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        blocks_.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(size)));
        *pointer = blocks_.back().get();
        *external = 0;
        ++outstanding;
        return 0;
    }
    ns_util::rvcResult AddRef(void*) override {
        ++outstanding;
        return 0;
    }
    ns_util::rvcResult Release(void*) override {
        --outstanding;
        return 0;
    }
    int32_t outstanding = 0;

private:
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

struct PictureSpec {
    int32_t frameNum = 0;
    uint8_t kind = pickind::other;  // pickind::idr for IDR pictures
    bool reference = true;
    bool pSlice = true;
    rvcDecRefPicMarking marking{};
    uint8_t layer = 0;
};

inline rvcDecRefPicMarking Mmco(std::initializer_list<rvcMarkingOperation> ops) {
    rvcDecRefPicMarking m;
    m.adaptive_ref_pic_marking_mode_flag = 1;
    int32_t i = 0;
    for (const auto& op : ops) m.operations[i++] = op;
    return m;
}

class ReflistHarness {
public:
    ReflistHarness(int32_t maxRefFrames, int32_t maxFrameNum, bool screenContent = false, bool gaps = false) {
        const rvcCropRect crop{0, 0, 32, 32};
        EXPECT_EQ(dpb.Create({32, 32}, &crop, maxRefFrames + 1), 0);
        ns_util::rvcResult r = 0;
        list.reset(rvcCDecReflist::Create(7, screenContent ? 1 : 0, &r, &dpb));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(list->Init(maxRefFrames), 0);
        list->SetMaxFrameNum(static_cast<uint32_t>(maxFrameNum));
        list->SetGapsAllowed(gaps ? 1 : 0);
        list->SetNumbering(1);
    }

    // Takes the picture to decode into and stamps it; gaps are filled for
    // non-IDR pictures.
    ns_util::rvcResult Begin(const PictureSpec& spec) {
        current = nullptr;
        ns_util::rvcResult r = list->TakeCurrentPicture(&current);
        if (ns_util::rvcFailed(r)) return r;
        current->frameNum = current->picNum = spec.frameNum;
        current->pictureKind = spec.kind;
        current->layerValue = spec.layer;
        if (spec.kind != pickind::idr) {
            r = list->FillFrameNumGap(0);
            if (ns_util::rvcFailed(r)) return r;
        }
        if (spec.pSlice && spec.kind != pickind::idr) return list->InitRefList();
        return 0;
    }

    ns_util::rvcResult End(const PictureSpec& spec) {
        // The caller gives back its reference on the output picture.
        allocator.Release(current->memory(), 0);
        const ns_util::rvcResult r = list->MarkAfterDecode(spec.marking, spec.reference ? 1 : 0);
        if (ns_util::rvcFailed(r)) return r;
        return list->RecyclePicture(nullptr);
    }

    ns_util::rvcResult Decode(const PictureSpec& spec) {
        ns_util::rvcResult r = Begin(spec);
        if (ns_util::rvcFailed(r)) return r;
        return End(spec);
    }

    // frame_nums of the short-term references, most recent first.
    std::vector<int32_t> ShortFrameNums() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->shortCount(); ++i) v.push_back(list->shortAt(i)->frameNum);
        return v;
    }
    // LongTermFrameIdx of the long-term references in order.
    std::vector<int32_t> LongIndices() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->longCount(); ++i) v.push_back(list->longAt(i)->longTermFrameIdx);
        return v;
    }
    // List 0 as PicNums (short-term) and 100 + LongTermPicNum (long-term).
    std::vector<int32_t> List0() const {
        std::vector<int32_t> v;
        for (int32_t i = 0; i < list->list0Length(); ++i) {
            const rvcCYuvPicture* p = list->list0At(i);
            v.push_back(p->longTerm ? 100 + p->longTermPicNum : p->picNum);
        }
        return v;
    }
    // Every reference and nothing else holds memory (the current picture was
    // recycled after End).
    int32_t Outstanding() const { return pool.outstanding; }

    CountingPool pool;
    ns_util::rvcCAllocator allocator{&pool};
    rvcCDpbMgr dpb{&allocator};
    std::unique_ptr<rvcCDecReflist> list;
    rvcCYuvPicture* current = nullptr;
};

}  // namespace ns_avc::test
