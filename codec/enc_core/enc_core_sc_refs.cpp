// The screen-content core's choice of references for a P picture (see
// rvcEncStreamConfig::sc_multi_reference).
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/sc_ref_select.h"
#include "codec/enc_core/sc_scene_check.h"

namespace ns_avc {

namespace {

rvcScenePicture ScenePicture(const rvcEncPicture& p, int32_t tid, rvcScStaticInfo* info) {
    rvcScenePicture s;
    s.y = p.y();
    s.u = p.u();
    s.v = p.v();
    s.stride = p.stride_y();
    s.width = p.width();
    s.height = p.height();
    s.temporal_layer = static_cast<uint8_t>(tid);
    // No picture counts as the previous one: the analysis then compares
    // every reference itself instead of taking the caller's unchanged map.
    s.picture_num = 0;
    s.info = info;
    return s;
}

}  // namespace

int32_t rvcCEncoderCore::MatchMoves(const rvcEncRegionList& moves, const rvcEncPicture& previous, uint8_t* map) {
    // Vertical vectors stay within the level's range (a quarter below it).
    const int32_t maxDy = cfg_.level_idc >= 31 ? 384 : cfg_.level_idc >= 21 ? 192 : 96;
    const rvcCEncDistortion& d = *scDistortion_;
    const int64_t s = source_->stride_y(), cs = source_->stride_c();
    int32_t added = 0;
    for (int32_t r = 0; r < moves.count; ++r) {
        const rvcEncRegion& g = moves.regions[r];
        const int32_t dx = static_cast<int16_t>(g.displacement & 0xFFFF);
        const int32_t dy = static_cast<int16_t>(static_cast<uint32_t>(g.displacement) >> 16);
        // Odd displacements put the chroma between samples: only whole-sample
        // chroma repeats exactly.
        if ((dx == 0 && dy == 0) || (dx & 1) || (dy & 1) || dx < -2000 || dx > 2000 || dy < -maxDy || dy > maxDy)
            continue;
        // The macroblocks wholly inside the region whose displaced block lies in the picture.
        const int32_t c0 = std::max(0, (g.x + 15) / 16), r0 = std::max(0, (g.y + 15) / 16);
        const int32_t c1 = std::min(widthMbs_, (g.x + g.width) / 16), r1 = std::min(heightMbs_, (g.y + g.height) / 16);
        for (int32_t row = r0; row < r1; ++row)
            for (int32_t col = c0; col < c1; ++col) {
                const int32_t mb = row * widthMbs_ + col;
                const int32_t x = 16 * col, y = 16 * row;
                if (map[mb] != 0 || x + dx < 0 || y + dy < 0 || x + dx + 16 > cfg_.width || y + dy + 16 > cfg_.height)
                    continue;
                const int64_t yo = int64_t{y} * s + x, co = int64_t{y / 2} * cs + x / 2;
                const int64_t ry = int64_t{y + dy} * s + x + dx, rc = int64_t{(y + dy) / 2} * cs + (x + dx) / 2;
                if (!d.equal16x16(source_->y() + yo, s, previous.y() + ry, s) ||
                    !d.equal8x8(source_->u() + co, cs, previous.u() + rc, cs) ||
                    !d.equal8x8(source_->v() + co, cs, previous.v() + rc, cs))
                    continue;
                map[mb] = 2;
                scDisplacements_[static_cast<size_t>(mb)] = g.displacement;
                ++added;
            }
    }
    return added;
}

ns_util::rvcResult rvcCEncoderCore::ChooseScreenReferences(int32_t tid, int32_t frameNum, const rvcEncRegionList* moves,
                                                            rvcEncPictureType* type) {
    std::vector<const rvcEncRefEntry*> eligible;
    for (const rvcEncRefEntry* e : refList_->Eligible(tid))
        if (e->source != nullptr && eligible.size() < scRefMaps_.size()) eligible.push_back(e);
    if (eligible.empty()) return 0;  // the plain list (sources not kept)
    const size_t n = eligible.size();
    const int32_t mbs = widthMbs_ * heightMbs_;
    std::vector<rvcScStaticInfo> infos(n);
    std::vector<rvcScenePicture> pictures(n);
    std::vector<const rvcScenePicture*> refs(n);
    for (size_t k = 0; k < n; ++k) {
        infos[k].map = scRefMaps_[k].data();
        pictures[k] = ScenePicture(*eligible[k]->source, eligible[k]->temporal_id, &infos[k]);
        pictures[k].ltr_mark = eligible[k]->long_term ? 1 : 0;
        pictures[k].picture_id = eligible[k]->picture_id;
        refs[k] = &pictures[k];
    }
    scCurrent_ = ScenePicture(*source_, tid, nullptr);
    if (ns_util::rvcResult r =
            scScene_->SetPicture(&scLtr_, &scRegions_, static_cast<int8_t>(cfg_.temporal_layers), &scCurrent_))
        return r;
    scAnalysed_ = true;
    int32_t sceneCut = 0, refresh = 0;
    scScene_->Analyze(refs.data(), static_cast<int32_t>(n), scDisplacements_.data(), nullptr, &sceneCut, &refresh);
    // Moved content repeats the previous picture displaced.
    if (moves != nullptr && moves->count > 0 && moves->regions != nullptr && lastRecon_ != nullptr)
        for (size_t k = 0; k < n; ++k)
            if (eligible[k]->picture.get() == lastRecon_) {
                const int32_t added = MatchMoves(*moves, *eligible[k]->source, scRefMaps_[k].data());
                infos[k].match_count += added;
                if (added > 0 && sceneCut) {
                    // The analysis saw only the unmoved matches.
                    int32_t unmatched = 0;
                    for (int32_t mb = 0; mb < mbs; ++mb) {
                        bool any = false;
                        for (size_t j = 0; j < n && !any; ++j) any = scRefMaps_[j][static_cast<size_t>(mb)] != 0;
                        unmatched += any ? 0 : 1;
                    }
                    sceneCut = int64_t{unmatched} * 100 > int64_t{80} * mbs ? 1 : 0;
                }
                break;
            }
    // Long-term mode: the analysis may ask for a long-term picture; one
    // that would repeat a long-term reference of its own layer replaces it.
    scSuggestLt_ = refresh != 0;
    for (size_t k = 0; k < n; ++k)
        if (eligible[k]->long_term && eligible[k]->temporal_id == tid && infos[k].mostly_static) {
            refList_->SetLongTermHint(eligible[k]->long_term_idx);
            break;
        }
    if (scStaticCounter_ > 0) ++scFramesSinceStatic_;
    // The newest reference, for the static-scene check.
    const rvcEncRefEntry* newest = eligible[0];
    for (const rvcEncRefEntry* e : eligible)
        if (refList_->PicNumOf(*e, frameNum) > refList_->PicNumOf(*newest, frameNum)) newest = e;
    bool stillStatic = false;
    if (sceneCut && cfg_.sc_scene_intra) {
        *type = rvcEncPictureType::I;
        return 0;
    }
    if (sceneCut && cfg_.sc_scene_check) {
        stillStatic = rvcScCheckStaticScene(&scStaticCounter_, *newest->source, *source_, *scDistortion_);
        if (!stillStatic) {
            *type = rvcEncPictureType::I;
            return 0;
        }
        scFramesSinceStatic_ = 0;
    }
    if (cfg_.sc_scene_check && !stillStatic && scFramesSinceStatic_ > 1000 &&
        rvcScCheckStaticScene(&scStaticCounter_, *newest->source, *source_, *scDistortion_))
        scFramesSinceStatic_ = 0;
    std::vector<rvcScRefCandidate> candidates(n);
    for (size_t k = 0; k < n; ++k) {
        candidates[k].distance = frameNum - refList_->PicNumOf(*eligible[k], frameNum);
        candidates[k].matches = infos[k].match_count;
    }
    const std::vector<int32_t> order = rvcScSelectByMatch(candidates);
    std::vector<const uint8_t*> maps;
    for (int32_t k : order) maps.push_back(scRefMaps_[static_cast<size_t>(k)].data());
    const int32_t kept = rvcScBuildMatchMaps(maps, infos[static_cast<size_t>(order[0])].match_count, mbs,
                                             scMatchMap_.data(), scRefIndexMap_.data());
    for (int32_t k = 0; k < kept; ++k) scOrder_.push_back(eligible[static_cast<size_t>(order[static_cast<size_t>(k)])]);
    return 0;
}

}  // namespace ns_avc
