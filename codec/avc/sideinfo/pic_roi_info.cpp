/*
 * Reads and writes the picture region-of-interest record. Sub-record type 1 is a list of
 * rectangles; types 2 and 3 are run-length coded masks of two and four levels. Parse works through
 * the sub-records against a bit budget derived from payloadSize, leaves the results in region and
 * block, and raises flags that the Take methods clear again. Write first measures the record,
 * because its size fields come before the data, and then emits the same layout. Both sides derive
 * the code order from the grid height, so a change to that rule must be made in both.
 */
#include "codec/avc/sideinfo/pic_roi_info.h"

#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
constexpr uint32_t kMaskSite = 0x52;

// Reads n (<= 16) bits and counts them off the budget.
uint32_t Take(ns_avc::rvcCBsReader* r, int64_t* a, int n) {
    *a -= n;
    // The budget is charged without a check here, so callers test it before reading or catch a too
    // small value afterwards.
    return r->ReadBits(n);
}

}  // namespace

// Counts k up until 2^k reaches x: 8 gives 3, 9 gives 4, and both 0 and 1 give 0. The 64-bit shift
// lets k reach 32 for x above 2^31.
int32_t rvcCeilLog2(uint32_t x) {
    int32_t k = 0;
    while (k < 32 && (uint64_t(1) << k) < x) ++k;
    return k;
}

// Adds 2^k to the value and writes the sum behind as many zeros as its top bit lies above bit k.
// For k = 2 and value 5 the sum is 9 (1001), top is 3, one zero goes in front, and the code is
// 01001 with length 5.
uint32_t rvcExpGolombKCode(int32_t k, uint32_t value, int32_t* length) {
    const uint64_t v = uint64_t(value) + (uint64_t(1) << k);
    int32_t top = 0;
    while ((v >> (top + 1)) != 0) ++top;  // floor(log2(v))
    const int32_t zeros = top - k;
    const int32_t len = 2 * zeros + k + 1;
    // The length equals top + zeros + 1, so a code of at most 32 bits has its top bit at 31 or
    // below and the cast at the end loses nothing. Order 0 with value 65535 would need 33 bits and
    // is refused.
    if (len > 32) {
        *length = 0;
        return 0;
    }
    *length = len;
    return static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------- parser

rvcCPicRoiInfoExtParser* rvcCPicRoiInfoExtParser::Create(rvcResult* result) {
    auto* p = new (std::nothrow) rvcCPicRoiInfoExtParser();
    if (result) *result = p ? 0 : Code(0xFF06FFEF);
    return p;
}

rvcCPicRoiInfoExtParser::~rvcCPicRoiInfoExtParser() { ns_util::rvcAlignedFree(block.mask); }

// Grows the mask buffer and never shrinks it, so later masks of the same or smaller size reuse it
// with the old cells still inside. The old buffer is freed before the new one is requested; on
// failure capacity_ drops to 0, which makes the next call allocate again.
rvcResult rvcCPicRoiInfoExtParser::EnsureMask(int64_t cells) {
    if (cells <= capacity_) return 0;
    ns_util::rvcAlignedFree(block.mask);
    block.mask = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(size_t(cells), ns_util::rvcTag(kMaskSite)));
    capacity_ = block.mask ? cells : 0;
    return block.mask ? 0 : Code(0xFFF0FFF0);
}

rvcResult rvcCPicRoiInfoExtParser::ParseMask(ns_avc::rvcCBsReader* r, int64_t* a, bool four) {
    // Codes of the two sub-record types: header, fixed part, length byte,
    // length, coded part, zero sizes, allocation, long run, end, not coded,
    // padding, negative order (mended: such masks have no run coding).
    static constexpr uint32_t kTwo[12] = {0xfe97ff80, 0xfe89ff80, 0xfe7fff80, 0xfe6fff80, 0xfe63ff80, 0xfe5aff80,
                                          0xfe54fff0, 0xfe3aff80, 0xfe2dff80, 0xfe28ff80, 0xfe14ff80, 0xfe57ff80};
    static constexpr uint32_t kFour[12] = {0xfdfbff80, 0xfdedff80, 0xfde3ff80, 0xfdd3ff80, 0xfdc7ff80, 0xfdb8ff80,
                                           0xfdb2fff0, 0xfd86ff80, 0xfd73ff80, 0xfd6eff80, 0xfd52ff80, 0xfdb5ff80};
    const uint32_t* c = four ? kFour : kTwo;
    if (*a <= 96) return Code(c[0]);
    // The fixed part takes 4 x 16 + 16 + 16 + 1 + 3 = 100 bits. A budget that ends inside it shows
    // up as 10 or less in the test that follows.
    for (int32_t& v : block.maskArea) v = int32_t(Take(r, a, 16));
    block.maskValueA = int32_t(Take(r, a, 16));
    block.maskValueB = int32_t(Take(r, a, 16));
    maskPresent = int32_t(Take(r, a, 1));
    block.maskMode = int32_t(Take(r, a, 3));
    if (*a <= 10) return Code(c[1]);
    // Sums length bytes until one is below 0xFF: 0xFF 0x2D means 300 bytes, and an exact 255 needs
    // a closing zero byte. The length covers everything from maskValueC to the last padding bit.
    int64_t mask_length = 0;
    for (;;) {
        if (*a < 8) return Code(c[2]);
        const uint32_t b = Take(r, a, 8);
        mask_length += b;
        if (b != 0xFF) break;
    }
    // Kept as the base for the padding, which is found at the end from the bits consumed since
    // this point.
    const int64_t after_length = *a;
    block.cellWidth = block.cellHeight = -1;
    if (maskPresent) {
        if (mask_length < 3 || *a < mask_length * 8 || *a <= 16) return Code(c[3]);
        block.maskValueC = int32_t(Take(r, a, 16));
        // Bits needed from the coded flag on: 1 flag, 32 for the grid and cell sizes and 1 for the
        // first value make 34; four-level masks add 24 parameter bits and one more value bit,
        // giving 59. The flag is already read when this is compared, hence the + 1.
        const int64_t need = four ? 59 : 34;
        if (*a < 1) return Code(c[4]);
        const uint32_t coded = Take(r, a, 1);
        if (coded) {
            if (*a + 1 < need) return Code(c[4]);
            if (four)
                for (uint8_t& p : block.levelParam) p = uint8_t(Take(r, a, 8));
            const int32_t gw = int32_t(Take(r, a, 10));
            const int32_t gh = int32_t(Take(r, a, 10));
            const int32_t cw = int32_t(Take(r, a, 6));
            const int32_t ch = int32_t(Take(r, a, 6));
            if (gw == 0 || gh == 0 || cw == 0 || ch == 0) return Code(c[5]);
            block.gridWidth = gw;
            block.gridHeight = gh;
            block.cellWidth = cw;
            block.cellHeight = ch;
            // Ten bits for each side limit the grid to 1023 x 1023 = 1046529 cells, which bounds
            // the allocation.
            const int64_t cells = int64_t(gw) * gh;
            if (ns_util::rvcFailed(EnsureMask(cells))) return Code(c[6]);
            const int32_t K = rvcCeilLog2(uint32_t(gh));
            uint32_t value = Take(r, a, four ? 2 : 1);
            int64_t filled = 0;
            while (filled < cells) {
                int32_t order;
                // The order follows the grid height and, for four levels, the value of the run.
                // With height 9, K is 4: two-level runs use order 3, and four-level runs use 0 for
                // value 1, 2 for value 2 and 3 for values 0 and 3. Small heights can make it
                // negative.
                if (!four)
                    order = K - 1;
                else
                    order = value == 1 ? 0 : (value == 2 ? K - 2 : K - 1);
                if (order < 0) return Code(c[11]);
                int bits = 0;
                // The length of a code is unknown until it is read, so the budget is charged by
                // how far the reader moved.
                const int64_t before = r->Position();
                const uint32_t code = r->ReadExpGolombK(order, &bits);
                *a -= r->Position() - before;
                if (r->SyntaxError() || *a < 0) return Code(c[8]);
                const int64_t run = four ? int64_t(code) + 1 : int64_t(code);
                // Keeps the fill inside the mask and guarantees progress: a two-level run of 0
                // would otherwise loop without filling a cell. Four-level runs are stored minus
                // one, so they start at 1.
                if (run < 1 || run > cells - filled) return Code(c[7]);
                std::fill(block.mask + filled, block.mask + filled + run, uint8_t(value));
                filled += run;
                // No value follows the last run. Between runs a two-level mask just flips its
                // value, while a four-level mask has to name the next of its values.
                if (filled < cells) {
                    if (four) {
                        if (*a < 2) return Code(c[8]);
                        value = Take(r, a, 2);
                    } else {
                        value ^= 1u;
                    }
                }
            }
            if (*a < 32) return Code(c[8]);
        } else {
            if (*a + 1 < 34) return Code(c[9]);
            const uint32_t absent = Take(r, a, 1);
            // An uncoded mask is told apart by its cell size: 0 when the absent bit is clear, -1
            // as preset above when it is set.
            if (!absent) block.cellWidth = block.cellHeight = 0;
        }
    }
    if (*a < 32) return Code(c[10]);
    const uint32_t first_marker = Take(r, a, 16);
    Take(r, a, 16);
    // The writer below ends four-level masks with 0xFFFC, so its own records leave regionCountCopy
    // alone here.
    if (four && first_marker == 0xFFFF) regionCountCopy = -1;
    // What the declared length leaves after the data and the two markers. An uncoded mask of 7
    // bytes has used 18 + 32 = 50 of 56 bits, so 6 remain; a negative result means the data ran
    // past the declared length.
    const int64_t padding = mask_length * 8 - (after_length - *a);
    if (padding < 0 || padding > *a) return Code(c[10]);
    for (int64_t left = padding; left > 0; left -= 16) Take(r, a, int(std::min<int64_t>(left, 16)));
    // Raised only after the whole sub-record has been read.
    maskAvailable = 1;
    block.maskKind = four ? 1 : 0;
    return 0;
}

rvcResult rvcCPicRoiInfoExtParser::Parse(ns_avc::rvcCBsReader* r) {
    if (r == nullptr) return Code(0xff03ffbf);
    // payloadSize includes the 4 tag bytes the framing has already read, hence the 32 bits less.
    // The loop stops at 8 bits or fewer, which leaves the fill bits of the last byte unread
    // instead of taking them for a sub-record type.
    int64_t a = int64_t(payloadSize) * 8 - 32;
    while (a > 8) {
        const uint32_t type = Take(r, &a, 8);
        if (type == 1) {
            if (a < 8) return Code(0xfeedff80);
            const int32_t count = int32_t(Take(r, &a, 8));
            // A refused list leaves no count behind: the count is stored only
            // once the regions it names are held, so it never runs past
            // region[] nor pairs with regions of an earlier message.
            const auto refuse = [this](uint32_t code) {
                regionCount = regionCountCopy = -1;
                regionsValid = 0;
                return Code(code);
            };
            if (count > 0) {
                if (a < 5 || count > rvcMaxRoiRegions) return refuse(0xfeedff80);
                sizeCode = int32_t(Take(r, &a, 4)) + 1;
                // Coordinates wider than 16 bits are refused (they would
                // need reads wider than the reader's 16 bits).
                if (sizeCode > 4) return refuse(0xfee3ff80);
                // Coordinates are 2, 4, 8 or 16 bits wide for sizeCode 1 to 4. With 8 bits the
                // scale is 1/256, so a stored 128 becomes 0.5.
                const int n = 1 << sizeCode;
                if (a < int64_t(count) * 4 * n) return refuse(0xfee1ff80);
                const float scale = 1.0f / float(1u << n);
                for (int32_t i = 0; i < count; ++i) {
                    rvcRoiRegion& g = region[i];
                    g.left = float(Take(r, &a, n)) * scale;
                    g.top = float(Take(r, &a, n)) * scale;
                    g.right = float(Take(r, &a, n)) * scale;
                    g.bottom = float(Take(r, &a, n)) * scale;
                    if (g.left >= g.right || g.top >= g.bottom) return refuse(0xfed0ff80);
                }
            }
            // A count of 0 also arrives here and is a valid, empty list, unlike -1, which stands
            // for no list.
            regionCount = regionCountCopy = count;
            regionsValid = 1;
        } else if (type == 2 || type == 3) {
            const rvcResult res = ParseMask(r, &a, type == 3);
            if (ns_util::rvcFailed(res)) return res;
        } else {
            return Code(0xfeb3ffff);
        }
    }
    return 0;
}

// Hands out the results once per parse. The first call keeps the region counts and lowers the
// flag; a second call without a new list sets them to -1. The returned pointer refers to this
// parser's own block, which the next mask overwrites, and is null when no new mask came.
rvcRoiMaskInfo* rvcCPicRoiInfoExtParser::TakeRegionInfo() {
    if (!regionsValid) regionCount = regionCountCopy = -1;
    regionsValid = 0;
    maskInfo = maskAvailable ? &block : nullptr;
    maskAvailable = 0;
    return maskInfo;
}

void rvcCPicRoiInfoExtParser::ClearStaleRegions() {
    if (!regionsValid) regionCount = regionCountCopy = -1;
    regionsValid = 0;
}

rvcRoiMaskInfo* rvcCPicRoiInfoExtParser::TakeMaskInfo() {
    maskInfo = maskAvailable ? &block : nullptr;
    maskAvailable = 0;
    return maskInfo;
}

// ---------------------------------------------------------------- writer

rvcCPicRoiInfoExtWriter* rvcCPicRoiInfoExtWriter::Create(rvcResult* result) {
    auto* w = new (std::nothrow) rvcCPicRoiInfoExtWriter();
    // Spares early reallocations; a mask with more than 200 runs still works.
    if (w) w->runs_.reserve(200);
    if (result) *result = w ? 0 : Code(0xFF04FFEF);
    return w;
}

// A negative count passes through and makes Write leave out the region sub-record, while 0 writes
// an empty list.
void rvcCPicRoiInfoExtWriter::SetRegions(const rvcRoiRegion* regions, int32_t count) {
    count = std::min(count, rvcMaxRoiRegions);
    regionCount = regionCountCopy = count;
    for (int32_t i = 0; i < count && regions; ++i) region[i] = regions[i];
}

// Turns the mask into ready codes so that Write can add up their lengths before it emits anything.
// It returns false when the grid height gives a negative order or a run needs more than 32 bits,
// and Write then sends the mask as not coded.
bool rvcCPicRoiInfoExtWriter::BuildRuns(const rvcRoiMaskInfo& m, bool four) {
    runs_.clear();
    const int64_t cells = int64_t(m.gridWidth) * m.gridHeight;
    const int32_t K = rvcCeilLog2(uint32_t(m.gridHeight));
    int64_t i = 0;
    while (i < cells) {
        const uint32_t value = four ? (m.mask[i] & 3u) : (m.mask[i] & 1u);
        int64_t j = i + 1;
        while (j < cells && (four ? (m.mask[j] & 3u) : (m.mask[j] & 1u)) == value) ++j;
        const int64_t run = j - i;
        int32_t order = four ? (value == 1 ? 0 : (value == 2 ? K - 2 : K - 1)) : K - 1;
        if (order < 0) return false;  // no run coding exists for this grid
        RunCode rc{};
        rc.bits = rvcExpGolombKCode(order, uint32_t(four ? run - 1 : run), &rc.length);
        if (rc.length == 0) return false;
        rc.value_bits = -1;
        if (four && j < cells) {
            rc.value_bits = 2;
            rc.next_value = m.mask[j] & 3u;
        }
        runs_.push_back(rc);
        i = j;
    }
    return true;
}

rvcResult rvcCPicRoiInfoExtWriter::Write(rvcCEncBitstream* w) {
    if (w == nullptr) return Code(0xff52ffbf);
    payloadSize = 4;
    int64_t total = 0;
    int32_t count_byte = 0;
    if (regionCount >= 0) {
        if (regionCount > 0) {
            count_byte = 1;
            if (sizeCode < 1) sizeCode = 1;
            if (sizeCode > 4) sizeCode = 4;
            // Type 8, count 8 and size 4 bits, then four coordinates of 2^sizeCode bits: 52 bits
            // at sizeCode 3.
            total += 20 + 4 * (int64_t(1) << sizeCode);
        } else {
            total += 16;
        }
    }
    const rvcRoiMaskInfo* m = maskInfo;
    bool four = false, coded = false;
    int32_t absent = 0;
    int64_t mask_length = 0, padding = 0, content = 0;
    if (m) {
        four = m->maskKind != 0;
        maskPresent = 1;
        coded = m->gridWidth > 0 && m->gridHeight > 0 && m->mask != nullptr && BuildRuns(*m, four);
        if (coded) {
            int64_t run_bits = 0;
            for (const RunCode& rc : runs_) run_bits += rc.length + (rc.value_bits > 0 ? rc.value_bits : 0);
            // maskValueC, the coded flag, the grid header and the runs.
            content = 16 + 1 + (four ? 58 : 33) + run_bits;
        } else {
            absent = (m->gridWidth == -1 && m->gridHeight == -1) ? 1 : 0;
            content = 16 + 1 + 1;
        }
        // Rounds content plus the 32 marker bits up to whole bytes, and the padding fills the gap
        // of 0 to 7 bits. The uncoded case has 18 + 32 = 50 bits, so 7 bytes and 6 padding bits.
        mask_length = (content + 32 + 7) / 8;
        padding = mask_length * 8 - content - 32;
        // One byte up to 254 and one more for each full 255, matching the loop that writes the
        // length below. The total must agree with what is emitted, because payloadSize goes out
        // first.
        int64_t length_bytes = mask_length / 255 + 1;
        total += 8 + 64 + 32 + 1 + 3 + length_bytes * 8 + mask_length * 8;
    }
    payloadSize = int32_t(4 + (total + 7) / 8);
    w->PutBits(8, uint32_t(payloadType));
    for (int64_t left = payloadSize; ; left -= 255) {
        if (left >= 255) {
            w->PutBits(8, 0xFF);
            // An exact multiple of 255 still needs a final byte below 0xFF, so a size of 255 goes
            // out as 0xFF 0x00.
            if (left == 255) {
                w->PutBits(8, 0);
                break;
            }
        } else {
            w->PutBits(8, uint32_t(left));
            break;
        }
    }
    for (char ch : {'X', 'Q', 'P', 'R'}) w->PutBits(8, uint8_t(ch));
    if (regionCount >= 0) {
        w->PutBits(8, 1);
        w->PutBits(8, uint32_t(count_byte));
        if (count_byte) {
            w->PutBits(4, uint32_t(sizeCode - 1));
            const int n = 1 << sizeCode;
            const double full = double(uint32_t(1) << n);
            const rvcRoiRegion& g = region[0];
            for (float c : {g.left, g.top, g.right, g.bottom}) {
                const double cc = std::clamp(double(c), 0.000001, 1.0);
                uint32_t v = uint32_t(std::floor(full * cc + 0.5));
                // A coordinate of 1.0 would need one bit more than the field has. At 8 bits it
                // rounds to 256 and is lowered to 255, while 0.5 gives 128.
                if (v == uint32_t(full)) v = uint32_t(full) - 1;
                w->PutBits(n, v);
            }
        }
    }
    if (m) {
        w->PutBits(8, four ? 3 : 2);
        for (int32_t v : m->maskArea) w->PutBits(16, uint32_t(v) & 0xFFFF);
        w->PutBits(16, uint32_t(m->maskValueA) & 0xFFFF);
        w->PutBits(16, uint32_t(m->maskValueB) & 0xFFFF);
        w->PutBits(1, 1);
        w->PutBits(3, uint32_t(std::max(m->maskMode, 1)) & 7);
        for (int64_t left = mask_length;; left -= 255) {
            if (left >= 255) {
                w->PutBits(8, 0xFF);
            } else {
                w->PutBits(8, uint32_t(left));
                break;
            }
        }
        w->PutBits(16, uint32_t(m->maskValueC) & 0xFFFF);
        w->PutBits(1, coded ? 1 : 0);
        if (coded) {
            if (four)
                for (uint8_t p : m->levelParam) w->PutBits(8, p);
            w->PutBits(10, uint32_t(m->gridWidth));
            w->PutBits(10, uint32_t(m->gridHeight));
            w->PutBits(6, uint32_t(m->cellWidth) & 63);
            w->PutBits(6, uint32_t(m->cellHeight) & 63);
            w->PutBits(four ? 2 : 1, four ? (m->mask[0] & 3u) : (m->mask[0] & 1u));
            for (const RunCode& rc : runs_) {
                w->PutBits(rc.length, rc.bits);
                if (rc.value_bits > 0) w->PutBits(2, rc.next_value);
            }
        } else {
            w->PutBits(1, uint32_t(absent));
        }
        w->PutBits(16, four ? 0xFFFC : 0xFFFF);
        w->PutBits(16, 0xFFFF);
        for (int64_t i = 0; i < padding; ++i) w->PutBits(1, 1);
    }
    return 0;
}

}  // namespace ns_base
