// The mode decision's object, configuration, dispatch and decision ladders.
#include "codec/enc_core/mode_decision.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "codec/avc/mb_record.h"
#include "codec/enc_core/enc_cost_tables.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/md_helpers.h"
#include "codec/enc_core/md_sc_mode_decision.h"
#include "codec/enc_core/md_screen_content.h"

namespace ns_avc {

namespace {

constexpr uint32_t kAllocTag = 0x454d4443;  // "CDME"

// The weight doubles about every 6 QP steps (8 at 30, 16 at 36, 32 at 42) and stays at 1 for the
// lowest QPs, so rate never drops out of a cost.
constexpr uint8_t kLambda[52] = {1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,
                                 2,  2,  3,  3,  3,  4,  4,  4,  5,  6,  6,  7,  8,  9,  10, 11, 13, 14,
                                 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91};

// Planes: 12 partition positions x 3 half-sample planes, then 4 quarter-sample buffers.
constexpr size_t kPlaneBytes = 32 + (12 * 3 + 4) * 1024;

}  // namespace

// The clamp keeps a QP outside 0..51 from reading past the table.
int32_t rvcMdLambda(int32_t qp) { return kLambda[std::clamp(qp, 0, 51)]; }

// The first caller builds the tables while other threads wait in call_once. A failed build is not
// tried again: later calls return null as well.
const uint16_t* rvcMdCostTables() {
    // One set for the process (read-only once built), kept to the end.
    static std::once_flag once;
    static rvcEncCostTables* tables = nullptr;
    std::call_once(once, [] {
        if (rvc_create_encoder_cost_tables(&tables, 0x4d44) != 0) rvc_free_encoder_cost_tables(&tables);
    });
    // The entries are small and non-negative: the same bits read unsigned.
    return tables != nullptr ? reinterpret_cast<const uint16_t*>(tables->mv->storage) : nullptr;
}

// Only work that cannot fail is done here; the objects that need memory are made by Open, which
// can report an error.
rvcCModeDecision::rvcCModeDecision(uint32_t cpuFlags)
    : cpuFlags_(cpuFlags), textureKernel_(rvcSelectMbActivityKernel(cpuFlags)) {
    std::memset(srcY_, 0, sizeof srcY_);
    std::memset(ws_, 0, sizeof ws_);
    std::memset(wsC_, 0, sizeof wsC_);
}

rvcCModeDecision::~rvcCModeDecision() = default;

// Users go before what they were given pointers to: the estimator before the interpolator and the
// distortion object, the transform before the reconstruction, and the coefficient records last.
// interpWidth_ returns to 0 so that the next BeginSlice makes a new interpolator. Calling it on a
// closed object changes nothing.
ns_util::rvcResult rvcCModeDecision::Close() {
    configured_ = false;
    sliceStarted_ = false;
    access_.reset();
    intraPred_.reset();
    me_.reset();
    interp_.reset();
    interpWidth_ = 0;
    weightedPredict_.reset();
    transQuant_.reset();
    recon_.reset();
    dist_.reset();
    nbView_.reset();
    workBuf_.reset();
    rec_.reset();
    return 0;
}

ns_util::rvcResult rvcCModeDecision::Open() {
    // Open again: what the last Open made goes first.
    rvcCModeDecision::Close();
    // Close is called with its class name here and on failure, so a derived class's Close does not
    // run in the middle of its own Open.
    const ns_util::rvcResult r = OpenObjects();
    if (r != 0) rvcCModeDecision::Close();
    return r;
}

// Creates the objects in the order of their dependencies and stops at the first failure, leaving
// what exists for Open to release. The estimator is not made here, since it needs the
// configuration; SetConfig makes it.
ns_util::rvcResult rvcCModeDecision::OpenObjects() {
    rec_.reset(new (std::nothrow) rvcEncMbRecords());
    workBuf_.reset(new (std::nothrow) uint8_t[kPlaneBytes]);
    nbView_.reset(new (std::nothrow) NeighbourView());
    if (!rec_ || !workBuf_ || !nbView_) return md_error::kNoMemory;
    // The owned objects: a failure is the object's own code where it has
    // one, else a creation failure.
    ns_util::rvcResult made = 0;
    access_.reset(rvcCMbAccess::Create(&nbView_->ctx, &nbView_->cache, &nbView_->cursor, &made));
    if (!access_) return (made & 0xFFFF) != 0 ? made : md_error::kCreateFailed;
    dist_.reset(rvcCreateEncDistortion(cpuFlags_));
    intraPred_.reset(rvcCIntraPred::Create(kAllocTag, cpuFlags_));
    weightedPredict_.reset(rvcCWeightedPredict::Create(cpuFlags_));
    if (!dist_ || !intraPred_ || !weightedPredict_) return md_error::kCreateFailed;
    // The view is three macroblocks wide and the current one sits at entry 4, the middle of a 3x3
    // patch: entry 3 is to its left and entry 1 above it.
    nbView_->ctx.widthMbs = 3;
    nbView_->ctx.modeMap = nbView_->modes + 4;
    std::memset(workBuf_.get(), 0, kPlaneBytes);
    // The transform and the reconstruction work on the same block arrays of rec_, so rec_ must
    // exist before both and stay at its address while they live.
    transQuant_.reset(rvcCEncTransQuant::Create(0, cpuFlags_, rec_->lumaBlocks, rec_->chromaBlocks, rec_->lumaLevels,
                                                rec_->chromaLevels, &rec_->nonzeroHolder));
    recon_.reset(rvcCReconstruction::Create(kAllocTag, 0, cpuFlags_, 0, rec_->lumaBlocks, rec_->chromaBlocks));
    if (!transQuant_ || !recon_) return md_error::kCreateFailed;
    transQuant_->SetReconstruction(recon_.get());
    transQuant_->SetEntropyMode(0);
    return 0;
}

// Bad arguments are refused before anything is stored, so the former configuration stays in force
// after such an error. Open must have run, because the kernels are read from dist_. It can be
// called again at any time between slices to change the levels.
ns_util::rvcResult rvcCModeDecision::SetConfig(const rvcModeDecisionConfig* config, int32_t sliceQp) {
    if (config == nullptr) return md_error::kNoConfig;
    if (config->decisionLevel < 1 || config->decisionLevel > 5) return md_error::kBadDecisionLevel;
    if (config->motionLevel < 1 || config->motionLevel > 5) return md_error::kBadMotionLevel;
    if (!dist_) return md_error::kNotStarted;
    // The clamps below work on this copy; the caller's configuration keeps its own values.
    cfg_ = *config;
    // Every vector difference must stay inside the cost table: a window of
    // R whole samples, the 16-sample descent beyond it and a predictor from
    // the same window give differences up to 2 x 4 x (R + 17) quarter samples.
    const int32_t maxRange = kMdCostRange / 8 - 17;
    cfg_.searchRange = std::clamp(cfg_.searchRange, 1, maxRange);
    cfg_.matchTolerance = std::clamp(cfg_.matchTolerance, 0, 2);
    cfg_.copyGridStep = std::max(1, cfg_.copyGridStep);
    qpAdaptiveConfigured_ = cfg_.MD_adaptive;
    // Adaptive levels apply below a slice QP of 30. The low byte is compared, so a negative QP
    // such as -1 reads as 255 and switches them off.
    qpAdaptive_ = qpAdaptiveConfigured_ && (sliceQp & 0xFF) < 30 ? 1 : 0;
    cabacOn_ = cfg_.cabac != 0 ? 1 : 0;
    qualityEnhance_ = cfg_.MD_quality_enhance;
    // Motion levels 1 and 2 predict from the neighbours' costs; levels 4 and 5 measure with the
    // second kernel set, here the SATD searches instead of the SAD ones. Level 3 does neither.
    predictMvEarly_ = cfg_.motionLevel < 3;
    useSecondKernelSet_ = cfg_.motionLevel >= 4;
    // The combined intra searches of the measure the motion level searches with.
    const rvcCEncDistortion::Slots& k = dist_->slots;
    intraSearchKernels_ = useSecondKernelSet_
                              ? rvcMdIntraSearchKernels{k.Intra16x16Satd,   k.Intra4x4FourSatd, k.IntraChromaSatd,
                                                        k.Intra4x4NineSatd, k.Intra8x8NineSa8d, k.Intra8x8ThreeSa8d}
                              : rvcMdIntraSearchKernels{k.Intra16x16Sad,   k.Intra4x4FourSad, k.IntraChromaSad,
                                                        k.Intra4x4NineSad, k.Intra8x8NineSad, k.Intra8x8ThreeSad};
    // The level's rows are copied once, so DecideMb needs only the slice type, and with adaptive
    // levels the QP class, to find its routine.
    std::copy(std::begin(levelTable[cfg_.decisionLevel]), std::end(levelTable[cfg_.decisionLevel]), activeRow_);
    std::memcpy(activeQpRow_, qpLevelTable[cfg_.decisionLevel], sizeof activeQpRow_);
    // An existing estimator is kept and only initialised again with the new method, so a change of
    // level does not lose its interpolator.
    if (!me_) {
        ns_util::rvcResult r = 0;
        // The estimator's interpolator is replaced when a slice needs a wider one.
        me_.reset(new (std::nothrow) rvcCMotionEstimate(static_cast<int32_t>(kAllocTag), &r, dist_.get(), nullptr,
                                                        cpuFlags_ & 0xFFFF));
        if (!me_) return me_error::kNoObject;
        if (r != 0) {
            me_.reset();
            return r;
        }
    }
    rvcMeConfig mc;
    mc.method = static_cast<uint32_t>(cfg_.motionLevel);
    mc.cost_range = kMdCostRange;
    mc.cost_tables = rvcMdCostTables();
    // The object counts as configured only once the estimator has accepted the settings;
    // BeginSlice refuses to run before a first success.
    if (ns_util::rvcResult r = me_->Init(&mc)) return r;
    configured_ = true;
    return 0;
}

// Takes the slice's pictures and makes sure that the interpolator, the estimator and the cost
// array fit its size. DecideMb refuses macroblocks until this has succeeded once.
ns_util::rvcResult rvcCModeDecision::BeginSlice(const rvcMbDecisionSlice& slice) {
    if (!configured_) return md_error::kNotStarted;
    if (slice.source == nullptr || slice.recon == nullptr || slice.states == nullptr || slice.encoder == nullptr ||
        slice.widthMbs <= 0 || slice.heightMbs <= 0)
        return md_error::kNotStarted;
    slice_ = slice;
    // The interpolator must span the picture with its border on both sides, not just the coded
    // width.
    const int32_t width = 16 * slice.widthMbs + 2 * rvcEncPicture::kLumaBorder;
    // It is replaced only by a wider one; narrower pictures go on using what is there.
    if (!interp_ || interpWidth_ < width) {
        ns_util::rvcResult r = 0;
        interp_.reset(rvcCInterPolate::Create(kAllocTag, &r, width, cpuFlags_));
        if (!interp_) return r ? r : md_error::kNoMemory;
        interpWidth_ = width;
        ns_util::rvcResult e = 0;
        // The estimator receives its interpolator at construction, so a new interpolator calls for
        // a new estimator, set up with the same method and cost table as in SetConfig.
        std::unique_ptr<rvcCMotionEstimate> me(new (std::nothrow) rvcCMotionEstimate(
            static_cast<int32_t>(kAllocTag), &e, dist_.get(), interp_.get(), cpuFlags_ & 0xFFFF));
        if (!me) return me_error::kNoObject;
        if (e != 0) return e;
        rvcMeConfig mc;
        mc.method = static_cast<uint32_t>(cfg_.motionLevel);
        mc.cost_range = kMdCostRange;
        mc.cost_tables = rvcMdCostTables();
        if (ns_util::rvcResult r2 = me->Init(&mc)) return r2;
        me_ = std::move(me);
    }
    // The slice's own QP now decides; the value from SetConfig was provisional, as the set passes
    // a fixed 26 there.
    qpAdaptive_ = qpAdaptiveConfigured_ && (slice.sliceQp & 0xFF) < 30 ? 1 : 0;
    const size_t count = static_cast<size_t>(slice.widthMbs) * static_cast<size_t>(slice.heightMbs);
    // The costs are cleared only when the picture size changes, so a later slice of the same
    // picture does not wipe those of earlier ones.
    if (searchCosts_.size() != count) searchCosts_.assign(count, 0);
    sliceStarted_ = true;
    return 0;
}

// Indexed by slice type, 0 for P and 2 for I. DecideMb maps every type to one of these two, so the
// null entry is not reached.
const rvcCModeDecision::Routine rvcCModeDecision::prepareRow[3] = {&rvcCModeDecision::StartInterMb, nullptr,
                                                                   &rvcCModeDecision::StartIntraMb};

// The first index is the decision level 1..5. Where an entry names a virtual method, the call
// through it still reaches a derived class's override, which is how the screen-content decision
// takes over levels 3 to 5 without a table of its own.
const rvcCModeDecision::Routine rvcCModeDecision::levelTable[6][3] = {
    {nullptr, nullptr, nullptr},
    {&rvcCModeDecision::DecideInterGuided, nullptr, &rvcCModeDecision::DecideIntraGuided},
    {&rvcCModeDecision::DecideInterL2, nullptr, &rvcCModeDecision::DecideIntraL2},
    {&rvcCModeDecision::DecideInterL3, nullptr, &rvcCModeDecision::DecideIntraL3},
    {&rvcCModeDecision::DecideInterL4, nullptr, &rvcCModeDecision::DecideIntraL4},
    {&rvcCModeDecision::DecideInterL5, nullptr, &rvcCModeDecision::DecideIntraL5}};

// Levels 1, 2 and 5 keep their own routine; 3 and 4 step down or up by the QP class.
const int8_t rvcCModeDecision::qpLevelTable[6][3][3] = {
    {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}}, {{2, 2, 2}, {0, 0, 0}, {2, 2, 2}},
    {{2, 2, 4}, {0, 0, 0}, {2, 4, 4}}, {{3, 3, 5}, {0, 0, 0}, {3, 5, 5}}, {{5, 5, 5}, {0, 0, 0}, {5, 5, 5}}};

// Decides one macroblock: it loads the state around it, runs the ladder of its level, turns the
// ladder's bestKind_ into a record for the encoder, then stores what neighbours and later pictures
// will read. *out is written only on success. Macroblocks are expected in coding order, since the
// neighbours' states and costs feed the searches.
ns_util::rvcResult rvcCModeDecision::DecideMb(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) {
    if (out == nullptr || !sliceStarted_) return md_error::kNotStarted;
    const int32_t count = slice_.widthMbs * slice_.heightMbs;
    // Both ends are checked: an address before the slice's first macroblock is refused just like
    // one past the picture.
    if (mbAddr < slice_.firstMb || mbAddr >= count) return md_error::kNotStarted;
    mbAddr_ = mbAddr;
    mbX_ = mbAddr % slice_.widthMbs;
    mbY_ = mbAddr / slice_.widthMbs;
    // Type 0 is P; every other type is decided as intra.
    sliceType_ = sliceType == 0 ? 0 : 2;
    // A failed start ends the macroblock (and so the slice) with its code:
    // the routines would otherwise index the references with it.
    if (ns_util::rvcResult r = (this->*prepareRow[sliceType_])()) return r;
    // These fields are set by some ladders only, so they are cleared for each macroblock;
    // otherwise a QP change or hinted copy would leak into the next record.
    skipDist_ = 0;
    hintedCopy_ = false;
    qpChanged_ = false;
    scResidual_ = false;
    // The text information must be in place before the routine runs, because the screen-content
    // ladders branch on it and the text tolerances below are derived from it.
    ReadTextInfo(mbAddr);
    Routine routine = activeRow_[sliceType_];
    ranLevel_ = cfg_.decisionLevel;
    if (qpAdaptive_) {
        const int32_t cls = qp_ < 22 ? 0 : qp_ < 28 ? 1 : 2;
        ranLevel_ = activeQpRow_[sliceType_][cls];
        routine = levelTable[ranLevel_][sliceType_];
    }
    if (ns_util::rvcResult r = (this->*routine)()) return r;

    // The record the macroblock encoder codes.
    rvcMbDecisionRecord d;
    // -1 says that the macroblock brings no QP of its own; a real value is given only when the QP
    // was forced or the ladder changed it.
    d.qp = static_cast<int8_t>(forcedQp_ >= 0 || qpChanged_ ? qp_ : -1);
    switch (bestKind_) {
        case mdkind::kI16x16:
            d.kind = rvcMbChoice::Intra16x16;
            d.i16Mode = i16Mode_;
            break;
        case mdkind::kI4x4:
            d.kind = rvcMbChoice::Intra4x4;
            std::copy(std::begin(i4Modes_), std::end(i4Modes_), d.i4Modes);
            break;
        case mdkind::kI8x8:
            d.kind = rvcMbChoice::Intra8x8;
            std::copy(std::begin(i8Modes_), std::end(i8Modes_), d.i8Modes);
            break;
        case mdkind::kText: {
            // Both outcomes share kText; the flag set by the ladder tells a copy at a hinted
            // vector from text that is quantised.
            if (hintedCopy_) {
                d.kind = rvcMbChoice::BlockCopy;
                d.mvx = static_cast<int16_t>(hintedMv_[0]);
                d.mvy = static_cast<int16_t>(hintedMv_[1]);
                break;
            }
            // Quantised by the QP's tolerances, kept below the text's own contrast.
            d.kind = rvcMbChoice::Text;
            const rvcScTextTolerances t = rvcScTextParameters(qp_, textInfo_);
            d.textTolerance[0] = t.lumaMerge;
            d.textTolerance[1] = t.lumaFlat;
            d.textTolerance[2] = t.chromaMerge;
            d.textTolerance[3] = t.chromaFlat;
            AttachTextAnalysis(&d);
            break;
        }
        case mdkind::kSkip:
            // The vector is the encoder's own prediction; recorded for the callers.
            d.kind = rvcMbChoice::Skip;
            ComputeSkipMv();
            d.mvx = static_cast<int16_t>(skipMv_[0]);
            d.mvy = static_cast<int16_t>(skipMv_[1]);
            break;
        case mdkind::kP16x16:
            d.kind = rvcMbChoice::Inter;
            d.partition = 0;
            d.mvx = result16x16_.best_mv_x;
            d.mvy = result16x16_.best_mv_y;
            d.refIdx = static_cast<uint8_t>(refIdx_);
            d.transform8x8 = static_cast<uint8_t>(t8_);
            // An early skip whose vector is not the skip vector arrives here as a 16x16
            // macroblock, and this flag is what keeps its residual out.
            d.noResidual = static_cast<uint8_t>(earlySkip_);
            d.scResidual = static_cast<uint8_t>(scResidual_);
            break;
        case mdkind::kP16x8:
        case mdkind::kP8x16: {
            const rvcMeBlockCtx* r = bestKind_ == mdkind::kP16x8 ? result16x8_ : result8x16_;
            d.kind = rvcMbChoice::Inter;
            // The kind's number doubles as the partition code for the two-part shapes, so mdkind
            // and the record's partition values must stay in step.
            d.partition = static_cast<uint8_t>(bestKind_);
            d.mvx = r[0].best_mv_x;
            d.mvy = r[0].best_mv_y;
            d.mvx2 = r[1].best_mv_x;
            d.mvy2 = r[1].best_mv_y;
            d.refIdx = d.refIdx2 = static_cast<uint8_t>(refIdx_);
            d.transform8x8 = static_cast<uint8_t>(t8_);
            break;
        }
        default:  // 8x8, stored as P_8x8ref0 with CAVLC on reference 0
            d.kind = rvcMbChoice::Inter;
            d.partition = static_cast<uint8_t>(refIdx_ == 0 && !cabacOn_ ? 4 : 3);
            // Quadrants are not split further: each carries one vector, and all four use the same
            // reference.
            for (int32_t q = 0; q < 4; ++q) {
                d.subType[q] = 0;
                d.subRef[q] = static_cast<uint8_t>(refIdx_);
                d.subMv[q][0][0] = result8x8_[q].best_mv_x;
                d.subMv[q][0][1] = result8x8_[q].best_mv_y;
            }
            d.transform8x8 = static_cast<uint8_t>(t8_);
            break;
    }
    d.chromaMode = chromaMode_;
    if (curMap_ != nullptr) {
        // What later pictures take as this macroblock's motion.
        int32_t mv[2] = {0, 0};
        // Intra and text kinds leave the zero vector. Split macroblocks are represented by their
        // first part, the 8x8 kind by quadrant 0.
        if (bestKind_ == mdkind::kSkip) {
            mv[0] = skipMv_[0];
            mv[1] = skipMv_[1];
        } else if (d.kind == rvcMbChoice::Inter) {
            mv[0] = d.partition <= 2 ? d.mvx : d.subMv[0][0][0];
            mv[1] = d.partition <= 2 ? d.mvy : d.subMv[0][0][1];
        }
        curMap_->mv[static_cast<size_t>(mbAddr)] = md_detail::PackMv(mv[0], mv[1]);
        // An early skip is stored as kNoResidual even where it was coded as a skip.
        // IsSkipTestAllowed accepts both, so the next picture still tests for skip at this
        // position.
        curMap_->kind[static_cast<size_t>(mbAddr)] =
            static_cast<uint8_t>(earlySkip_ ? mdkind::kNoResidual : bestKind_);
        // An early-skipped macroblock repeats its reference: it keeps the
        // quality its content was coded at (the static refinement and the
        // next early skips read it).
        uint8_t mapQp = static_cast<uint8_t>(qp_);
        if (earlySkip_ && refMap_ != nullptr && static_cast<size_t>(mbAddr) < refMap_->qp.size())
            mapQp = refMap_->qp[static_cast<size_t>(mbAddr)];
        curMap_->qp[static_cast<size_t>(mbAddr)] = mapQp;
        // Only a skip that passed the test has a measured distance; other kinds and early skips
        // store 0.
        if (curMap_->skipDist.size() == curMap_->qp.size())
            curMap_->skipDist[static_cast<size_t>(mbAddr)] = bestKind_ == mdkind::kSkip && !earlySkip_ ? skipDist_ : 0;
    }
    // Neighbours decided later predict their own search cost from this entry. Kinds from kI4x4 up
    // have no such cost and store 0, and the kP8x8Ref0 kind reads the slot it shares with kP8x8.
    SearchCosts()[static_cast<size_t>(mbAddr)] =
        bestKind_ < mdkind::kI4x4 ? searchCost_[bestKind_ == mdkind::kP8x8Ref0 ? mdkind::kP8x8 : bestKind_] : 0;
    *out = d;
    return 0;
}

// Corrects the map when a macroblock was finally coded as a skip, so that the next picture's skip
// test opens at this position. The stored vector and QP are left alone, and an address outside the
// map is ignored.
void rvcCModeDecision::CodedAsSkip(int32_t mbAddr) {
    if (curMap_ == nullptr || mbAddr < 0 || static_cast<size_t>(mbAddr) >= curMap_->kind.size()) return;
    curMap_->kind[static_cast<size_t>(mbAddr)] = mdkind::kSkip;
    if (curMap_->skipDist.size() == curMap_->kind.size()) curMap_->skipDist[static_cast<size_t>(mbAddr)] = 0;
}

// ---- Shared steps -------------------------------------------------------------------------------------------

// The skip test runs when the co-located macroblock was skipped or coded
// without residual, when a neighbour was, or when the macroblock has no
// neighbour in its slice at all (the top-right one counts: a slice that starts
// at the second column of the row above leaves a row-start macroblock only that).
bool rvcCModeDecision::IsSkipTestAllowed() const {
    const int32_t colocated = colocatedKind();
    const bool colocatedSkip = colocated == mdkind::kSkip || colocated == mdkind::kNoResidual;
    const bool noNeighbour = !top_ && !left_ && !topLeft_ && !topRight_;
    return colocatedSkip || skipTestFlag_ != 0 || noNeighbour;
}

// A skip sends neither vector nor residual, so its cost is the bare SATD with no bits added.
// skipPred_ must hold the prediction, which is why the ladders call this after an accepted skip
// test.
void rvcCModeDecision::ComputeSkipCost() {
    cost_[mdkind::kSkip] = cmpCost_[mdkind::kSkip] =
        static_cast<int32_t>(ns_util::CallSatd(*dist_, 6, srcY_, 16, skipPred_, 16));
}

// The activity is measured on first use and then kept for the macroblock. texture_ is valid only
// after this call, so code that reads it directly must call this first.
bool rvcCModeDecision::Textured() {
    if (!textureKnown_) {
        texture_ = textureKernel_(srcY_, 16);
        textureKnown_ = 1;
    }
    return texture_ >= 150;
}

// Fills the neighbours in the order left, above, above right, above left. An unavailable one keeps
// its default entry, and an intra one gets reference -1 with zero vectors, so it can be available
// without matching a reference.
void rvcCModeDecision::LoadMotionNeighbours(rvcMdMotionNeighbour n[4]) const {
    // Per neighbour: its offset, the 8x8 block next to the macroblock and the 4x4 blocks (raster) read.
    struct Where {
        int32_t dx, dy, quadrant, blk0, blk1;
    };
    // The blocks read are those touching the current macroblock: 3 and 11 lie in the left
    // neighbour's right column, 12 and 14 in the bottom row of the one above. The corner
    // neighbours touch with one block, so it is named twice.
    static constexpr Where kWhere[4] = {{-1, 0, 1, 3, 11}, {0, -1, 2, 12, 14}, {1, -1, 2, 12, 12}, {-1, -1, 3, 15, 15}};
    for (int32_t k = 0; k < 4; ++k) {
        const Where& w = kWhere[k];
        n[k] = rvcMdMotionNeighbour{};
        const rvcEncMbState* m = slice_.encoder->Neighbour(mbAddr_, w.dx, w.dy);
        if (m == nullptr) continue;
        n[k].available = true;
        n[k].ref = m->intra ? int8_t{-1} : m->refs[w.quadrant];
        for (int32_t c = 0; c < 2; ++c) {
            n[k].mv[0][c] = m->intra ? int16_t{0} : m->mvs[w.blk0][c];
            n[k].mv[1][c] = m->intra ? int16_t{0} : m->mvs[w.blk1][c];
        }
        const size_t at = static_cast<size_t>(mbAddr_ + w.dy * slice_.widthMbs + w.dx);
        // Negative costs and positions outside the array read as 0.
        n[k].cost = at < searchCosts_.size() ? static_cast<uint32_t>(std::max(SearchCosts()[at], 0)) : 0u;
    }
}

void rvcCModeDecision::GatherMvCandidates(int32_t g[2]) const {
    rvcMdMotionNeighbour n[4];
    LoadMotionNeighbours(n);
    rvcMdGatherMvBound(n[0], n[1], n[2], n[3], refIdx_, g);
}

uint32_t rvcCModeDecision::PredictFromNeighbours(int32_t ref) const {
    rvcMdMotionNeighbour n[4];
    LoadMotionNeighbours(n);
    return rvcMdPredictSearchCost(n[0], n[1], n[2], n[3], ref);
}

namespace {

// The neighbours A, B and C of the rule (D in C's place when C is unavailable).
const rvcMdMotionNeighbour& NeighbourC(const rvcMdMotionNeighbour& c, const rvcMdMotionNeighbour& d) {
    return c.available ? c : d;
}

// Bit 0 A, bit 1 B, bit 2 C: the available ones, and those on ref.
void Classify(const rvcMdMotionNeighbour* abc[3], int32_t ref, uint32_t* available, uint32_t* matches) {
    *available = *matches = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        if (!abc[k]->available) continue;
        *available |= 1u << k;
        // The test for a reference of 0 or more keeps an intra neighbour, whose reference is -1,
        // from counting as a match.
        if (abc[k]->ref >= 0 && abc[k]->ref == ref) *matches |= 1u << k;
    }
}

// The larger absolute component of the one or two vectors read, in quarter samples; an unavailable
// neighbour gives 0.
int32_t Extent(const rvcMdMotionNeighbour& n, int32_t component, int32_t vectors) {
    int32_t e = std::abs(int32_t{n.mv[0][component]});
    if (vectors > 1) e = std::max(e, std::abs(int32_t{n.mv[1][component]}));
    return n.available ? e : 0;
}

}  // namespace

// Predicts what the 16x16 search will cost, choosing among the neighbours much as a motion vector
// is predicted: a single neighbour on the same reference decides alone, otherwise the median of
// three is taken. Without any neighbour the answer is 0.
uint32_t rvcMdPredictSearchCost(const rvcMdMotionNeighbour& a, const rvcMdMotionNeighbour& b,
                                const rvcMdMotionNeighbour& c, const rvcMdMotionNeighbour& d, int32_t ref) {
    const rvcMdMotionNeighbour* abc[3] = {&a, &b, &NeighbourC(c, d)};
    uint32_t available = 0, matches = 0;
    Classify(abc, ref, &available, &matches);
    uint64_t v = 0;
    // The values 1, 2 and 4 mean that exactly one of the three bits is set.
    if (matches == 1 || matches == 2 || matches == 4) {
        v = abc[matches == 1 ? 0 : matches == 2 ? 1 : 2]->cost;
    } else if (available == 0) {
        return 0;
    } else if (available == 1) {
        v = a.cost;
    } else {
        uint32_t costs[3];
        // Missing and intra neighbours enter as 0 and so pull the median down.
        for (int32_t k = 0; k < 3; ++k) costs[k] = abc[k]->available && abc[k]->ref >= 0 ? abc[k]->cost : 0u;
        // The median of three: for costs 100, 300 and 200 it is max(100, min(300, 200)) = 200.
        v = std::max(std::min(costs[0], costs[1]), std::min(std::max(costs[0], costs[1]), costs[2]));
    }
    // The prediction is set at 58/64 of the neighbours' cost, about 9 percent lower: 200 becomes
    // (11600 + 32) >> 6 = 181. The 64-bit product cannot overflow for a 32-bit cost.
    return static_cast<uint32_t>((v * 58 + 32) >> 6);
}

// Chooses its neighbours like rvcMdPredictSearchCost but takes the maximum instead of the median,
// since a bound on the motion around the macroblock is wanted. x and y are handled separately, so
// the two results may come from different neighbours.
void rvcMdGatherMvBound(const rvcMdMotionNeighbour& a, const rvcMdMotionNeighbour& b,
                        const rvcMdMotionNeighbour& c, const rvcMdMotionNeighbour& d, int32_t ref, int32_t out[2]) {
    const rvcMdMotionNeighbour* abc[3] = {&a, &b, &NeighbourC(c, d)};
    uint32_t available = 0, matches = 0;
    Classify(abc, ref, &available, &matches);
    for (int32_t comp = 0; comp < 2; ++comp) {
        const int32_t ea = Extent(a, comp, 2), eb = Extent(b, comp, 2), ec = Extent(*abc[2], comp, 1);
        if (matches == 1 || matches == 2 || matches == 4)
            out[comp] = matches == 1 ? ea : matches == 2 ? eb : ec;
        else if (available == 0)
            out[comp] = 0;
        else if (available == 1)
            out[comp] = ea;
        else
            out[comp] = std::max({ea, eb, ec});
    }
}

// Without a reference map the vector is zero and the result false; CheckMvDeviation and
// IsMvPredictorLarge ignore the result and work with the zero.
bool rvcCModeDecision::colocatedMv(int32_t c[2]) const {
    c[0] = c[1] = 0;
    if (refMap_ == nullptr) return false;
    const int32_t v = refMap_->mv[static_cast<size_t>(mbAddr_)];
    // Undoes PackMv: x is the signed low half and y the high half. The value 0x0002FFFD gives x =
    // -3 and y = 2.
    c[0] = static_cast<int16_t>(v & 0xFFFF);
    c[1] = v >> 16;
    return true;
}

// Compares the chosen inter vectors with the motion around and before the macroblock. Large on
// both sides sets mvOutlier_, small on both sides sets neither flag, and a mismatch may set
// mvDeviates_. IntraBeatsInter reads both flags, so this must run first with the inter kind, not
// the intra one.
void rvcCModeDecision::CheckMvDeviation(int32_t kind) {
    int32_t g[2], c[2];
    GatherMvCandidates(g);
    colocatedMv(c);
    // Large means 10 quarter samples, or 2.5 samples, in either component of the neighbours or of
    // the co-located vector.
    const bool neighbourLarge = g[0] >= 10 || g[1] >= 10 || std::abs(c[0]) >= 10 || std::abs(c[1]) >= 10;
    int32_t maxX = 0, maxY = 0, minX = 0, minY = 0;
    // Gathers the largest and smallest absolute components over a partition's vectors; the minimum
    // starts at INT_MAX so that the first vector replaces it.
    auto vectors = [&](const rvcMeBlockCtx* r, int32_t n) {
        maxX = maxY = 0;
        minX = minY = INT_MAX;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t ax = std::abs(int32_t{r[i].best_mv_x}), ay = std::abs(int32_t{r[i].best_mv_y});
            maxX = std::max(maxX, ax);
            maxY = std::max(maxY, ay);
            minX = std::min(minX, ax);
            minY = std::min(minY, ay);
        }
    };
    switch (kind) {
        case mdkind::kP16x16:
            maxX = minX = result16x16_.best_mv_x;
            maxY = minY = result16x16_.best_mv_y;
            break;
        case mdkind::kSkip:
            maxX = minX = skipMv_[0];
            maxY = minY = skipMv_[1];
            break;
        case mdkind::kP16x8: vectors(result16x8_, 2); break;
        case mdkind::kP8x16: vectors(result8x16_, 2); break;
        case mdkind::kP8x8:
        case mdkind::kP8x8Ref0: vectors(result8x8_, 4); break;
        default:
            break;
    }
    const bool chosenLarge = std::abs(maxX) >= 10 || std::abs(maxY) >= 10;
    if (neighbourLarge && chosenLarge) {
        mvOutlier_ = 1;
        mvDeviates_ = 0;
    } else if (!neighbourLarge && !chosenLarge) {
        mvDeviates_ = 0;
    } else {
        // Here one side is large and the other is not. The flag needs a gap of a whole sample: a
        // neighbour bound of 12 against a smallest component of 2 differs by 10 and sets it.
        mvDeviates_ = std::abs(minX - g[0]) >= 4 || std::abs(minY - g[1]) >= 4 ? 1 : 0;
    }
}

// The margin intra must meet depends on how well the motion fits. e is the intra cost, d the inter
// cost, and a tie goes to inter.
bool rvcCModeDecision::IntraBeatsInter(int32_t e, int32_t d, bool level5Form) {
    // Products in 64 bits: the costs of kinds not searched stand at INT_MAX / 2.
    const int64_t E = e, D = d;
    // Motion that disagrees with its surroundings is distrusted. Outside level 5 intra may then
    // cost up to one and a half times as much: 140 against 100 wins, as 280 < 300.
    if (mvDeviates_) return level5Form ? E < D : 2 * E < 3 * D;
    if (qp_ > 28) return E < D;
    // In flat blocks, or where motion is not large on both sides, intra must be more than a fifth
    // cheaper: 85 against 100 loses, as 425 is not below 400.
    if (!Textured() || mvOutlier_ == 0) return 5 * E < 4 * D;
    return E < D;
}

// Intra 8x8 replaces the given kind only when it is more than a fifth cheaper: against 1000, a
// cost of 799 wins and 800 does not.
void rvcCModeDecision::PreferIntra8x8(int32_t kind) {
    bestKind_ = 5 * int64_t{cost_[mdkind::kI8x8]} < 4 * int64_t{cost_[kind]} ? mdkind::kI8x8 : kind;
    bestCost_ = cost_[bestKind_];
}

// Intra 4x4 needs no margin, but a tie keeps the given kind. The comparison is with that kind's
// cost, not with bestCost_, so an earlier leader can be dropped.
void rvcCModeDecision::PreferIntra4x4(int32_t kind) {
    bestKind_ = cost_[mdkind::kI4x4] < cost_[kind] ? mdkind::kI4x4 : kind;
    bestCost_ = cost_[bestKind_];
}

// Unlike PreferIntra4x4 this measures against the current best, whatever kind holds it.
void rvcCModeDecision::TryIntra4x4() {
    SearchIntra4x4();
    if (cost_[mdkind::kI4x4] < bestCost_) {
        bestKind_ = mdkind::kI4x4;
        bestCost_ = cost_[mdkind::kI4x4];
    }
}

void rvcCModeDecision::TryIntra4x4IfTextured() {
    if (Textured()) TryIntra4x4();
}

void rvcCModeDecision::TryIntra8x8AndIntra4x4() {
    if (allowI8x8ISlice_ && Textured()) {
        SearchIntra8x8();
        if (cost_[mdkind::kI8x8] < bestCost_) {
            bestKind_ = mdkind::kI8x8;
            bestCost_ = cost_[mdkind::kI8x8];
        }
    }
    TryIntra4x4();
}

// The intra trial of the P slices at levels 5 and 4. The caller has just made Intra 16x16 the best
// kind, and the comparisons below rely on that. Blocks without texture leave with Intra 16x16
// unchanged.
void rvcCModeDecision::TryIntra8x8ThenIntra4x4(int32_t level, bool textured) {
    if (level == 5) {
        if (allowI8x8PSlice_ && textured && (mvDeviates_ || mvOutlier_)) {
            SearchIntra8x8();
            PreferIntra8x8(mdkind::kI16x16);
            // A later Intra 4x4 search is weighed against the Intra 16x16 cost, not this one.
            if (bestKind_ == mdkind::kI8x8) intra4x4AgainstBest_ = 0;
        }
        if (textured) {
            SearchIntra4x4();
            // Intra 8x8 keeps its lead only when it is more than a fifth below Intra 4x4.
            // Otherwise 4x4 and 16x16 settle it: with costs of 780, 900 and 1000 for 8x8, 4x4 and
            // 16x16, 3900 is not below 3600 and 4x4 is taken.
            if (bestKind_ == mdkind::kI8x8 && 5 * int64_t{cost_[mdkind::kI8x8]} < 4 * int64_t{cost_[mdkind::kI4x4]})
                bestCost_ = cost_[mdkind::kI8x8];
            else
                PreferIntra4x4(mdkind::kI16x16);
        }
        return;
    }
    // Level 4 asks for more before it pays for the 8x8 search: large motion counts only together
    // with an intra neighbour.
    if (allowI8x8PSlice_ && textured && ((mvOutlier_ && intraNeighbour_) || mvDeviates_)) {
        SearchIntra8x8();
        if (5 * int64_t{cost_[mdkind::kI8x8]} < 4 * int64_t{cost_[mdkind::kI16x16]}) {
            bestKind_ = mdkind::kI8x8;
            bestCost_ = cost_[mdkind::kI8x8];
        } else if (cost_[mdkind::kI8x8] < cost_[mdkind::kI16x16]) {
            // Intra 8x8 was cheaper, but not by the required fifth. That hints at fine detail, so
            // the 4x4 search runs against the Intra 16x16 cost.
            intra4x4AgainstBest_ = 1;
            TryIntra4x4();
        }
    } else if (qp_ >= 24 && textured && (mvDeviates_ || intraNeighbour_)) {
        TryIntra4x4();
    }
}

// Runs once intra has won over inter, for macroblocks whose trial left the 4x4 search out. It can
// only refine the intra choice; inter is not considered again.
void rvcCModeDecision::RecheckIntra4x4() {
    intra4x4AgainstBest_ = bestKind_ != mdkind::kI8x8;
    SearchIntra4x4();
    if (bestKind_ == mdkind::kI8x8) {
        // The same margin of a fifth as in the trials: Intra 8x8 stays only when clearly below
        // 4x4.
        if (!(5 * int64_t{cost_[mdkind::kI8x8]} < 4 * int64_t{cost_[mdkind::kI4x4]})) bestKind_ = mdkind::kI4x4;
    } else if (cost_[mdkind::kI4x4] < cost_[bestKind_]) {
        bestKind_ = mdkind::kI4x4;
    }
    bestCost_ = cost_[bestKind_];
}

// Tries the splits of a P macroblock, 8x8 first because its result tells whether the two-part
// shapes are worth searching. bestKind_ and bestCost_ must hold the result to beat.
void rvcCModeDecision::SearchInterPartitions() {
    SearchInter8x8();
    // Cost minus distortion leaves the vector bits, taken here from quadrants 1 and 2. A two-part
    // shape sends two vectors fewer than four quadrants do, so about this much could still be
    // saved.
    const int32_t bits = static_cast<int32_t>(result8x8_[1].best_cost) - result8x8_[1].best_dist +
                         static_cast<int32_t>(result8x8_[2].best_cost) - result8x8_[2].best_dist;
    // With a best cost of 1000 and 40 for the bits, an 8x8 cost of 1040 ends the search and 1039
    // continues it, even though 8x8 itself has not won.
    if (int64_t{cost_[mdkind::kP8x8]} >= int64_t{bestCost_} + bits) return;
    if (cost_[mdkind::kP8x8] < bestCost_) {
        bestKind_ = mdkind::kP8x8;
        bestCost_ = cost_[mdkind::kP8x8];
    }
    SearchInter16x8();
    // Ties go to the two-part shape, which has fewer vectors than 8x8.
    if (cost_[mdkind::kP16x8] <= bestCost_) {
        bestKind_ = mdkind::kP16x8;
        bestCost_ = cost_[mdkind::kP16x8];
    }
    SearchInter8x16();
    if (cost_[mdkind::kP8x16] <= bestCost_) {
        bestKind_ = mdkind::kP8x16;
        bestCost_ = cost_[mdkind::kP8x16];
    }
}

// Shows which quadrants the 16x16 vector predicts worse than average, as four bits, or -1 when the
// quadrants are much alike. SearchInter16x16 must have set bestMv16_ before.
int32_t rvcCModeDecision::QuadrantPattern() {
    uint32_t q[4];
    // Only the whole-sample part of the vector is used, so no interpolation is needed for this
    // estimate.
    const uint8_t* at = refY_ + (bestMv16_[1] >> 2) * refStride_ + (bestMv16_[0] >> 2);
    ns_util::CallSadQuad(*dist_, srcY_, at, refStride_, q);
    const int32_t m = static_cast<int32_t>((q[0] + q[1] + q[2] + q[3]) >> 2);
    int32_t spread = 0;
    for (uint32_t v : q) {
        // A quadrant has 64 samples, so the shift gives its mean difference per sample. SADs of
        // 1280, 1280, 256 and 256 give 20, 20, 4 and 4 around a mean of 12, a spread of 256 and
        // the pattern 12.
        const int32_t d = static_cast<int32_t>(v >> 6) - (m >> 6);
        spread += d * d;
    }
    if (spread < 20) return -1;
    return 8 * (int32_t(q[0]) > m) + 4 * (int32_t(q[1]) > m) + 2 * (int32_t(q[2]) > m) + (int32_t(q[3]) > m);
}

// The shorter form of SearchInterPartitions for level 3: the same 8x8 search and the same exit,
// then at most one of the two-part shapes, chosen by the error pattern.
void rvcCModeDecision::SearchPartitionsByShapeL3() {
    SearchInter8x8();
    const int32_t bits = static_cast<int32_t>(result8x8_[1].best_cost) - result8x8_[1].best_dist +
                         static_cast<int32_t>(result8x8_[2].best_cost) - result8x8_[2].best_dist;
    if (int64_t{cost_[mdkind::kP8x8]} >= int64_t{bestCost_} + bits) return;
    if (cost_[mdkind::kP8x8] < bestCost_) {
        bestKind_ = mdkind::kP8x8;
        bestCost_ = cost_[mdkind::kP8x8];
    }
    const int32_t pattern = QuadrantPattern();
    // 3 and 12 mean that quadrants 2 and 3, or 0 and 1, stand out as a pair, which suits two 16x8
    // halves; 5 and 10 pair them the other way.
    if (pattern == 3 || pattern == 12) {
        SearchInter16x8();
        if (cost_[mdkind::kP16x8] <= bestCost_) {
            bestKind_ = mdkind::kP16x8;
            bestCost_ = cost_[mdkind::kP16x8];
        }
    } else if (pattern == 5 || pattern == 10) {
        SearchInter8x16();
        if (cost_[mdkind::kP8x16] <= bestCost_) {
            bestKind_ = mdkind::kP8x16;
            bestCost_ = cost_[mdkind::kP8x16];
        }
    }
}

// Level 2 turns the order round: the pattern comes first and picks the single shape to search, so
// even quadrants cost no search at all. Ties stay with the earlier result here.
void rvcCModeDecision::SearchPartitionsByShapeL2() {
    const int32_t pattern = QuadrantPattern();
    if (pattern <= 0) return;
    if (pattern == 3 || pattern == 12) {
        SearchInter16x8();
        if (cost_[mdkind::kP16x8] < bestCost_) {
            bestKind_ = mdkind::kP16x8;
            bestCost_ = cost_[mdkind::kP16x8];
        }
    } else if (pattern == 5 || pattern == 10) {
        SearchInter8x16();
        if (cost_[mdkind::kP8x16] < bestCost_) {
            bestKind_ = mdkind::kP8x16;
            bestCost_ = cost_[mdkind::kP8x16];
        }
    } else if (pattern == 6 || pattern == 9) {
        SearchInter8x8();
        if (cost_[mdkind::kP8x8] < bestCost_) {
            bestKind_ = mdkind::kP8x8;
            bestCost_ = cost_[mdkind::kP8x8];
        }
    } else {
        // One or three quadrants above the mean fit no single shape, so the full search decides.
        SearchInterPartitions();
    }
}

void rvcCModeDecision::StoreIntraResult() {
    // The intra modes are in place (the record is made from them); the
    // macroblock encoder predicts and reconstructs the chosen kind itself.
    t8_ = bestKind_ == mdkind::kI8x8;
}

// Chroma is searched last, once the luma kind is settled, so it is paid for once and only by
// macroblocks that end as intra.
ns_util::rvcResult rvcCModeDecision::StoreIntra() {
    StoreIntraResult();
    SearchIntraChroma();
    return 0;
}

ns_util::rvcResult rvcCModeDecision::FinishSkip() {
    t8_ = 0;
    return 0;
}

// The common exit for inter results: a skip needs no further work beyond clearing the transform
// flag, while the other kinds go through FinishInter.
ns_util::rvcResult rvcCModeDecision::StoreInter() { return bestKind_ == mdkind::kSkip ? FinishSkip() : FinishInter(); }

// Large means a whole sample or more in either component, a stricter limit than the 2.5 samples of
// CheckMvDeviation.
bool rvcCModeDecision::IsMvPredictorLarge() const {
    int32_t g[2], c[2];
    GatherMvCandidates(g);
    colocatedMv(c);
    return g[0] >= 4 || g[1] >= 4 || std::abs(c[0]) >= 4 || std::abs(c[1]) >= 4;
}

// Decides before any search whether static content can simply be repeated. The size test comes
// first because the co-located values are read next. Each later test may refuse when repeating
// would keep a worse quality than the current QP asks for.
bool rvcCModeDecision::TryEarlySkip() {
    if (!cfg_.backgroundSkip || refMap_ == nullptr || static_cast<size_t>(mbAddr_) >= refMap_->qp.size()) return false;
    if (!staticFromRef()) return false;
    const int32_t colQp = colocatedQp();
    const int32_t colKind = colocatedKind();
    if (cfg_.backgroundQpGuard && earlySkipQpGuard() && qp_ < colQp) return false;
    // A static picture skips its static macroblocks at once unless quality enhancement asks for the tests.
    if (slice_.pictureType == 4 && !qualityEnhance_) return true;
    // Moving surroundings cast doubt on the static mark, so the normal ladder decides there.
    if (IsMvPredictorLarge()) return false;
    const bool colIntra = colKind >= mdkind::kI4x4 && colKind <= mdkind::kText;
    // Content last coded as intra is coded again as soon as the QP is finer. Other content waits
    // for a gap of 3: with a co-located QP of 30, QP 28 still skips and 27 does not. Up to a
    // co-located QP of 18 it is good enough and skips.
    if (colIntra && qp_ < colQp) return false;
    if (!colIntra && colQp - qp_ >= 3 && colQp > 18) return false;
    return true;
}

ns_util::rvcResult rvcCModeDecision::EncodeEarlySkip() {
    // The zero vector without residual: P_Skip where that is the skip
    // vector, else a 16x16 macroblock without residual.
    earlySkip_ = 1;
    ComputeSkipMv();
    SetupRequest(&result16x16_, 0, 0, 16, 16, 6);
    result16x16_.best_mv_x = result16x16_.best_mv_y = 0;
    // A skip takes its vector from the neighbours, so the zero vector can be a skip only where
    // that vector is zero and reference 0 is in use.
    bestKind_ = skipMv_[0] == 0 && skipMv_[1] == 0 && refIdx_ == 0 ? mdkind::kSkip : mdkind::kP16x16;
    t8_ = 0;
    // Where searches are predicted from the neighbours' costs, this one
    // leaves the cost its vector has: the SAD of the reference block (plus
    // the vector's bits against its predictor for a 16x16 macroblock).
    if (predictMvEarly_) {
        const auto sad = static_cast<int32_t>(ns_util::CallSad(*dist_, 6, srcY_, 16, refY_, refStride_));
        if (bestKind_ == mdkind::kSkip) {
            searchCost_[mdkind::kSkip] = sad;
        } else {
            int32_t mvp[2];
            MvPredictor(0, 0, 0, 4, 0, 0, mvp);
            result16x16_.pred_mv_x = static_cast<int16_t>(mvp[0]);
            result16x16_.pred_mv_y = static_cast<int16_t>(mvp[1]);
            const uint16_t* row = me_->cost_table(qp_);
            // The coded vector is zero, so the difference to pay for is the negated predictor.
            const int32_t cost =
                sad + static_cast<int32_t>(md_detail::BitsOf(row, -mvp[0]) + md_detail::BitsOf(row, -mvp[1]));
            result16x16_.best_cost = static_cast<uint32_t>(cost);
            searchCost_[mdkind::kP16x16] = cost;
        }
    }
    return 0;
}

// ---- Inter ladders ------------------------------------------------------------------------------------------

ns_util::rvcResult rvcCModeDecision::DecideInterL5() {
    // The early skip must come before the searches, since its purpose is to save them.
    if (TryEarlySkip()) return EncodeEarlySkip();
    return InterL5Search();
}

// The most thorough P ladder: an accepted skip does not end it, and 16x16, the splits and the
// intra kinds are all weighed. Kinds compete by cost_ within inter and within intra, while the
// final choice between the two uses cmpCost_.
ns_util::rvcResult rvcCModeDecision::InterL5Search() {
    if (IsSkipTestAllowed() && TestSkip()) {
        ComputeSkipCost();
        if (qp_ <= 32) {
            // Up to QP 32 a skip gets a bonus for the bits it saves, 8 x 8 = 64 at QP 30. Both
            // costs are lowered, so it also counts against intra.
            cost_[mdkind::kSkip] -= 8 * lambda_;
            cmpCost_[mdkind::kSkip] -= 8 * lambda_;
        }
        bestKind_ = mdkind::kSkip;
        bestCost_ = cost_[mdkind::kSkip];
    }
    SearchInter16x16();
    if (cost_[mdkind::kP16x16] < bestCost_) {
        bestKind_ = mdkind::kP16x16;
        bestCost_ = cost_[mdkind::kP16x16];
    }
    SearchInterPartitions();
    // The inter winner is set aside because the intra trials reuse bestKind_ and bestCost_.
    const int32_t d = bestKind_, c = bestCost_;
    LoadIntraNeighbours();
    SearchIntra16x16();
    bestKind_ = mdkind::kI16x16;
    bestCost_ = cost_[mdkind::kI16x16];
    CheckMvDeviation(d);
    TryIntra8x8ThenIntra4x4(5, Textured());
    if (!IntraBeatsInter(cmpCost_[bestKind_], cmpCost_[d], true)) {
        bestKind_ = d;
        bestCost_ = c;
        return StoreInter();
    }
    // Blocks without texture have not tried Intra 4x4 yet; now that intra has won, the search is
    // worth its time.
    if (!intra4x4Done_) RecheckIntra4x4();
    return StoreIntra();
}

ns_util::rvcResult rvcCModeDecision::DecideInterL4() { return InterL34(4); }

ns_util::rvcResult rvcCModeDecision::DecideInterL3() { return InterL34(3); }

ns_util::rvcResult rvcCModeDecision::InterL34(int32_t level) {
    if (TryEarlySkip()) return EncodeEarlySkip();
    return InterL34Search(level);
}

// The ladder of levels 3 and 4. It saves time against level 5 in two ways: an accepted skip
// replaces the 16x16 search, and the splits wait until intra has lost.
ns_util::rvcResult rvcCModeDecision::InterL34Search(int32_t level) {
    skipAccepted_ = IsSkipTestAllowed() && TestSkip();
    if (!skipAccepted_) {
        SearchInter16x16();
        if (cost_[mdkind::kP16x16] < bestCost_) {
            bestKind_ = mdkind::kP16x16;
            bestCost_ = cost_[mdkind::kP16x16];
        }
    } else {
        bestKind_ = mdkind::kSkip;
        // A forced skip leaves before its cost is computed, so nothing can outbid it.
        if (IsSkipForced()) return StoreInter();
        ComputeSkipCost();
        bestCost_ = cost_[mdkind::kSkip];
    }
    const int32_t d = bestKind_, c = bestCost_;
    needIntraNeighbour_ = 1;
    if (level == 3) intra8x8AgainstBest_ = 0;
    LoadIntraNeighbours();
    SearchIntra16x16();
    bestKind_ = mdkind::kI16x16;
    bestCost_ = cost_[mdkind::kI16x16];
    CheckMvDeviation(d);
    // This call also fills texture_, which the level 3 window below reads directly.
    const bool textured = Textured();
    if (level == 4) {
        TryIntra8x8ThenIntra4x4(4, textured);
    } else if (allowI8x8PSlice_ && texture_ >= 150 && texture_ <= 3000 &&
               ((mvOutlier_ && intraNeighbour_) || mvDeviates_)) {
        // Level 3: the Intra 8x8 trial within a texture window, no Intra 4x4 trial here.
        SearchIntra8x8();
        PreferIntra8x8(bestKind_);
    }
    if (!IntraBeatsInter(cmpCost_[bestKind_], cmpCost_[d], false)) {
        bestKind_ = d;
        bestCost_ = c;
        // After a skip there is no 16x16 search whose result the splits could refine, so they are
        // left out.
        if (!skipAccepted_) {
            if (level == 4)
                SearchInterPartitions();
            else
                SearchPartitionsByShapeL3();
        }
        return StoreInter();
    }
    if (level == 4) {
        if (!intra4x4Done_) RecheckIntra4x4();
    } else if (!intra8x8Done_ && textured && !intra4x4Done_) {
        // Level 3 tries one of the finer intra kinds at most: 4x4 runs here only if 8x8 was not
        // searched and the block has texture.
        TryIntra4x4();
    }
    return StoreIntra();
}

// The fast P ladder: a cheaper skip test, Intra 16x16 alone against inter, and splits chosen by
// the error pattern.
ns_util::rvcResult rvcCModeDecision::DecideInterL2() {
    if (TryEarlySkip()) return EncodeEarlySkip();
    skipAccepted_ = IsSkipTestAllowed() && TestSkipFast();
    if (skipAccepted_) {
        bestKind_ = mdkind::kSkip;
        if (IsSkipForced()) return StoreInter();
        ComputeSkipCost();
        bestCost_ = cost_[mdkind::kSkip];
    } else {
        SearchInter16x16();
        if (cost_[mdkind::kP16x16] < bestCost_) {
            bestKind_ = mdkind::kP16x16;
            bestCost_ = cost_[mdkind::kP16x16];
        }
    }
    needIntraNeighbour_ = 1;
    LoadIntraNeighbours();
    SearchIntra16x16();
    // bestCost_ still belongs to this inter kind, as the intra result is copied only if it wins.
    // No saved values have to be put back, unlike in the ladders above.
    const int32_t d = bestKind_;
    CheckMvDeviation(d);
    if (IntraBeatsInter(cmpCost_[mdkind::kI16x16], cmpCost_[d], false)) {
        bestKind_ = mdkind::kI16x16;
        bestCost_ = cost_[mdkind::kI16x16];
        // Intra 4x4 also needs a sign that intra suits this place: deviating motion or an intra
        // neighbour.
        if (Textured() && (mvDeviates_ || intraNeighbour_)) TryIntra4x4();
        return StoreIntra();
    }
    if (!skipAccepted_) SearchPartitionsByShapeL2();
    return StoreInter();
}

// ---- Intra ladders ------------------------------------------------------------------------------------------

ns_util::rvcResult rvcCModeDecision::DecideIntraL5() {
    LoadIntraNeighbours();
    SearchIntra16x16();
    bestKind_ = mdkind::kI16x16;
    bestCost_ = cost_[mdkind::kI16x16];
    TryIntra8x8AndIntra4x4();
    return StoreIntra();
}

ns_util::rvcResult rvcCModeDecision::DecideIntraL4() {
    LoadIntraNeighbours();
    SearchIntra16x16();
    bestKind_ = mdkind::kI16x16;
    bestCost_ = cost_[mdkind::kI16x16];
    // Level 4 searches Intra 4x4 without asking for texture and leaves Intra 8x8 out, so its time
    // varies little with content.
    SearchIntra4x4();
    PreferIntra4x4(mdkind::kI16x16);
    return StoreIntra();
}

ns_util::rvcResult rvcCModeDecision::DecideIntraL2() {
    LoadIntraNeighbours();
    SearchIntra16x16();
    bestKind_ = mdkind::kI16x16;
    bestCost_ = cost_[mdkind::kI16x16];
    // Level 2 spends the 4x4 search only where the activity reaches 150.
    TryIntra4x4IfTextured();
    return StoreIntra();
}

// A returned object has been opened; on failure it is destroyed, null comes back and the code is
// in *result, which may be null if the caller does not want it.
std::unique_ptr<rvcCModeDecision> CreateModeDecision(ns_util::rvcResult* result, uint32_t cpuFlags) {
    std::unique_ptr<rvcCModeDecision> md(new (std::nothrow) rvcCModeDecision(cpuFlags));
    ns_util::rvcResult r = md ? md->Open() : md_error::kCreateFailed;
    if (r != 0) md.reset();
    if (result) *result = r;
    return md;
}

// ---- The set the core is given ------------------------------------------------------------------------------

rvcCModeDecisionSet::rvcCModeDecisionSet(uint32_t cpuFlags) : cpuFlags_(cpuFlags) {}

// Gives every slot a decision of the right type with the same configuration. The set counts as
// unconfigured until all slots have succeeded, so after an error the calls that need slots are
// refused.
ns_util::rvcResult rvcCModeDecisionSet::Configure(const rvcModeDecisionConfig& config) {
    configured_ = false;
    for (auto& s : slots_) {
        // The screen-content decision for screen content.
        const bool screen = config.screenContent != 0;
        // A slot is rebuilt only when it is empty or of the other type; otherwise its objects are
        // kept and just configured again.
        if (!s || s->screen_content() != screen) {
            ns_util::rvcResult r = 0;
            s = screen ? CreateScModeDecision(&r, cpuFlags_) : CreateModeDecision(&r, cpuFlags_);
            if (!s) return r;
        }
        if (ns_util::rvcResult r = s->SetConfig(&config, 26)) return r;
    }
    // config_ keeps the levels asked for and levels_ those in force, so that SetLevels can return
    // to the former.
    config_ = config;
    levels_ = config;
    configured_ = true;
    return 0;
}

void rvcCModeDecisionSet::CodedAsSkip(int32_t slot, int32_t mbAddr) {
    if (slot >= 0 && slot < kSlots && slots_[static_cast<size_t>(slot)]) slots_[static_cast<size_t>(slot)]->CodedAsSkip(mbAddr);
}

// Two zeros restore the configured levels. A zero for just one of them is passed on as it is and
// refused by SetConfig, which takes 1 to 5.
ns_util::rvcResult rvcCModeDecisionSet::SetLevels(int32_t decisionLevel, int32_t motionLevel) {
    if (!configured_) return md_error::kNotStarted;
    rvcModeDecisionConfig want = config_;
    if (decisionLevel != 0 || motionLevel != 0) {
        want.decisionLevel = decisionLevel;
        want.motionLevel = motionLevel;
    }
    // Unchanged levels return at once, so calling this for each picture costs nothing.
    if (want.decisionLevel == levels_.decisionLevel && want.motionLevel == levels_.motionLevel) return 0;
    for (auto& s : slots_)
        if (ns_util::rvcResult r = s->SetConfig(&want, 26)) {
            // A refused level leaves every slot as it was.
            for (auto& t : slots_) (void)t->SetConfig(&levels_, 26);
            return r;
        }
    levels_ = want;
    return 0;
}

void rvcCModeDecisionSet::SetHints(const std::vector<rvcMbHint>* hints) {
    for (auto& s : slots_)
        if (s) s->SetHints(hints);
}

void rvcCModeDecisionSet::SetCopyHints(const std::vector<rvcMdCopyHint>* hints) {
    for (auto& s : slots_)
        if (s) s->SetCopyHints(hints);
}

void rvcCModeDecisionSet::SetStaticMap(const std::vector<uint8_t>* map) {
    for (auto& s : slots_)
        if (s) s->SetStaticMap(map);
}

ns_util::rvcResult rvcCModeDecisionSet::Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) {
    return DecideInSlice(0, mbAddr, sliceType, out);
}

// Prepares a slot for a slice and links the slot to the motion maps and sources kept for whole
// pictures. Slice 0 of a picture also drops what is no longer referenced, so it must begin before
// the picture's other slices.
ns_util::rvcResult rvcCModeDecisionSet::BeginSlice(const rvcMbDecisionSlice& slice) {
    if (!configured_ || slice.slot < 0 || slice.slot >= kSlots) return md_error::kNotStarted;
    rvcCModeDecision& md = *slots_[static_cast<size_t>(slice.slot)];
    if (ns_util::rvcResult r = md.BeginSlice(slice)) return r;
    const size_t count = static_cast<size_t>(slice.widthMbs) * static_cast<size_t>(slice.heightMbs);
    // maps_ and sources_ are shared by the slots, hence the lock; the slot's own preparation above
    // stays outside it.
    std::lock_guard<std::mutex> lock(mapsLock_);
    if (slice.firstMb == 0) {
        // Maps of pictures that are neither this one nor a reference any more
        // (no slice reads them while this picture is coded).
        for (auto it = maps_.begin(); it != maps_.end();) {
            bool keep = it->first == slice.recon;
            if (slice.refs != nullptr)
                for (const rvcEncPicture* r : *slice.refs) keep |= it->first == r;
            it = keep ? std::next(it) : maps_.erase(it);
        }
    }
    rvcCModeDecision::MotionMap& cur = maps_[slice.recon];
    // Entries are reset only when the size differs, so later slices of a picture keep what the
    // earlier ones have written.
    if (cur.mv.size() != count) {
        cur.mv.assign(count, 0);
        cur.kind.assign(count, static_cast<uint8_t>(mdkind::kI16x16));
        cur.qp.assign(count, 0);
        cur.skipDist.assign(count, 0);
        cur.searchCost.assign(count, 0);
    }
    cur.pictureType = slice.sliceType == 0 ? slice.pictureType : 2;
    cur.temporalId = slice.temporalId;
    const rvcCModeDecision::MotionMap* ref = nullptr;
    if (slice.sliceType == 0 && slice.refs != nullptr && !slice.refs->empty()) {
        auto it = maps_.find((*slice.refs)[0]);
        // Only reference 0 serves as the co-located picture, and a map of another size is ignored,
        // since macroblock addresses would not line up.
        if (it != maps_.end() && it->second.mv.size() == count) ref = &it->second;
    }
    md.SetMotionMaps(&cur, ref);
    // The core's hints of the picture (a transcoded stream's) replace those set here.
    if (slice.hints != nullptr) md.SetHints(slice.hints);
    const rvcEncPicture* refSource = nullptr;
    if (config_.screenContent && slice.refSources != nullptr) {
        // The core keeps the sources of its references.
        if (slice.sliceType == 0 && !slice.refSources->empty()) refSource = (*slice.refSources)[0];
        // Own copies are not needed when the core supplies the sources, so their memory is
        // released.
        sources_.clear();
    } else if (config_.screenContent) {
        // Copies are found in the reference's source, which the slices of
        // the next picture look up by the reconstruction it became.
        if (slice.firstMb == 0) {
            for (auto it = sources_.begin(); it != sources_.end();) {
                bool keep = false;
                // Only the sources of current references survive. The entry for this picture is
                // stored just below, under its reconstruction.
                if (slice.refs != nullptr)
                    for (const rvcEncPicture* r : *slice.refs) keep |= it->first == r;
                it = keep ? std::next(it) : sources_.erase(it);
            }
            if (slice.source != nullptr && slice.source->y() != nullptr) {
                // A copy is made because the source belongs to the caller, while the next picture
                // still has to read it.
                auto copy = std::make_unique<rvcEncPicture>();
                if (copy->Allocate(slice.source->width(), slice.source->height()) != 0) return md_error::kNoMemory;
                copy->CopyFrom(*slice.source);
                sources_[slice.recon] = std::move(copy);
            }
        }
        if (slice.sliceType == 0 && slice.refs != nullptr && !slice.refs->empty()) {
            auto it = sources_.find((*slice.refs)[0]);
            if (it != sources_.end()) refSource = it->second.get();
        }
    }
    // This runs for every slice, also with null, so a slot does not search a source left over from
    // an earlier picture.
    md.SetReferenceSource(refSource);
    return 0;
}

// This and the counters below add up the slots that exist; before the first Configure they give 0.
int64_t rvcCModeDecisionSet::combined_searches() const {
    int64_t n = 0;
    for (const auto& s : slots_)
        if (s) n += s->combined_searches();
    return n;
}

rvcMdCombinedCounts rvcCModeDecisionSet::combined_counts() const {
    rvcMdCombinedCounts n;
    for (const auto& s : slots_)
        if (s) n += s->combined_counts();
    return n;
}

int64_t rvcCModeDecisionSet::planes_reused() const {
    int64_t n = 0;
    for (const auto& s : slots_)
        if (s) n += s->planes_reused();
    return n;
}

int64_t rvcCModeDecisionSet::skip_shortcuts() const {
    int64_t n = 0;
    for (const auto& s : slots_)
        if (s) n += s->skip_shortcuts();
    return n;
}

int64_t rvcCModeDecisionSet::copies() const {
    int64_t n = 0;
    for (const auto& s : slots_)
        if (s) n += s->copies();
    return n;
}

ns_util::rvcResult rvcCModeDecisionSet::DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                                      rvcMbDecisionRecord* out) {
    // A configured set has every slot filled, so the range check is enough before the slot is
    // used.
    if (!configured_ || slot < 0 || slot >= kSlots) return md_error::kNotStarted;
    return slots_[static_cast<size_t>(slot)]->DecideMb(mbAddr, sliceType, out);
}

}  // namespace ns_avc
