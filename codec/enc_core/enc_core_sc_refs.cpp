// The screen-content core's choice of references for a P picture (see
// rvcEncStreamConfig::sc_multi_reference).
#include <algorithm>

#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_sc_src_list.h"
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
    const rvcEncPicture& current = *CurrentSource();
    int32_t* const displacements = ScSources()->motion_map();
    const int64_t s = current.stride_y(), cs = current.stride_c();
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
                if (!d.Same16x16(current.y() + yo, s, previous.y() + ry, s) ||
                    !d.Same8x8(current.u() + co, cs, previous.u() + rc, cs) ||
                    !d.Same8x8(current.v() + co, cs, previous.v() + rc, cs))
                    continue;
                map[mb] = 2;
                displacements[mb] = g.displacement;
                ++added;
            }
    }
    return added;
}

ns_util::rvcResult rvcCEncoderCore::ChooseScreenReferences(int32_t tid, int32_t frameNum, const rvcEncRegionList* moves,
                                                            rvcEncPictureType* type) {
    // The references with their sources: each source record's side record
    // keeps the reference's match map, count and mostly-matched flag.
    rvcCScEncSrclist* const sources = ScSources();
    std::vector<const rvcEncRefEntry*> eligible;
    std::vector<rvcEncSourceRecord*> records;
    for (const rvcEncRefEntry* e : refList_->Eligible(tid)) {
        rvcEncSourceRecord* record =
            sources->FindReference(e->long_term, e->long_term ? e->long_term_idx : e->frame_num);
        if (record != nullptr && record->picture && record->side != nullptr && record->side->match_map != nullptr &&
            eligible.size() < rvcCEncSrclist::kListEntries) {
            eligible.push_back(e);
            records.push_back(record);
        }
    }
    if (eligible.empty()) return 0;
    const size_t n = eligible.size();
    const int32_t mbs = widthMbs_ * heightMbs_;
    std::vector<rvcScStaticInfo> infos(n);
    std::vector<rvcScenePicture> pictures(n);
    std::vector<const rvcScenePicture*> refs(n);
    for (size_t k = 0; k < n; ++k) {
        infos[k].map = records[k]->side->match_map;
        pictures[k] = ScenePicture(*records[k]->picture, eligible[k]->temporal_id, &infos[k]);
        pictures[k].ltr_mark = eligible[k]->long_term ? 1 : 0;
        pictures[k].picture_id = eligible[k]->picture_id;
        refs[k] = &pictures[k];
    }
    scCurrent_ = ScenePicture(*CurrentSource(), tid, nullptr);
    if (ns_util::rvcResult r =
            scScene_->SetPicture(&scLtr_, &scRegions_, static_cast<int8_t>(cfg_.temporal_layers), &scCurrent_))
        return r;
    scAnalysed_ = true;
    int32_t sceneCut = 0, refresh = 0;
    scScene_->Analyze(refs.data(), static_cast<int32_t>(n), sources->motion_map(), nullptr, &sceneCut, &refresh);
    // Moved content repeats the previous picture displaced.
    if (moves != nullptr && moves->count > 0 && moves->regions != nullptr && lastRecon_ != nullptr)
        for (size_t k = 0; k < n; ++k)
            if (eligible[k]->picture.get() == lastRecon_) {
                const int32_t added = MatchMoves(*moves, *records[k]->picture, records[k]->side->match_map);
                infos[k].match_count += added;
                if (added > 0 && sceneCut) {
                    // The analysis saw only the unmoved matches.
                    int32_t unmatched = 0;
                    for (int32_t mb = 0; mb < mbs; ++mb) {
                        bool any = false;
                        for (size_t j = 0; j < n && !any; ++j) any = records[j]->side->match_map[mb] != 0;
                        unmatched += any ? 0 : 1;
                    }
                    sceneCut = int64_t{unmatched} * 100 > int64_t{80} * mbs ? 1 : 0;
                }
                break;
            }
    // Long-term mode: the analysis may ask for a long-term picture; one
    // that would repeat a long-term reference of its own layer replaces it.
    scSuggestLt_ = refresh != 0;
    for (size_t k = 0; k < n; ++k) {
        records[k]->side->measure = infos[k].match_count;
        records[k]->side->flag = infos[k].mostly_static;
    }
    if (sources->FindLongTermHint(records.data(), n, nullptr, tid))
        refList_->SetLongTermIndex(1, sources->GetLongTermHint());
    int32_t& staticCounter = *sources->static_counter();
    int32_t& framesSinceStatic = *sources->frames_since_static();
    if (staticCounter > 0) ++framesSinceStatic;
    // The newest reference, for the static-scene check.
    size_t newestAt = 0;
    for (size_t k = 0; k < n; ++k)
        if (refList_->PicNumOf(*eligible[k], frameNum) > refList_->PicNumOf(*eligible[newestAt], frameNum))
            newestAt = k;
    const rvcEncPicture& newest = *records[newestAt]->picture;
    bool stillStatic = false;
    if (sceneCut && cfg_.sc_scene_intra) {
        *type = rvcEncPictureType::I;
        return 0;
    }
    if (sceneCut && cfg_.sc_scene_check) {
        stillStatic = rvcScCheckStaticScene(&staticCounter, newest, *CurrentSource(), *scDistortion_);
        if (!stillStatic) {
            *type = rvcEncPictureType::I;
            return 0;
        }
        framesSinceStatic = 0;
    }
    if (cfg_.sc_scene_check && !stillStatic && framesSinceStatic > 1000 &&
        rvcScCheckStaticScene(&staticCounter, newest, *CurrentSource(), *scDistortion_))
        framesSinceStatic = 0;
    std::vector<rvcScRefCandidate> candidates(n);
    for (size_t k = 0; k < n; ++k) {
        candidates[k].distance = frameNum - refList_->PicNumOf(*eligible[k], frameNum);
        candidates[k].matches = infos[k].match_count;
    }
    const std::vector<int32_t> order = rvcCScEncSrclist::SelectByMatch(candidates);
    std::vector<const uint8_t*> maps;
    for (int32_t k : order) maps.push_back(records[static_cast<size_t>(k)]->side->match_map);
    const int32_t kept = sources->BuildMatchMaps(maps, infos[static_cast<size_t>(order[0])].match_count);
    for (int32_t k = 0; k < kept; ++k) scOrder_.push_back(eligible[static_cast<size_t>(order[static_cast<size_t>(k)])]);
    return 0;
}

}  // namespace ns_avc
