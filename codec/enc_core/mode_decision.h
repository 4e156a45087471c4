// The macroblock mode decision: for every macroblock it chooses the kind
// (P_Skip, a P partitioning, Intra 16x16 / 4x4 / 8x8), the intra modes, the
// motion vectors and the reference that the macroblock encoder then codes.
//
// Five decision levels trade effort for quality:
//   1 follows a hint per macroblock (kind, modes, vectors; SetHints),
//   2 skip test with a SAD shortcut, 16x16 search, Intra 16x16, Intra 4x4
//     only where the motion deviates, partitions chosen by the SAD pattern,
//   3 and 4 the transform-domain skip test and an Intra 8x8 trial where the
//     motion is irregular (level 3 by texture window and pattern), Intra 4x4,
//   5 every partitioning before intra, skip weighed (with a bonus at low QP)
//     against the 16x16 search, intra compared on cost alone.
// With QP-adaptive dispatch (MD_adaptive, slice QP below 30) levels 3 and 4
// run the level below or above by the macroblock's QP class. The motion
// level (1..5) is the motion estimation's search method; up to 2 the
// sub-sample refinement runs only for the chosen partitioning.
//
// Costs are distortion + lambda x bits with lambda(QP) =
// max(1, round(2^((QP - 12) / 6))); distortion is SAD or the 4x4 Hadamard
// SATD (motion level 4 and up searches with SATD), intra totals start at
// 40 lambda (Intra 4x4) and 4 lambda (Intra 8x8).
//
// rvcCModeDecision serves one slice at a time on one thread; the core
// registers rvcCModeDecisionSet, which keeps one rvcCModeDecision per slice
// job slot (slots run concurrently, each on one thread at a time).
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "codec/avc/interpolation.h"
#include "codec/avc/intra_pred.h"
#include "codec/avc/mb_access.h"
#include "codec/avc/weighted_predict.h"
#include "codec/avc/reconstruction.h"
#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/enc_trans_quant.h"
#include "codec/enc_analysis/motion_estimate.h"
#include "codec/enc_core/enc_mb_decision.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/md_screen_content.h"
#include "codec/enc_core/md_texture.h"

namespace ns_avc {

struct rvcModeDecisionConfig {
    int32_t decisionLevel = 3;  // 1..5
    int32_t motionLevel = 3;    // 1..5: the motion estimation's method
    int32_t MD_adaptive = 0;    // levels 3 and 4 follow the macroblock's QP class
    int32_t cabac = 0;          // P_8x8 on reference 0 is P_8x8ref0 only with CAVLC
    int32_t MD_quality_enhance = 0;  // static P pictures keep the early-skip motion tests
    int32_t searchRange = 64;   // whole samples (clamped so that vector costs stay in their table)
    int32_t allowIntra8x8 = 1;  // when the picture allows the 8x8 transform
    int32_t allowInter8x8 = 1;  // the 8x8 transform for inter macroblocks
    // Early skip of macroblocks the background analysis found static (the
    // static map of the picture, SetStaticMap), and its QP guard.
    int32_t backgroundSkip = 0;
    int32_t backgroundQpGuard = 0;
    // Screen content (rvcCModeDecisionSet builds the screen-content decision,
    // rvcCScModeDecision, which alone reads this and the screen settings
    // below): P macroblocks at levels 3 to 5 first look for a block
    // of the reference's source that they copy (within matchTolerance, 0..2,
    // per sample); macroblocks on a grid of copyGridStep (a power of two)
    // also search every purely vertical and horizontal displacement.
    int32_t screenContent = 0;
    int32_t matchTolerance = 0;
    int32_t copyGridStep = 4;
    // Screen content: 1 reads the picture's text information (the slice's
    // text planes). At levels 4 and 5, where the core codes text
    // macroblocks, a macroblock of class 1..3 becomes one in I slices, and in
    // P slices when no copy is found and its best 16x16 prediction leaves
    // strong local differences or Intra 16x16 would beat it. Its samples are
    // quantised with the QP's text tolerances (rvcScTextParameters: none
    // below QP 5, finer for sparse text and classes 2 and 3).
    uint32_t textInfo = 0;
    // Screen content, level 5: 1 makes the I slices' text macroblocks follow
    // the picture's copy hints (SetCopyHints): one with a displacement is
    // coded as a block copy of the part of its slice already coded there
    // (where the core codes block copies and the block lies in that part),
    // the others take the hint's QP offset (rvcScCopyHintQp).
    int32_t copyHints = 0;
    // Screen content, P slices at levels 3 to 5: 1 re-codes a macroblock
    // whose source repeats its reference's source in place at a finer QP
    // (3 below the QP its content was coded at, not below 18) at the zero
    // vector with residual, instead of skipping it, so that static areas
    // coded coarsely sharpen picture by picture. Static pictures (type 4)
    // refine only with MD_quality_enhance.
    int32_t staticRefine = 0;
    // The stream's non-standard level (its low three bits are the screen
    // syntax level of the sequence header). The screen-content decision
    // reads its low byte: below 2, a static macroblock whose co-located
    // macroblock the reference already codes exactly (its static map) is
    // not re-coded at a finer QP.
    int32_t MD_non_standard = 2;
};

// A picture's copy hint for one macroblock: a QP offset for its text, and
// the displacement (whole samples) of an already coded block of the same
// picture that it repeats (0 0: none).
struct rvcMdCopyHint {
    int16_t qpOffset = 0;
    int16_t dx = 0, dy = 0;
};

// Static-map bits per macroblock.
inline constexpr uint8_t kStaticFromReference = 0x01;
inline constexpr uint8_t kEarlySkipQpGuard = 0x02;

namespace md_error {
inline constexpr ns_util::rvcResult kNoConfig = static_cast<ns_util::rvcResult>(0xF3A1FFBFu);
inline constexpr ns_util::rvcResult kBadDecisionLevel = static_cast<ns_util::rvcResult>(0xF3A2FF9Eu);
inline constexpr ns_util::rvcResult kBadMotionLevel = static_cast<ns_util::rvcResult>(0xF3A3FF9Du);
inline constexpr ns_util::rvcResult kNoReference = static_cast<ns_util::rvcResult>(0xF3A4FFF2u);
inline constexpr ns_util::rvcResult kNotStarted = static_cast<ns_util::rvcResult>(0xF3A5FFF6u);
inline constexpr ns_util::rvcResult kNoMemory = static_cast<ns_util::rvcResult>(0xF3A6FFEFu);
inline constexpr ns_util::rvcResult kNoHint = static_cast<ns_util::rvcResult>(0xF3A7FF9Du);
inline constexpr ns_util::rvcResult kCreateFailed = static_cast<ns_util::rvcResult>(0xFF87FFEEu);
}  // namespace md_error

// Kind codes of the decision.
namespace mdkind {
inline constexpr int32_t kP16x16 = 0, kP16x8 = 1, kP8x16 = 2, kP8x8 = 3, kP8x8Ref0 = 4, kSkip = 5;
inline constexpr int32_t kI4x4 = 8, kI16x16 = 9, kPcm = 10, kI8x8 = 11, kText = 12, kNoResidual = 13;
inline constexpr int32_t kUnavailable = 14;  // a neighbour or co-located macroblock that is not known
inline constexpr int32_t kCount = 14;        // the kinds that have costs (0..13)
}  // namespace mdkind

// The SAD below which the fast skip test accepts a P_Skip without its
// transform tests, from the neighbours (left, top, top-right, and top-left
// when the top-right one is unavailable): the smallest skip SAD of those
// coded as P_Skip after the fast test at a QP not above the current one (a
// skip that passed at a finer QP passes here with less); 0 when none.
struct rvcMdSkipNeighbour {
    bool available = false;
    bool skip = false;
    uint8_t qp = 0;
    uint32_t skipDist = 0;
};
uint32_t rvcMdSkipThreshold(const rvcMdSkipNeighbour& left, const rvcMdSkipNeighbour& top,
                            const rvcMdSkipNeighbour& topRight, const rvcMdSkipNeighbour& topLeft, int32_t qp);

// What the motion bounds and the search-cost prediction read of one
// neighbour of the macroblock (A left, B top, C top-right, D top-left).
// ref: the reference index of the neighbour's block next to the macroblock
// (A: its top-right 8x8 block, B and C: bottom-left, D: bottom-right); -1
// for an intra neighbour. mv: A the vectors of its right column at 4x4
// rows 0 and 2, B those of its bottom row at 4x4 columns 0 and 2, C the
// bottom-left 4x4 block's and D the bottom-right one's (mv[0] alone).
// cost: its search cost.
struct rvcMdMotionNeighbour {
    bool available = false;
    int8_t ref = -1;
    int16_t mv[2][2] = {};
    uint32_t cost = 0;
};
// The expected search cost of a macroblock searched on reference ref, by
// the neighbour rule of the vector prediction: the one neighbour on ref
// gives its cost; otherwise none available gives 0, the left one alone its
// cost, else the median of the three (0 for an intra one). D stands in for
// an unavailable C. The value is scaled by 58/64 (rounded).
uint32_t rvcMdPredictSearchCost(const rvcMdMotionNeighbour& a, const rvcMdMotionNeighbour& b,
                                const rvcMdMotionNeighbour& c, const rvcMdMotionNeighbour& d, int32_t ref);
// The horizontal and vertical extent of the neighbours' vectors (as
// magnitudes) for a macroblock searched on reference ref: the one
// neighbour on ref gives its own (A and B: the larger of their two
// vectors); otherwise none available gives 0, the left one alone its
// extent, else the largest of A's, B's and C's per component. D stands in
// for an unavailable C.
void rvcMdGatherMvBound(const rvcMdMotionNeighbour& a, const rvcMdMotionNeighbour& b,
                        const rvcMdMotionNeighbour& c, const rvcMdMotionNeighbour& d, int32_t ref, int32_t out[2]);

// How often the intra searches measured several modes in one call of the
// distortion object's combined searches (where the CPU word has them).
struct rvcMdCombinedCounts {
    int64_t threeMode = 0;  // Intra 16x16 and chroma: vertical, horizontal and DC
    int64_t four4x4 = 0;    // 4x4 blocks: DC, horizontal, vertical and horizontal-up
    int64_t nine4x4 = 0;    // 4x4 blocks: all nine modes
    int64_t three8x8 = 0;   // 8x8 blocks: DC, horizontal and vertical
    int64_t nine8x8 = 0;    // 8x8 blocks: all nine modes
    rvcMdCombinedCounts& operator+=(const rvcMdCombinedCounts& o) {
        threeMode += o.threeMode;
        four4x4 += o.four4x4;
        nine4x4 += o.nine4x4;
        three8x8 += o.three8x8;
        nine8x8 += o.nine8x8;
        return *this;
    }
};

// lambda of a QP (0..51).
int32_t rvcMdLambda(int32_t qp);

// The vector costs of every QP, shared by all decisions (built once).
const uint16_t* rvcMdCostTables();
inline constexpr int32_t kMdCostRange = 8344;  // kEncMvCostRange (enc_cost_tables.h)

// The combined intra searches a decision may take (null: absent at the
// CPU word), copied from the distortion object by SetConfig: the SATD forms
// at motion levels 4 and 5, the SAD forms below.
struct rvcMdIntraSearchKernels {
    rvcIntra16x16Fn luma16x16Three = nullptr;   // vertical, horizontal, DC
    rvcIntra4x4FourFn luma4x4Four = nullptr;    // DC, horizontal, vertical, horizontal-up
    rvcIntraChromaFn chromaThree = nullptr;     // DC, horizontal, vertical over both planes
    rvcIntra4x4NineFn luma4x4Nine = nullptr;    // all nine modes
    rvcIntra8x8NineFn luma8x8Nine = nullptr;    // all nine modes
    rvcIntra8x8ThreeFn luma8x8Three = nullptr;  // DC, horizontal, vertical
};

class rvcCModeDecision {
public:
    explicit rvcCModeDecision(uint32_t cpuFlags);
    virtual ~rvcCModeDecision();
    rvcCModeDecision(const rvcCModeDecision&) = delete;
    rvcCModeDecision& operator=(const rvcCModeDecision&) = delete;

    // Creates the owned objects; 0 or the failing object's code.
    virtual ns_util::rvcResult Open();
    // Releases the owned objects (Open makes them again; SetConfig answers
    // kNotStarted until then); 0, also when called again.
    virtual ns_util::rvcResult Close();
    // Levels outside 1..5 are refused (kBadDecisionLevel, kBadMotionLevel), a
    // null configuration too (kNoConfig). sliceQp decides whether
    // QP-adaptive dispatch is on for the slice.
    virtual ns_util::rvcResult SetConfig(const rvcModeDecisionConfig* config, int32_t sliceQp);
    // The screen-content decision (rvcCScModeDecision, md_sc_mode_decision.h).
    virtual bool screen_content() const { return false; }
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice);
    // The picture's motion map (written: per macroblock the vector, packed
    // y << 16 | x, and the kind) and reference 0's (read; null when unknown).
    struct MotionMap {
        std::vector<int32_t> mv;
        std::vector<uint8_t> kind;  // 13: coded at once by early skip
        std::vector<uint8_t> qp;
        // The luma and chroma SAD of a P_Skip that the fast skip test
        // accepted (0: none, or not tested that way).
        std::vector<uint32_t> skipDist;
        // The search cost of each macroblock's chosen inter kind (0: intra
        // or P_Skip), which later macroblocks' searches are predicted from.
        // Kept with the picture, so that a macroblock decided by another slot
        // (wavefront rows) is read as it was decided.
        std::vector<int32_t> searchCost;
        // The picture's type (0 P, 4 static P, 2 I: no vectors) and temporal id.
        int32_t pictureType = 0;
        int32_t temporalId = 0;
    };
    // The picture's static map (kStaticFromReference, kEarlySkipQpGuard per macroblock; null: none).
    void SetStaticMap(const std::vector<uint8_t>* map) { staticMap_ = map; }
    void SetMotionMaps(MotionMap* current, const MotionMap* reference0) {
        curMap_ = current;
        refMap_ = reference0;
    }
    // The macroblock encoder turned mbAddr into P_Skip: the motion map
    // records it as P_Skip (without a skip SAD of the fast test).
    void CodedAsSkip(int32_t mbAddr);
    // The source picture that reference 0 reconstructs (screen content; null: none).
    void SetReferenceSource(const rvcEncPicture* source) { refSource_ = source; }
    // Level-1 hints of the picture, one per macroblock address (null: none).
    void SetHints(const std::vector<rvcMbHint>* hints) { hints_ = hints; }
    // Copy hints of the picture, one per macroblock address (null: none;
    // a shorter array gives the macroblocks beyond it none).
    void SetCopyHints(const std::vector<rvcMdCopyHint>* hints) { copyHints_ = hints; }
    // The decision of one macroblock of the current slice.
    ns_util::rvcResult DecideMb(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out);

    // What the last decision saw (tests and statistics).
    int32_t lambda() const { return lambda_; }
    int32_t qp() const { return qp_; }
    int32_t best_kind() const { return bestKind_; }
    int32_t cost(int32_t kind) const { return cost_[kind]; }
    int32_t ran_level() const { return ranLevel_; }
    bool qp_adaptive() const { return qpAdaptive_ != 0; }
    int32_t MbActivity(const uint8_t* block, int64_t stride) const { return textureKernel_(block, stride); }
    int32_t candidates_16x16() const { return i16Count_; }
    const rvcMeBlockCtx& last_16x16() const { return result16x16_; }
    int32_t skip_tested() const { return skipTested_; }
    int32_t search_window(int32_t i) const { return window_[i]; }
    // Macroblocks coded as block copies since Open (P slices' copies and
    // the I slices' hinted ones).
    int64_t copies() const { return copies_; }
    // P_Skips the fast skip test accepted on its SAD alone since Open.
    int64_t skip_shortcuts() const { return skipShortcuts_; }
    // Partitions refined on the 16x16 search's half-sample planes since Open.
    int64_t planes_reused() const { return planesReused_; }
    // Intra 16x16 and chroma searches that measured vertical, horizontal and
    // DC in one call of the distortion object's combined search since Open.
    int64_t combined_searches() const { return combined_.threeMode; }
    // Every kind of combined search since Open. The screen-content decision
    // never takes the nine-mode 4x4 one.
    const rvcMdCombinedCounts& combined_counts() const { return combined_; }
    // Per-decision overrides for tests: a QP for the next macroblocks (-1: the slice QP).
    void ForceQp(int32_t qp) { forcedQp_ = qp; }

protected:
    // The decision routines run through these (virtual) members: the
    // screen-content decision replaces levels 3 to 5.
    using Routine = ns_util::rvcResult (rvcCModeDecision::*)();

    // Dispatch. By slice type (0 P, 1 B: none, 2 I): the per-macroblock
    // start, and per decision level 0..5 (0: none) the decision routine.
    // Entries name the members, so a derived class's override is what runs.
    static const Routine prepareRow[3];
    static const Routine levelTable[6][3];
    // QP-adaptive dispatch: per level, slice type and QP class (below 22,
    // below 28, 28 and up) the level whose routine runs.
    static const int8_t qpLevelTable[6][3][3];
    // The configured level's rows of the two tables (SetConfig).
    Routine activeRow_[3] = {};
    int8_t activeQpRow_[3][3] = {};
    // Open's part after the owned objects of a last Open are released.
    ns_util::rvcResult OpenObjects();
    ns_util::rvcResult StartIntraMb();
    // The availability bits (top 1, left 2, top-left 16, top-right 32) of
    // the four 8x8 luma blocks, and of the sixteen 4x4 blocks in block
    // order, from the macroblock's.
    void SetIntra16Avail();
    void SetIntra4x4Avail();
    ns_util::rvcResult StartInterMb();

    // The macroblock's text information (the plain decision reads none: class 0).
    virtual void ReadTextInfo(int32_t /*mbAddr*/) { textInfo_ = rvcScTextInfo{}; }
    // A text macroblock's record: the analysis that codes it (the plain
    // decision has none: the macroblock encoder's own).
    virtual void AttachTextAnalysis(rvcMbDecisionRecord* /*d*/) {}

    // Ladders.
    virtual ns_util::rvcResult DecideInterL5();
    virtual ns_util::rvcResult DecideInterL4();
    virtual ns_util::rvcResult DecideInterL3();
    ns_util::rvcResult DecideInterL2();
    virtual ns_util::rvcResult DecideIntraL5();
    virtual ns_util::rvcResult DecideIntraL4();
    // Level 3 of I slices: the level-4 routine (the screen-content decision
    // has a routine of its own).
    virtual ns_util::rvcResult DecideIntraL3() { return DecideIntraL4(); }
    ns_util::rvcResult DecideIntraL2();
    // Level 1: the macroblock follows its hint (the transcoder's decision
    // follows the decoded macroblock instead).
    virtual ns_util::rvcResult DecideInterGuided();
    virtual ns_util::rvcResult DecideIntraGuided();
    // The hinted intra kind with its hinted modes (or searched where the
    // motion record's intra bits ask), and the hinted inter kind at its
    // hinted vectors; the transcoder's decision follows its decoded
    // macroblock through its own versions.
    virtual ns_util::rvcResult ApplyGuidedIntra();
    virtual ns_util::rvcResult ApplyGuidedInter();
    // A hinted chroma or Intra 16x16 mode where the neighbours allow it,
    // else the first candidate they do (StartIntraMb and LoadIntraNeighbours
    // have run).
    void PredictChromaFromHint(uint8_t mode);
    // The hinted Intra 16x16 mode (i16Mode_) where the neighbours allow it,
    // else the first candidate they do (i16Mode_ follows).
    virtual ns_util::rvcResult PredictIntra16x16FromHint();
    // The current macroblock's hint (null: none).
    const rvcMbHint* Hint() const;
    ns_util::rvcResult InterL34(int32_t level);
    // The ladders after the early skip: level 5, levels 3 and 4.
    ns_util::rvcResult InterL5Search();
    ns_util::rvcResult InterL34Search(int32_t level);
    // Level 1 with a hint motion record (mode_decision_guided.cpp).
    ns_util::rvcResult DecideGuidedRefined(const rvcMbHint& h);
    void EvaluateGuided(const rvcMbHint& h, int32_t kind);
    // One shape at the hinted vectors: its partitions' predictors, the
    // hinted vectors clamped into the window (whole samples where the
    // record's integer bits say), searched among the record's candidates
    // where its refine bits say, and measured where its cost bits say.
    void EvaluateGuided16x16(const rvcMbHint& h) { EvaluateGuided(h, 0); }
    void EvaluateGuided16x8(const rvcMbHint& h) { EvaluateGuided(h, 1); }
    void EvaluateGuided8x16(const rvcMbHint& h) { EvaluateGuided(h, 2); }
    void EvaluateGuided8x8(const rvcMbHint& h) { EvaluateGuided(h, 3); }
    void KeepGuided(const rvcMbHintMotion& m, int32_t kind);
    // The record's 16x8, 8x16 or 8x8 candidate (the first flagged, in that order), kept by its cost bit.
    void EvaluateGuidedRect(const rvcMbHint& h);
    void FinishGuidedInter(const rvcMbHintMotion& m);
    rvcMeBlockCtx* GuidedRequests(int32_t kind, const void** parts, int32_t* count);
    // Shared steps.
    bool IsSkipTestAllowed() const;
    // The left, top and top-right neighbours are all P_Skip: an accepted skip is taken at once.
    bool IsSkipForced() const { return forcedSkip_ != 0; }
    uint32_t NeighbourSkipThreshold() const;
    // Reference 0's co-located macroblock: its kind (kUnavailable without
    // reference 0's map) and QP.
    int32_t colocatedKind() const {
        return refMap_ != nullptr ? refMap_->kind[static_cast<size_t>(mbAddr_)] : mdkind::kUnavailable;
    }
    int32_t colocatedQp() const { return refMap_->qp[static_cast<size_t>(mbAddr_)]; }
    // The skip distortion its skip test recorded (0 without one).
    uint32_t colocatedDist() const {
        const size_t at = static_cast<size_t>(mbAddr_);
        return refMap_ != nullptr && at < refMap_->skipDist.size() ? refMap_->skipDist[at] : 0;
    }
    // The early skip's motion tests fail: a neighbour or the co-located
    // vector reaches 4 quarter samples in a component.
    bool IsMvPredictorLarge() const;
    // Whether the macroblock is coded at once by EncodeEarlySkip (the
    // screen-content decision has rules of its own).
    virtual bool TryEarlySkip();
    ns_util::rvcResult EncodeEarlySkip();
    void GatherMvCandidates(int32_t g[2]) const;
    // The four motion neighbours of the current macroblock (A, B, C, D).
    void LoadMotionNeighbours(rvcMdMotionNeighbour n[4]) const;
    uint32_t PredictFromNeighbours(int32_t ref) const;
    bool colocatedMv(int32_t c[2]) const;
    // The macroblock's bits of the picture's static map: its content repeats
    // reference 0's, and early skip weighs its QP against the co-located one.
    bool staticFromRef() const { return StaticBits() & kStaticFromReference; }
    bool earlySkipQpGuard() const { return StaticBits() & kEarlySkipQpGuard; }
    uint8_t StaticBits() const {
        return staticMap_ != nullptr && static_cast<size_t>(mbAddr_) < staticMap_->size()
                   ? (*staticMap_)[static_cast<size_t>(mbAddr_)]
                   : uint8_t{0};
    }
    void ComputeSkipCost();
    void CheckMvDeviation(int32_t kind);
    // Intra (comparison cost e) beats inter (d): the form of levels 2 to 4,
    // or with level5Form the one of level 5 (only a cheaper intra wins
    // where the motion deviates).
    bool IntraBeatsInter(int32_t e, int32_t d, bool level5Form);
    bool Textured();
    // Intra 8x8 where it is clearly (by a fifth) cheaper than `kind`, else `kind`.
    void PreferIntra8x8(int32_t kind);
    // Intra 4x4 where it is cheaper than `kind`, else `kind`.
    void PreferIntra4x4(int32_t kind);
    // Intra 4x4 searched and taken where cheaper than the best so far; the
    // same only for a textured macroblock.
    void TryIntra4x4();
    void TryIntra4x4IfTextured();
    // I slices at level 5: Intra 8x8 (textured, where allowed), then Intra 4x4.
    void TryIntra8x8AndIntra4x4();
    // P slices after Intra 16x16: the Intra 8x8 trial where the motion is
    // irregular and the Intra 4x4 trial, in the form of level 5 or 4.
    void TryIntra8x8ThenIntra4x4(int32_t level, bool textured);
    void RecheckIntra4x4();
    void SearchInterPartitions();
    void SearchPartitionsByShapeL3();
    void SearchPartitionsByShapeL2();
    int32_t QuadrantPattern();  // -1 unusable
    // Storing the decision: an intra kind (its record, then the chroma
    // search), P_Skip (FinishSkip) or an inter partitioning (FinishInter).
    ns_util::rvcResult StoreIntra();
    void StoreIntraResult();
    ns_util::rvcResult StoreInter();
    ns_util::rvcResult FinishSkip();

    // Intra searches.
    void LoadSourceMb();
    // Starts fetching the reference samples the next macroblock of the row
    // will most likely read: reference 0 at its hinted vector (nothing
    // without hints). Only a cache hint; no decision depends on it.
    void PrefetchNextReference(const rvcEncPicture& ref) const;
    void LoadIntraNeighbours();
    void SearchIntra16x16();
    void SearchIntra4x4();
    void SearchIntra8x8();
    void SearchIntraChroma();
    // A trial block reconstructed as the decoder will see it, into the
    // luma workspace at `at` (stride 32), for the blocks after it.
    void ReconstructIntra4x4Block(int32_t b, const uint8_t* src, const uint8_t* pred, uint8_t* at);
    void ReconstructIntra8x8Block(int32_t b, const uint8_t* src, const uint8_t* pred, uint8_t* at);
    void ApplyIntra4x4Modes(const uint8_t* rasterModes);
    // The Intra 4x4 modes of a macroblock whose kind is already fixed (a
    // hint's): per block the cheapest candidate by distortion and mode bits
    // (lambda for the predicted mode, 4 lambda otherwise), each block
    // reconstructed into the workspace for the next.
    void SearchIntra4x4Fast();
    // One block (b in coding order) of an Intra 4x4 trial: its raster
    // position, the neighbours it has, its place in the luma workspace, its
    // source and its predicted mode. Setting it up loads its neighbours into
    // work_ in the kernels' layout.
    struct Intra4x4Block {
        int32_t raster;
        bool top, left, topLeft;
        uint8_t* at;
        const uint8_t* src;
        uint8_t predMode;
    };
    // Reads the availability bits SetIntra4x4Avail left.
    Intra4x4Block SetUpIntra4x4Block(int32_t b);
    uint8_t PredictedMode(int32_t raster) const;

    // Inter searches.
    void MvPredictor(uint32_t coded, int32_t x, int32_t y, int32_t w, int32_t shape, int32_t part, int32_t mvp[2]);
    void RoundCandidate(int32_t vx, int32_t vy, int16_t* cx, int16_t* cy) const;
    void SetupRequest(rvcMeBlockCtx* req, int32_t bx, int32_t by, int32_t w, int32_t h, int32_t size) const;
    void SearchInter16x16();
    void SearchInter16x8();
    void SearchInter8x16();
    void SearchInter8x8();
    void SearchPartition(rvcMeBlockCtx* req, int32_t ox, int32_t oy, uint32_t threshold, uint8_t* planes);
    int32_t PartitionSatd(const rvcMeBlockCtx& req) const;
    void WriteCurMotion(int32_t bx, int32_t by, int32_t w, int32_t h, int32_t mvx, int32_t mvy);
    // The chosen partitioning refined to quarter samples (half samples
    // first at motion levels 1 and 2), partition by partition, each later
    // one predicted again from the refined vectors before it; then the
    // transform size. A 16x16 result at the P_Skip vector that quantises to
    // nothing becomes P_Skip.
    ns_util::rvcResult FinishInter();
    // The 16x16 result refined and its transform size chosen.
    void FinishInter16x16();
    void FinishPartition16x8(int32_t i) { FinishPartition(result16x8_[i], i, 0, 2 * i, 4, 2, 1, 1 + i); }
    void FinishPartition8x16(int32_t i) { FinishPartition(result8x16_[i], i, 2 * i, 0, 2, 4, 2, 3 + i); }
    void FinishPartition8x8(int32_t i) { FinishPartition(result8x8_[i], i, 2 * (i & 1), 2 * (i >> 1), 2, 2, 0, 5 + i); }
    // The completion of a refined partitioning: its transform size (and the
    // 8x8 kind, stored as P_8x8ref0 on reference 0 with CAVLC).
    void Finish16x8();
    void Finish8x16();
    void Finish8x8();
    // The 8x8 transform where the partitions' 8x8 Hadamard sum is below
    // their other measure: set in every partition result and in t8_.
    void ChooseInterTransform(rvcMeBlockCtx* parts, int32_t count);
    // A refined partition's motion for the later predictions, and its 8x8
    // and 4x4 transform measures.
    void StorePartition(const rvcMeBlockCtx& r, int32_t bx, int32_t by, int32_t w, int32_t h);
    // One partition (index i, 4x4-block geometry, shape code of the vector
    // prediction, half-sample plane set), with its 8x8 and 4x4 transform measures.
    void FinishPartition(rvcMeBlockCtx& r, int32_t i, int32_t bx, int32_t by, int32_t w, int32_t h, int32_t shape,
                         int32_t planes);
    // P_Skip tests at the P_Skip vector (reference 0): the transform-domain
    // test, and the fast form that a small enough SAD accepts at once. On
    // acceptance skipPred_ and skipPredC_ hold the P_Skip prediction.
    bool TestSkip();
    bool TestSkipFast();
    // The transform-domain test at mv: whole-sample parts are tested against
    // the reference itself and copied into the prediction only when all passed.
    bool EvaluateSkipMv(const int32_t mv[2]);
    // The 16x16 luma and both 8x8 chroma predictions of reference 0 at mv.
    void PredictSkipMb(const int32_t mv[2]);
    const uint8_t* SkipRefLuma(const int32_t mv[2]) const;
    const uint8_t* SkipRefChroma(int32_t plane, const int32_t mv[2]) const;
    // searchCost[kSkip] from the SAD at the skip vector's whole-sample block.
    void SetSkipSearchCost();
    // QP-adaptive dispatch is configured (whether or not the slice's QP turns it on).
    bool qpAdaptiveConfigured() const { return qpAdaptiveConfigured_ != 0; }
    bool SkipInRange(int32_t mvx, int32_t mvy) const;
    void ComputeSkipMv();

    // Configuration and collaborators.
    uint32_t cpuFlags_;
    rvcModeDecisionConfig cfg_;
    bool configured_ = false;
    int32_t qpAdaptiveConfigured_ = 0;  // the configuration's MD_adaptive
    int32_t qpAdaptive_ = 0;            // in force for the slice (slice QP below 30)
    int32_t qualityEnhance_ = 0;        // the configuration's MD_quality_enhance
    int32_t cabacOn_ = 0;               // P_8x8 on reference 0 stays P_8x8 (no P_8x8ref0)
    rvcMdIntraSearchKernels intraSearchKernels_;
    int32_t predictMvEarly_ = 0;
    int32_t useSecondKernelSet_ = 0;
    bool nine4x4_ = true;  // the 4x4 searches may take the combined nine-mode search
    rvcMbActivityKernel textureKernel_;  // MbActivity16x16 in the form of the CPU word
    std::unique_ptr<rvcCEncDistortion> dist_;
    std::unique_ptr<rvcCIntraPred> intraPred_;
    std::unique_ptr<rvcCInterPolate> interp_;
    std::unique_ptr<rvcCMotionEstimate> me_;
    std::unique_ptr<rvcCWeightedPredict> weightedPredict_;
    std::unique_ptr<rvcEncMbRecords> rec_;
    std::unique_ptr<rvcCEncTransQuant> transQuant_;
    std::unique_ptr<rvcCReconstruction> recon_;
    int32_t interpWidth_ = 0;
    rvcMbDecisionSlice slice_;
    bool sliceStarted_ = false;
    const std::vector<rvcMbHint>* hints_ = nullptr;
    const std::vector<rvcMdCopyHint>* copyHints_ = nullptr;
    bool hintedCopy_ = false;  // the macroblock is a block copy at hintedMv_ (quarter samples)
    int32_t hintedMv_[2] = {0, 0};
    bool qpChanged_ = false;  // the decision set the macroblock's QP (the record carries it)
    bool scResidual_ = false;  // a near copy's residual in the screen-content residual mode
    MotionMap* curMap_ = nullptr;
    const MotionMap* refMap_ = nullptr;
    const std::vector<uint8_t>* staticMap_ = nullptr;
    const rvcEncPicture* refSource_ = nullptr;
    int64_t copies_ = 0;
    int64_t skipShortcuts_ = 0;
    int64_t planesReused_ = 0;
    rvcMdCombinedCounts combined_;
    // PlaneSet(0) holds the half-sample planes of the 16x16 block at bestMv16_.
    bool planes16Valid_ = false;
    alignas(32) uint8_t guidedPred_[4][256] = {};  // the guided kinds' interpolated predictions (stride 16)
    uint32_t skipDist_ = 0;   // the current macroblock's skip distortion (luma and chroma SAD; 0: none)
    uint32_t skipSad_ = 0;    // the 16x16 luma SAD of the P_Skip prediction
    rvcScTextInfo textInfo_;  // the current macroblock's (class 0 when not read)
    // Per macroblock address of the picture: the picture's motion map's
    // search costs, or without a map the decision's own.
    std::vector<int32_t> searchCosts_;
    bool MapsSearchCosts() const { return curMap_ != nullptr && curMap_->searchCost.size() == searchCosts_.size(); }
    int32_t* SearchCosts() { return MapsSearchCosts() ? curMap_->searchCost.data() : searchCosts_.data(); }
    const int32_t* SearchCosts() const { return MapsSearchCosts() ? curMap_->searchCost.data() : searchCosts_.data(); }
    int32_t forcedQp_ = -1;

    // The macroblock.
    int32_t mbAddr_ = 0, mbX_ = 0, mbY_ = 0, sliceType_ = 2;
    int32_t qp_ = 26, lambda_ = 5;
    bool top_ = false, left_ = false, topLeft_ = false, topRight_ = false;
    int32_t bestKind_ = mdkind::kI16x16;
    int32_t bestCost_ = INT_MAX;
    int32_t cost_[mdkind::kCount] = {};
    int32_t cmpCost_[mdkind::kCount] = {};
    int32_t searchCost_[mdkind::kCount] = {};
    int32_t ranLevel_ = 0;
    int32_t intra4x4Done_ = 0, intra8x8Done_ = 0, intra4x4AgainstBest_ = 1, intra8x8AgainstBest_ = 1;
    int32_t mvOutlier_ = 0, mvDeviates_ = 0, textureKnown_ = 0, texture_ = 0, needIntraNeighbour_ = 0;
    int32_t intraNeighbour_ = 0, skipAccepted_ = 0, skipTested_ = 0, forcedSkip_ = 0, skipTestFlag_ = 0;
    // Intra 8x8 may be tried in I and in P slices (the configuration and the picture's PPS allow it).
    int32_t allowI8x8ISlice_ = 0, allowI8x8PSlice_ = 0;
    // The neighbour access that classifies the neighbours' modes: it reads a
    // two-row mode map of width 3 around the macroblock (top-left, top,
    // top-right; left, the macroblock) and the availability bits.
    struct NeighbourView {
        rvcMbContext ctx;
        rvcMbNeighbourCache cache;
        rvcMbCursor* cursor = nullptr;
        uint8_t modes[6] = {};
    };
    std::unique_ptr<NeighbourView> nbView_;
    std::unique_ptr<rvcCMbAccess> access_;
    int32_t mvPredRef_ = -1;
    // A hinted P_Skip is not taken: the hint's reference is not reference 0
    // or not in the list.
    int32_t hintRefUnusable_ = 0;
    uint8_t blockAvail8x8_[4] = {};
    uint8_t blockAvail4x4_[16] = {};
    int32_t earlySkip_ = 0;
    int32_t skipMv_[2] = {0, 0};
    bool skipMvKnown_ = false;
    int32_t i16Count_ = 0;
    int32_t window_[4] = {};  // x min, x max, y min, y max (whole samples)
    int32_t refIdx_ = 0;
    // The temporal-layer distance from the reference, by which the
    // reference's co-located vectors are shifted.
    int32_t coShift_ = 0;
    // The macroblock's entry in the picture's vector map (null: no map).
    int32_t* mvOut_ = nullptr;
    // The 16x16 search's whole-sample vector (quarter samples), whose
    // half-sample planes the partitions inside its block reuse.
    int32_t bestMv16_[2] = {0, 0};
    // The cost below which a trial 4x4 intra block is left uncoded (none: INT_MAX).
    int32_t block4x4Cost_ = INT_MAX;
    const uint8_t* refY_ = nullptr;  // reference luma at the macroblock
    int64_t refStride_ = 0;

    // Choices.
    uint8_t i16Mode_ = 2, chromaMode_ = 0;
    uint8_t i4Modes_[16] = {};  // block order, standard modes
    uint8_t i8Modes_[4] = {};
    uint8_t i4Raster_[16] = {};  // raster order, for the predicted modes of later blocks
    rvcMeBlockCtx result16x16_, result16x8_[2], result8x16_[2], result8x8_[4];
    int32_t t8_ = 0;
    // FinishInter: the partitions refined so far (4x4 blocks) and the sums
    // of their 8x8 and 4x4 transform measures.
    uint32_t finishCoded_ = 0;
    int64_t finishSa8d_ = 0, finishOther_ = 0;

    // Pixels (all 32-byte aligned).
    alignas(32) uint8_t srcY_[256];
    alignas(32) uint8_t srcC_[2][64];
    alignas(32) uint8_t ws_[32 * 18];      // luma neighbours (row 0, column 0) and the trial reconstruction
    alignas(32) uint8_t wsC_[2][32 * 10];  // chroma neighbours
    alignas(32) uint8_t pred16_[2][256];
    alignas(32) uint8_t predC_[2][2][64];
    alignas(32) uint8_t pred4_[2][16];
    alignas(32) uint8_t pred8_[2][64];
    alignas(32) uint8_t skipPred_[256];
    alignas(32) uint8_t skipPredC_[2][64];
    alignas(32) uint8_t work_[32 * 18];
    int32_t best16_ = 0, bestC_ = 0;
    // Inter planes: three half-sample planes per partition position and the quarter pair.
    std::unique_ptr<uint8_t[]> workBuf_;
    uint8_t* PlaneSet(int32_t i) { return workBuf_.get() + 32 + static_cast<size_t>(i) * 3 * 1024; }
    uint8_t* QuarterPair(int32_t k) { return workBuf_.get() + 32 + 12 * 3 * 1024 + static_cast<size_t>(k) * 1024; }
    // The motion of the current macroblock's partitions (for the predictions of later ones).
    rvcEncMbState cur_;
};

// The decision the encoder core is given: one rvcCModeDecision per slice
// job slot, configured together.
// A mode decision with its owned objects created (Open run): null and
// kCreateFailed when it cannot be allocated, null and Open's code when that
// fails; result 0 otherwise.
std::unique_ptr<rvcCModeDecision> CreateModeDecision(ns_util::rvcResult* result, uint32_t cpuFlags);

class rvcCModeDecisionSet : public rvcIMbDecision {
public:
    explicit rvcCModeDecisionSet(uint32_t cpuFlags);
    // Opens every slot's decision and configures it.
    ns_util::rvcResult Configure(const rvcModeDecisionConfig& config);
    void SetHints(const std::vector<rvcMbHint>* hints);
    void SetStaticMap(const std::vector<uint8_t>* map);
    void SetCopyHints(const std::vector<rvcMdCopyHint>* hints);
    rvcCModeDecision* slot(int32_t i) { return slots_[static_cast<size_t>(i)].get(); }
    // Macroblocks coded as block copies, all slots.
    int64_t copies() const;
    // P_Skips the fast skip test accepted on its SAD alone, all slots.
    int64_t skip_shortcuts() const;
    // Partitions refined on the 16x16 search's half-sample planes, all slots.
    int64_t planes_reused() const;
    // Intra 16x16 and chroma searches through the combined search, all slots.
    int64_t combined_searches() const;
    // Every kind of combined search, all slots.
    rvcMdCombinedCounts combined_counts() const;

    ns_util::rvcResult Decide(int32_t mbAddr, int32_t sliceType, rvcMbDecisionRecord* out) override;
    ns_util::rvcResult BeginSlice(const rvcMbDecisionSlice& slice) override;
    ns_util::rvcResult DecideInSlice(int32_t slot, int32_t mbAddr, int32_t sliceType,
                                     rvcMbDecisionRecord* out) override;
    // Every slot's levels (0 0: the configured ones); the rest of the
    // configuration stays. Not while slices are coded.
    ns_util::rvcResult SetLevels(int32_t decisionLevel, int32_t motionLevel) override;
    void CodedAsSkip(int32_t slot, int32_t mbAddr) override;
    // The levels the slots decide with now.
    int32_t decisionLevel() const { return levels_.decisionLevel; }
    int32_t motionLevel() const { return levels_.motionLevel; }

    static constexpr int32_t kSlots = 8;

private:
    uint32_t cpuFlags_;
    rvcModeDecisionConfig config_;
    rvcModeDecisionConfig levels_;  // config_ with the levels in use
    bool configured_ = false;
    std::array<std::unique_ptr<rvcCModeDecision>, kSlots> slots_;
    // The motion maps of the pictures coded so far, by reconstruction (the
    // reference pictures are reconstructions of earlier pictures).
    std::mutex mapsLock_;
    std::unordered_map<const rvcEncPicture*, rvcCModeDecision::MotionMap> maps_;
    // Screen content: the source of each such picture, by reconstruction.
    std::unordered_map<const rvcEncPicture*, std::unique_ptr<rvcEncPicture>> sources_;
};

}  // namespace ns_avc
