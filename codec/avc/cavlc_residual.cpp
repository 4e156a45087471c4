#include "codec/avc/cavlc_residual.h"

#include <bit>
#include <cstdlib>
#include <vector>

#include "codec/avc/cavlc_tables.h"

namespace ns_avc {

using ns_util::rvcResult;

namespace {

// Two-level decoding table over the next 16 bits: the first level on the
// top 8 bits holds codes of up to 8 bits directly and an escape into a
// second 256-entry level for longer codes. Entries: 0 invalid; bit 31
// escape (low bits: second-level block); else len << 16 | symbol.
class VlcDecodeTable {
public:
    void Add(int len, uint32_t code, uint16_t symbol) {
        if (len <= 0) return;
        const uint32_t entry = (static_cast<uint32_t>(len) << 16) | symbol;
        if (len <= 8) {
            const uint32_t lo = code << (8 - len), n = 1u << (8 - len);
            for (uint32_t i = 0; i < n; ++i) first_[lo + i] = entry;
            return;
        }
        const uint32_t head = code >> (len - 8);
        if (!(first_[head] & kEscape)) {
            first_[head] = kEscape | static_cast<uint32_t>(second_.size() / 256);
            second_.resize(second_.size() + 256, 0);
        }
        uint32_t* block = &second_[(first_[head] & ~kEscape) * 256];
        const int rest = len - 8;
        const uint32_t lo = (code & ((1u << rest) - 1u)) << (8 - rest), n = 1u << (8 - rest);
        for (uint32_t i = 0; i < n; ++i) block[lo + i] = entry;
    }
    // Symbol of the next code, consumed; -1 for an invalid code (nothing consumed).
    int Decode(ns_base::rvcCDecBitstream* r) const {
        const uint32_t peek = r->PeekBits(16);
        uint32_t e = first_[peek >> 8];
        if (e & kEscape) e = second_[(e & ~kEscape) * 256 + (peek & 0xff)];
        if (e == 0) return -1;
        r->SkipBits(static_cast<int>(e >> 16));
        return static_cast<int>(e & 0xffff);
    }

private:
    static constexpr uint32_t kEscape = 0x80000000u;
    uint32_t first_[256] = {};
    std::vector<uint32_t> second_;
};

struct Tables {
    VlcDecodeTable token[5];
    VlcDecodeTable totalZeros[15];
    VlcDecodeTable totalZerosDc[3];
    VlcDecodeTable runBefore[7];

    Tables() {
        for (int c = 0; c < 5; ++c)
            for (int t1 = 0; t1 < 4; ++t1)
                for (int tc = 0; tc <= 16; ++tc) {
                    const rvcVlcCode v = kCoeffTokenCodes[c][t1][tc];
                    token[c].Add(v.len, v.code, static_cast<uint16_t>(tc | t1 << 5));
                }
        for (int tc = 0; tc < 15; ++tc)
            for (int tz = 0; tz < 16; ++tz)
                totalZeros[tc].Add(kTotalZerosCodes[tc][tz].len, kTotalZerosCodes[tc][tz].code,
                                   static_cast<uint16_t>(tz));
        for (int tc = 0; tc < 3; ++tc)
            for (int tz = 0; tz < 4; ++tz)
                totalZerosDc[tc].Add(kTotalZerosChromaDcCodes[tc][tz].len, kTotalZerosChromaDcCodes[tc][tz].code,
                                     static_cast<uint16_t>(tz));
        for (int zl = 0; zl < 7; ++zl)
            for (int run = 0; run < 15; ++run)
                runBefore[zl].Add(kRunBeforeCodes[zl][run].len, kRunBeforeCodes[zl][run].code,
                                  static_cast<uint16_t>(run));
    }
};

const Tables& DecodeTables() {
    static const Tables t;
    return t;
}

void Put(ns_base::rvcCEncBitstream* w, const rvcVlcCode& c) { w->PutBits(c.len, c.code); }

// Level codes after the trailing ones, the standard's escape included.
void WriteLevels(ns_base::rvcCEncBitstream* w, const rvcCavlcBlockRecord& rec, int t1) {
    const int tc = rec.totalCoeff;
    int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
    for (int i = t1; i < tc; ++i) {
        const int32_t level = rec.levels[i];
        int32_t levelCode = level > 0 ? 2 * level - 2 : -2 * level - 1;
        if (i == t1 && t1 < 3) levelCode -= 2;
        if (suffixLength == 0 && levelCode < 14) {
            w->PutBits(levelCode + 1, 1);
        } else if (suffixLength == 0 && levelCode < 30) {
            w->PutBits(15, 1);
            w->PutBits(4, static_cast<uint32_t>(levelCode - 14));
        } else if (suffixLength > 0 && levelCode < (15 << suffixLength)) {
            w->PutBits((levelCode >> suffixLength) + 1, 1);
            w->PutBits(suffixLength, static_cast<uint32_t>(levelCode & ((1 << suffixLength) - 1)));
        } else {
            int32_t e = levelCode - (15 << suffixLength) - (suffixLength == 0 ? 15 : 0);
            if (e < 4096) {
                w->PutBits(16, 1);  // level_prefix 15
                w->PutBits(12, static_cast<uint32_t>(e));
            } else {
                int prefix = 16;
                while (e >= (1 << (prefix - 3)) + (1 << (prefix - 3)) - 4096 && prefix < 28) ++prefix;
                w->PutBits(prefix + 1, 1);
                w->PutBits(prefix - 3, static_cast<uint32_t>(e - ((1 << (prefix - 3)) - 4096)));
            }
        }
        if (suffixLength == 0) suffixLength = 1;
        if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }
}

// level_prefix: leading zero bits before a one, at most 19 (a 16-bit suffix).
int ReadLevelPrefix(ns_base::rvcCDecBitstream* r) {
    // A one among the next 16 bits (bits below the cached ones read as zero).
    if (const uint32_t peek = r->PeekBits(16)) {
        const int lead = std::countl_zero(peek) - 16;
        r->SkipBits(lead + 1);
        return lead;
    }
    int z = 0;
    while (r->ReadBit() == 0) {
        if (++z > 19 || r->Overrun()) return -1;
    }
    return z;
}

// Trailing ones and levels into levels[] (highest frequency first).
rvcResult ReadLevels(ns_base::rvcCDecBitstream* r, int tc, int t1, int32_t* levels, rvcResult tooLong) {
    if (t1 > 0) {
        const uint32_t signs = r->ReadBits(t1);
        for (int i = 0; i < t1; ++i) levels[i] = (signs >> (t1 - 1 - i)) & 1 ? -1 : 1;
    }
    int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
    for (int i = t1; i < tc; ++i) {
        const int prefix = ReadLevelPrefix(r);
        if (prefix < 0) return tooLong;
        int suffixSize = suffixLength;
        if (prefix == 14 && suffixLength == 0) suffixSize = 4;
        if (prefix >= 15) suffixSize = prefix - 3;
        int32_t levelCode = ((prefix < 15 ? prefix : 15) << suffixLength);
        if (suffixSize > 0) levelCode += static_cast<int32_t>(r->ReadBits(suffixSize));
        if (prefix >= 15 && suffixLength == 0) levelCode += 15;
        if (prefix >= 16) levelCode += (1 << (prefix - 3)) - 4096;
        if (i == t1 && t1 < 3) levelCode += 2;
        const int32_t level = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
        levels[i] = level;
        if (suffixLength == 0) suffixLength = 1;
        if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }
    return 0;
}

}  // namespace

void rvcMakeCavlcRecord(const int16_t* scan, int n, rvcCavlcBlockRecord* rec) {
    *rec = rvcCavlcBlockRecord{};
    int last = -1;
    for (int i = 0; i < n; ++i)
        if (scan[i]) last = i;
    int tc = 0, zeros = 0;
    for (int i = last; i >= 0; --i) {
        if (scan[i]) {
            if (tc > 0) rec->runs[tc - 1] = static_cast<uint8_t>(zeros);
            rec->levels[tc++] = scan[i];
            zeros = 0;
        } else {
            ++zeros;
            ++rec->totalZeros;
        }
    }
    rec->totalCoeff = static_cast<uint8_t>(tc);
}

void rvcWriteResidualBlockCavlc(ns_base::rvcCEncBitstream* w, const rvcCavlcBlockRecord& rec, int nC,
                                int maxNumCoeff) {
    const int cls = rvcCoeffTokenClass(nC);
    const int tc = rec.totalCoeff;
    int t1 = 0;
    while (t1 < tc && t1 < 3 && (rec.levels[t1] == 1 || rec.levels[t1] == -1)) ++t1;
    Put(w, kCoeffTokenCodes[cls][t1][tc]);
    if (tc == 0) return;
    for (int i = 0; i < t1; ++i) w->PutBits(1, rec.levels[i] < 0 ? 1u : 0u);
    WriteLevels(w, rec, t1);
    if (tc < maxNumCoeff) {
        Put(w, cls == 4 ? kTotalZerosChromaDcCodes[tc - 1][rec.totalZeros] : kTotalZerosCodes[tc - 1][rec.totalZeros]);
    }
    int zerosLeft = rec.totalZeros;
    for (int i = 0; i < tc - 1 && zerosLeft > 0; ++i) {
        Put(w, kRunBeforeCodes[(zerosLeft < 7 ? zerosLeft : 7) - 1][rec.runs[i]]);
        zerosLeft -= rec.runs[i];
    }
}

namespace {

struct Placement {
    rvcResult lastAbove, zerosNegative, runTooLong, positionNegative, badTotalZeros, prefixTooLong;
};

rvcResult ReadBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block, int cls, int maxNumCoeff,
                    const Placement& codes) {
    const Tables& t = DecodeTables();
    int tc, t1;
    if (cls == 3) {
        const uint32_t v = r->ReadBits(6);
        if (v == 3) {
            tc = 0;
            t1 = 0;
        } else {
            tc = static_cast<int>(v >> 2) + 1;
            t1 = static_cast<int>(v & 3);
            if (t1 > tc) return cavlc_error::kBadCoeffToken;
        }
    } else {
        const int sym = t.token[cls].Decode(r);
        if (sym < 0) return cavlc_error::kBadCoeffToken;
        tc = sym & 31;
        t1 = sym >> 5;
    }
    block->numCoeffs = 0;
    if (tc == 0) return 0;

    int32_t levels[16];
    if (const rvcResult res = ReadLevels(r, tc, t1, levels, codes.prefixTooLong)) return res;

    const bool dc = cls == 4;
    const int start = maxNumCoeff == 15 ? 1 : 0;
    int tz = 0;
    if (tc < maxNumCoeff) {
        const int sym = dc ? t.totalZerosDc[tc - 1].Decode(r) : t.totalZeros[tc - 1].Decode(r);
        if (sym < 0) return codes.badTotalZeros;
        tz = sym;
    }
    int pos = tc + tz - 1 + start;
    if (pos > (dc ? 3 : 15)) return codes.lastAbove;

    const uint8_t* storage = dc ? nullptr : kZigzag4x4Storage;
    auto store = [&](int p, int32_t level) {
        block->coeffs[storage ? storage[p] : p] = static_cast<int16_t>(level);
    };
    block->lastPos = static_cast<uint8_t>(storage ? storage[pos] : pos);
    int zerosLeft = tz;
    for (int i = 0; i < tc; ++i) {
        if (pos < start) return codes.positionNegative;
        store(pos, levels[i]);
        if (i == tc - 1) break;
        int run = 0;
        if (zerosLeft > 0) {
            run = t.runBefore[(zerosLeft < 7 ? zerosLeft : 7) - 1].Decode(r);
            if (run < 0) return cavlc_error::kBadRunBefore;
            zerosLeft -= run;
            if (zerosLeft < 0) return codes.zerosNegative;
            if (run >= pos - start + 1) return codes.runTooLong;
        }
        pos -= 1 + run;
    }
    block->numCoeffs = static_cast<uint8_t>(tc);
    return 0;
}

}  // namespace

rvcResult rvcReadCavlcBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block, int nC, int maxNumCoeff) {
    static constexpr Placement kCodes = {cavlc_error::kLastAbove15,      cavlc_error::kZerosLeftNegative,
                                         cavlc_error::kRunTooLong,       cavlc_error::kPositionNegative,
                                         cavlc_error::kBadTotalZeros,    cavlc_error::kLevelPrefixTooLong};
    return ReadBlock(r, block, rvcCoeffTokenClass(nC < 0 ? 0 : (nC > 16 ? 16 : nC)), maxNumCoeff, kCodes);
}

rvcResult rvcReadCavlcChromaDcBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block) {
    static constexpr Placement kCodes = {cavlc_error::kChromaDcLastAbove3,       cavlc_error::kChromaDcZerosLeftNegative,
                                         cavlc_error::kChromaDcRunTooLong,       cavlc_error::kChromaDcPositionNegative,
                                         cavlc_error::kBadTotalZeros,            cavlc_error::kChromaDcLevelPrefixTooLong};
    return ReadBlock(r, block, 4, 4, kCodes);
}

}  // namespace ns_avc
