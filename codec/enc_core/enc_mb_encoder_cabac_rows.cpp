// The row writer's side of CABAC wavefront rows: a row's log replayed
// through the slice's CABAC writer.
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_mb_encoder.h"

namespace ns_avc {

// Walks the entries of [begin, end), each an operation code followed by a fixed number of int32
// values, so a kRefIdx entry takes four slots. The cases read their values relative to i and call
// the syntax writers or this encoder's own CABAC methods in log order, because the arithmetic
// coder's state after one element is the starting point of the next. An error stops the walk where
// it is; what earlier entries wrote stays written.
ns_util::rvcResult rvcCMbEncoder::ReplayCabacRow(const std::vector<int32_t>& log, size_t begin, size_t end) {
    using namespace cabac_log;
    if (!useCabac_ || storeMode_ || writer_ == nullptr) return enc_core_error::kBadConfig;
    if (begin > end || end > log.size()) return enc_core_error::kBadDecision;
    // Bounded by end and not by log.size(), so an entry cut off by the end of the range fails
    // instead of borrowing values that belong to whatever follows.
    const size_t n = end;
    size_t i = begin;
    // The values of the operation at i (false when the log ends early).
    auto take = [&](size_t count) { return i + count <= n; };
    // Checks no bound itself: take must have succeeded for a count above k before this is called.
    auto u = [&](size_t k) { return static_cast<uint32_t>(log[i + k]); };
    while (i < n) {
        const int32_t op = log[i++];
        // Each known operation sets used inside its take call, so one number serves both as the
        // bound check before the values are read and as the step to the next entry.
        size_t used = 0;
        switch (op) {
            case kStartMb:
                if (!take(used = 1)) break;
                StartCabacMb(log[i]);
                break;
            case kFinishMb: {
                // The last two values are logged in the opposite order to the call's arguments: i
                // + 3 goes in second place and i + 2 in third.
                if (!take(used = 4)) break;
                rvcEncMbState st;
                st.kind = static_cast<uint8_t>(log[i]);
                st.intra = static_cast<uint8_t>(log[i + 1]);
                FinishCabacMb(st, static_cast<uint8_t>(log[i + 3]), log[i + 2]);
                break;
            }
            case kSkipFlag:
                if (take(used = 1)) cabacSyntax_->WriteSkipFlag(u(0));
                break;
            case kMbType:
                if (take(used = 2)) cabacSyntax_->WriteMbType(u(0), log[i + 1]);
                break;
            case kCbp:
                if (take(used = 1)) cabacSyntax_->WriteCbp(u(0));
                break;
            case kQp:
                if (take(used = 1)) WriteQpDelta(log[i]);
                break;
            case kTransform8x8:
                if (take(used = 1)) cabacSyntax_->WriteTransform8x8Flag(u(0));
                break;
            case kPrevIntraMode:
                if (take(used = 1)) cabacSyntax_->WritePrevIntraPredFlag(u(0));
                break;
            case kRemIntraMode:
                if (take(used = 1)) cabacSyntax_->WriteRemIntraPredMode(u(0));
                break;
            case kChromaMode:
                if (take(used = 1)) cabacSyntax_->WriteIntraChromaPredMode(u(0));
                break;
            case kRefs:
                // Writes no bits, only cursor state, so its place among the entries matters. The
                // narrowing to int8_t keeps small negative values such as -1.
                if (take(used = 4))
                    for (int q = 0; q < 4; ++q) cabacCursor_.refIdx[q] = static_cast<int8_t>(log[i + size_t(q)]);
                break;
            case kRefIdx:
                if (take(used = 3)) cabacSyntax_->WriteRefIdx(log[i], u(1), log[i + 2]);
                break;
            case kSubTypes:
                if (take(used = 4)) {
                    const uint32_t types[4] = {u(0), u(1), u(2), u(3)};
                    cabacSyntax_->WriteSubMbTypes(types);
                }
                break;
            case kMvd:
                // Four plain arguments at 0 to 3, then the mvd pair at 4 and 5 and the stored pair
                // at 6 and 7.
                if (take(used = 8)) {
                    const int32_t mvd[2] = {log[i + 4], log[i + 5]};
                    const int32_t stored[2] = {log[i + 6], log[i + 7]};
                    CabacMvd(log[i], log[i + 1], log[i + 2], log[i + 3], mvd, stored);
                }
                break;
            case kMvdEntry:
                if (take(used = 3)) CabacMvdEntry(log[i], log[i + 1], log[i + 2]);
                break;
            case kBlock:
                // All sixteen levels are logged for every block, so the entry is 20 values long
                // whatever the block holds.
                if (take(used = 4 + 16)) {
                    int16_t levels[16];
                    for (int k = 0; k < 16; ++k) levels[k] = static_cast<int16_t>(log[i + 4 + size_t(k)]);
                    cabacSyntax_->WriteResidualBlock(levels, log[i + 3], log[i], log[i + 1], log[i + 2]);
                }
                break;
            case kBlock8x8:
                if (take(used = 2 + 64)) {
                    rvcCabacBlockRecord rec;
                    rec.count = static_cast<uint8_t>(log[i + 1]);
                    for (int k = 0; k < 64; ++k) rec.coeffs[k] = static_cast<int16_t>(log[i + 2 + size_t(k)]);
                    cabacSyntax_->WriteResidualBlock8x8(rec, log[i]);
                }
                break;
            case kScBlock:
                // Sets the first 16 coefficients of the same record type that kBlock8x8 fills with
                // 64.
                if (take(used = 3 + 16)) {
                    rvcCabacBlockRecord rec;
                    rec.count = static_cast<uint8_t>(log[i + 2]);
                    for (int k = 0; k < 16; ++k) rec.coeffs[k] = static_cast<int16_t>(log[i + 3 + size_t(k)]);
                    cabacSyntax_->WriteScResidualBlock(rec, log[i], log[i + 1]);
                }
                break;
            case kScResidualMode:
                if (take(used = 1)) cabacSyntax_->WriteTextResidualFlag(u(0));
                break;
            case kScBlockCopy:
                if (take(used = 1)) cabacSyntax_->WriteBlockCopyFlag(u(0));
                break;
            case kScCopySkip:
                if (take(used = 1)) cabacSyntax_->WriteCopySkipFlag(u(0));
                break;
            case kPcm:
                // One 4:2:0 macroblock has 256 luma and 2 * 64 chroma samples, together 384,
                // logged one per value and written as plain bytes outside the arithmetic coder.
                if (take(used = 384)) {
                    // mb_type's terminating bin flushed the engine: the samples, then the engine again.
                    writer_->AlignWithZeros();
                    for (size_t k = 0; k < 384; ++k) writer_->PutBits(8, u(k) & 0xffu);
                    cabacSyntax_->RestartAfterPcm();
                }
                break;
            case kTextFlag:
                // take comes first in the condition so that used is set even without a text
                // writer; that case becomes an error after the switch.
                if (take(used = 2) && cabacTextWriter_) cabacTextWriter_->ReplayFlag(u(0), log[i + 1]);
                break;
            case kTextBits:
                if (take(used = 2) && cabacTextWriter_) cabacTextWriter_->ReplayBits(log[i], u(1));
                break;
            case kTextDelta:
                if (take(used = 1) && cabacTextWriter_) cabacTextWriter_->ReplayDelta(log[i]);
                break;
            default:
                // An unknown code has no known length, so the start of the next entry could not be
                // found.
                return enc_core_error::kBadDecision;
        }
        // i has not moved since the case ran, so this repeats the case's own check and turns a
        // skipped, too short entry into an error.
        if (!take(used)) return enc_core_error::kBadDecision;
        if ((op == kTextFlag || op == kTextBits || op == kTextDelta) && !cabacTextWriter_)
            return enc_core_error::kBadDecision;
        i += used;
    }
    // Overflow is looked at once, after the whole range, not after each entry.
    return writer_->Overflowed() ? enc_core_error::kOverflow : 0;
}

}  // namespace ns_avc
