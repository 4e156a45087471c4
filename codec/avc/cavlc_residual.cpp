#include "codec/avc/cavlc_residual.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

#include "codec/avc/cavlc_tables.h"

namespace ns_avc {

using ns_util::rvcResult;

namespace {

// The reader's next bits in a register: a block's symbols shift out of it
// and the reader's position moves once per reload, so that one symbol's
// length reaches the next symbol through a shift, not through a load.
// Loaded with 57 or more valid bits (the bits below them zero), it is
// reloaded before a symbol once more than 25 are used, so the next 32 bits
// are always valid; no symbol read here is longer.
class BitWindow {
public:
    explicit BitWindow(ns_base::rvcCDecBitstream* r) : r_(r), bits_(r->Peek64()) {}
    uint32_t Peek32() const { return static_cast<uint32_t>(bits_ >> 32); }
    // n in 1..32.
    uint32_t Take(int n) {
        const uint32_t v = static_cast<uint32_t>(bits_ >> (64 - n));
        Skip(n);
        return v;
    }
    void Skip(int n) {
        bits_ <<= n;
        used_ += n;
    }
    void Ensure() {
        if (used_ > 25) Reload();
    }
    // Moves the reader past the bits used.
    void Sync() {
        r_->SkipBits(used_);
        used_ = 0;
    }
    void Reload() {
        Sync();
        bits_ = r_->Peek64();
    }
    ns_base::rvcCDecBitstream* reader() const { return r_; }

private:
    ns_base::rvcCDecBitstream* r_;
    uint64_t bits_;
    int used_ = 0;
};

// Decoding table of one code column, indexed by the code's leading zeros z
// (capped) and the k bits after the first one, k the longest rest of the
// column (shorter rests fill several entries): one load per code. A code of
// zeros only (length L) makes row L, reached by every run of L or more
// zeros; without one, the row past the longest run of zeros holds nothing.
// Entries: len << 8 | symbol, 0 for no code. A few hundred bytes a column.
class VlcDecodeTable {
public:
    struct Code {
        int len;
        uint32_t code;
        uint16_t symbol;
    };
    explicit VlcDecodeTable(const std::vector<Code>& codes) {
        int maxZeros = -1, allZeros = -1;
        for (const Code& c : codes) {
            const int z = c.len - std::bit_width(c.code);
            if (c.code == 0) allZeros = c.len;
            maxZeros = std::max(maxZeros, z);
            if (c.code != 0) rest_ = std::max(rest_, c.len - z - 1);
        }
        cap_ = allZeros >= 0 ? allZeros : maxZeros + 1;
        entries_.assign(size_t(cap_ + 1) << rest_, 0);
        for (const Code& c : codes) {
            if (c.len <= 0) continue;
            const uint16_t entry = static_cast<uint16_t>(c.len << 8 | c.symbol);
            if (c.code == 0) {
                std::fill_n(entries_.begin() + (size_t(cap_) << rest_), size_t(1) << rest_, entry);
                continue;
            }
            const int z = c.len - std::bit_width(c.code), r = c.len - z - 1;
            const uint32_t lo = (c.code & ((1u << r) - 1u)) << (rest_ - r);
            std::fill_n(entries_.begin() + (size_t(z) << rest_) + lo, size_t(1) << (rest_ - r), entry);
        }
    }
    // Symbol of the next code, consumed; -1 for an invalid code (nothing consumed).
    int Decode(BitWindow& w) const {
        const uint32_t peek = w.Peek32();
        const int clz = std::countl_zero(peek | 1u);
        const int z = clz < cap_ ? clz : cap_;
        const uint64_t after = static_cast<uint32_t>(peek << (z + 1));
        const uint32_t e = entries_[(size_t(z) << rest_) + static_cast<uint32_t>(after >> (32 - rest_))];
        if (e == 0) return -1;
        w.Skip(static_cast<int>(e >> 8));
        return static_cast<int>(e & 0xff);
    }

private:
    int cap_ = 0;
    int rest_ = 0;
    std::vector<uint16_t> entries_;
};

std::vector<VlcDecodeTable::Code> Column(const rvcVlcCode* codes, int n, int symbolShift = 0, int symbolOr = 0) {
    std::vector<VlcDecodeTable::Code> out;
    for (int i = 0; i < n; ++i)
        if (codes[i].len) out.push_back({codes[i].len, codes[i].code, static_cast<uint16_t>(i << symbolShift | symbolOr)});
    return out;
}

std::vector<VlcDecodeTable::Code> TokenColumn(int c) {
    std::vector<VlcDecodeTable::Code> out;
    for (int t1 = 0; t1 < 4; ++t1) {
        const auto part = Column(kCoeffTokenCodes[c][t1], 17, 0, t1 << 5);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// coeff_token of the classes read through tables (class 3 is a fixed six
// bits, read directly), total_zeros of 4x4 and chroma DC blocks.
struct Tables {
    VlcDecodeTable token[5] = {VlcDecodeTable(TokenColumn(0)), VlcDecodeTable(TokenColumn(1)),
                               VlcDecodeTable(TokenColumn(2)), VlcDecodeTable({}),
                               VlcDecodeTable(TokenColumn(4))};
    VlcDecodeTable totalZeros[15] = {
        VlcDecodeTable(Column(kTotalZerosCodes[0], 16)),  VlcDecodeTable(Column(kTotalZerosCodes[1], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[2], 16)),  VlcDecodeTable(Column(kTotalZerosCodes[3], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[4], 16)),  VlcDecodeTable(Column(kTotalZerosCodes[5], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[6], 16)),  VlcDecodeTable(Column(kTotalZerosCodes[7], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[8], 16)),  VlcDecodeTable(Column(kTotalZerosCodes[9], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[10], 16)), VlcDecodeTable(Column(kTotalZerosCodes[11], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[12], 16)), VlcDecodeTable(Column(kTotalZerosCodes[13], 16)),
        VlcDecodeTable(Column(kTotalZerosCodes[14], 16))};
    VlcDecodeTable totalZerosDc[3] = {VlcDecodeTable(Column(kTotalZerosChromaDcCodes[0], 4)),
                                      VlcDecodeTable(Column(kTotalZerosChromaDcCodes[1], 4)),
                                      VlcDecodeTable(Column(kTotalZerosChromaDcCodes[2], 4))};
};

// Built once at start-up: a block reads them without a guard check.
const Tables kDecodeTables;

// run_before for 1 to 6 zeros left: every code has at most 3 bits and every
// 3-bit pattern starts one, so [zerosLeft - 1][next 3 bits] = len << 4 | run.
struct RunBeforeShort {
    uint8_t e[6][8] = {};
    RunBeforeShort() {
        for (int zl = 0; zl < 6; ++zl)
            for (int run = 0; run <= zl + 1; ++run) {
                const rvcVlcCode c = kRunBeforeCodes[zl][run];
                const int spare = 3 - c.len;
                for (int i = 0; i < (1 << spare); ++i)
                    e[zl][(c.code << spare) | i] = static_cast<uint8_t>(c.len << 4 | run);
            }
    }
};

const RunBeforeShort kRunBeforeShort;

// run_before: the short table, or for 7 or more zeros left "111" .. "001"
// for runs 0 to 6 and then one more leading zero per run up to 14; -1 (and
// nothing consumed) for eleven zeros or more.
inline int DecodeRunBefore(BitWindow& w, int zerosLeft) {
    const uint32_t peek = w.Peek32();
    if (zerosLeft <= 6) {
        const uint8_t e = kRunBeforeShort.e[zerosLeft - 1][peek >> 29];
        w.Skip(e >> 4);
        return e & 15;
    }
    if (const uint32_t top = peek >> 29) {
        w.Skip(3);
        return 7 - static_cast<int>(top);
    }
    const int zeros = std::countl_zero(peek | 1u);
    if (zeros > 10) return -1;
    w.Skip(zeros + 1);
    return zeros + 4;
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

// One level after the trailing ones, the standard's escape included; the
// caller updates suffixLength. Returns false for a prefix beyond the reach.
bool ReadLevelSlow(ns_base::rvcCDecBitstream* r, int suffixLength, bool firstAfterFewOnes, int32_t* level) {
    const int prefix = ReadLevelPrefix(r);
    if (prefix < 0) return false;
    int suffixSize = suffixLength;
    if (prefix == 14 && suffixLength == 0) suffixSize = 4;
    if (prefix >= 15) suffixSize = prefix - 3;
    int32_t levelCode = ((prefix < 15 ? prefix : 15) << suffixLength);
    if (suffixSize > 0) levelCode += static_cast<int32_t>(r->ReadBits(suffixSize));
    if (prefix >= 15 && suffixLength == 0) levelCode += 15;
    if (prefix >= 16) levelCode += (1 << (prefix - 3)) - 4096;
    if (firstAfterFewOnes) levelCode += 2;
    *level = (levelCode % 2 == 0) ? (levelCode + 2) >> 1 : (-levelCode - 1) >> 1;
    return true;
}

// Trailing ones and levels into levels[] (highest frequency first).
[[gnu::always_inline]] inline rvcResult ReadLevels(BitWindow& w, int tc, int t1, int32_t* levels, rvcResult tooLong) {
    if (t1 > 0) {
        const uint32_t signs = w.Take(t1);
        for (int i = 0; i < t1; ++i) levels[i] = (signs >> (t1 - 1 - i)) & 1 ? -1 : 1;
    }
    int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
    // The first level after fewer than three trailing ones cannot be +-1,
    // so its code is 2 less.
    int32_t bonus = t1 < 3 ? 2 : 0;
    for (int i = t1; i < tc; ++i) {
        // Prefixes up to 14 with their suffix (at most 14 + 1 + 6 bits) lie
        // within the next 32 bits; longer ones take the general path. The
        // steps are arithmetic rather than branches: their outcomes follow
        // the data.
        w.Ensure();
        const uint32_t bits = w.Peek32();
        const int prefix = std::countl_zero(bits | 1u);
        int32_t level;
        if (prefix < 15) {
            const int suffixSize = (prefix == 14 && suffixLength == 0) ? 4 : suffixLength;
            const uint64_t rest = static_cast<uint32_t>(bits << (prefix + 1));
            const int32_t levelCode =
                (prefix << suffixLength) + static_cast<int32_t>(rest >> (32 - suffixSize)) + bonus;
            w.Skip(prefix + 1 + suffixSize);
            const int32_t magnitude = (levelCode >> 1) + 1;
            const int32_t negative = -(levelCode & 1);
            level = (magnitude ^ negative) - negative;
        } else {
            w.Sync();
            const bool read = ReadLevelSlow(w.reader(), suffixLength, bonus != 0, &level);
            w.Reload();
            if (!read) return tooLong;
        }
        bonus = 0;
        levels[i] = level;
        suffixLength += suffixLength == 0;
        suffixLength += (std::abs(level) > (3 << (suffixLength - 1))) & (suffixLength < 6);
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

// Codes gathered in a register and handed to the writer when the next one
// would not fit 31 bits (the writer takes at most 32 at a time).
class CodeGather {
public:
    explicit CodeGather(ns_base::rvcCEncBitstream* w) : w_(w) {}
    // n in 1..31, value below 2^n.
    void Add(int n, uint32_t value) {
        if (len_ + n > 31) Flush();
        acc_ = (acc_ << n) | value;
        len_ += n;
    }
    void Add(const rvcVlcCode& c) { Add(c.len, c.code); }
    void Flush() {
        if (len_ > 0) w_->PutBits(len_, acc_);
        acc_ = 0;
        len_ = 0;
    }

private:
    ns_base::rvcCEncBitstream* w_;
    uint32_t acc_ = 0;
    int len_ = 0;
};

}  // namespace

void rvcWriteCavlcBlockFromScan(ns_base::rvcCEncBitstream* w, const int16_t* scan, int n, int nC) {
    const int cls = rvcCoeffTokenClass(nC);
    uint32_t mask = 0;
    for (int i = 0; i < n; ++i) mask |= static_cast<uint32_t>(scan[i] != 0) << i;
    if (mask == 0) {
        Put(w, kCoeffTokenCodes[cls][0][0]);
        return;
    }
    const int tc = std::popcount(mask);
    const int last = std::bit_width(mask) - 1;
    // Levels highest frequency first, with the zeros below each one.
    int32_t levels[16];
    int runs[16];
    {
        uint32_t m = mask;
        int pos = last;
        for (int k = 0;; ++k) {
            levels[k] = scan[pos];
            m &= ~(1u << pos);
            if (m == 0) break;
            const int next = std::bit_width(m) - 1;
            runs[k] = pos - next - 1;
            pos = next;
        }
    }
    int t1 = 0;
    while (t1 < tc && t1 < 3 && (levels[t1] == 1 || levels[t1] == -1)) ++t1;
    CodeGather g(w);
    g.Add(kCoeffTokenCodes[cls][t1][tc]);
    if (t1 > 0) {
        uint32_t signs = 0;
        for (int i = 0; i < t1; ++i) signs = signs << 1 | (levels[i] < 0 ? 1u : 0u);
        g.Add(t1, signs);
    }
    int suffixLength = (tc > 10 && t1 < 3) ? 1 : 0;
    for (int i = t1; i < tc; ++i) {
        const int32_t level = levels[i];
        int32_t levelCode = level > 0 ? 2 * level - 2 : -2 * level - 1;
        if (i == t1 && t1 < 3) levelCode -= 2;
        if (suffixLength == 0 && levelCode < 14) {
            g.Add(levelCode + 1, 1);
        } else if (suffixLength == 0 && levelCode < 30) {
            g.Add(19, 1u << 4 | static_cast<uint32_t>(levelCode - 14));
        } else if (suffixLength > 0 && levelCode < (15 << suffixLength)) {
            g.Add((levelCode >> suffixLength) + 1 + suffixLength,
                  1u << suffixLength | static_cast<uint32_t>(levelCode & ((1 << suffixLength) - 1)));
        } else {
            const int32_t e = levelCode - (15 << suffixLength) - (suffixLength == 0 ? 15 : 0);
            if (e < 4096) {
                g.Add(28, 1u << 12 | static_cast<uint32_t>(e));  // level_prefix 15
            } else {
                int prefix = 16;
                while (e >= (1 << (prefix - 3)) + (1 << (prefix - 3)) - 4096 && prefix < 28) ++prefix;
                g.Flush();
                w->PutBits(prefix + 1, 1);
                w->PutBits(prefix - 3, static_cast<uint32_t>(e - ((1 << (prefix - 3)) - 4096)));
            }
        }
        if (suffixLength == 0) suffixLength = 1;
        if (std::abs(level) > (3 << (suffixLength - 1)) && suffixLength < 6) ++suffixLength;
    }
    const int totalZeros = last + 1 - tc;
    if (tc < n)
        g.Add(cls == 4 ? kTotalZerosChromaDcCodes[tc - 1][totalZeros] : kTotalZerosCodes[tc - 1][totalZeros]);
    int zerosLeft = totalZeros;
    for (int i = 0; i < tc - 1 && zerosLeft > 0; ++i) {
        g.Add(kRunBeforeCodes[(zerosLeft < 7 ? zerosLeft : 7) - 1][runs[i]]);
        zerosLeft -= runs[i];
    }
    g.Flush();
}

namespace {

struct Placement {
    rvcResult lastAbove, zerosNegative, runTooLong, positionNegative, badTotalZeros, prefixTooLong;
};

// Inlined into its one caller so that the window stays in registers.
[[gnu::always_inline]] inline rvcResult ReadBlockFrom(BitWindow& w, rvcCoeffBlock* block, int cls, int maxNumCoeff,
                                                      const Placement& codes) {
    const Tables& t = kDecodeTables;
    block->numCoeffs = 0;
    int tc, t1;
    if (cls == 3) {
        const uint32_t v = w.Take(6);
        if (v == 3) {
            tc = 0;
            t1 = 0;
        } else {
            tc = static_cast<int>(v >> 2) + 1;
            t1 = static_cast<int>(v & 3);
            if (t1 > tc) return cavlc_error::kBadCoeffToken;
        }
    } else {
        const int sym = t.token[cls].Decode(w);
        if (sym < 0) return cavlc_error::kBadCoeffToken;
        tc = sym & 31;
        t1 = sym >> 5;
    }
    if (tc == 0) return 0;

    // Levels and positions go to local arrays first and to the block at the
    // end, so that the block's stores do not make the reader's state reload.
    int32_t levels[16];
    if (const rvcResult res = ReadLevels(w, tc, t1, levels, codes.prefixTooLong)) return res;

    const bool dc = cls == 4;
    const int start = maxNumCoeff == 15 ? 1 : 0;
    int tz = 0;
    if (tc < maxNumCoeff) {
        w.Ensure();
        const int sym = dc ? t.totalZerosDc[tc - 1].Decode(w) : t.totalZeros[tc - 1].Decode(w);
        if (sym < 0) return codes.badTotalZeros;
        tz = sym;
    }
    int pos = tc + tz - 1 + start;
    if (pos > (dc ? 3 : 15)) return codes.lastAbove;

    const uint8_t* storage = dc ? nullptr : block->storage ? block->storage : kZigzag4x4Storage;
    uint8_t positions[16];
    // Stores the first n levels (the ones placed so far) and the last position.
    auto commit = [&](int n) {
        block->lastPos = static_cast<uint8_t>(storage ? storage[positions[0]] : positions[0]);
        for (int i = 0; i < n; ++i)
            block->coeffs[storage ? storage[positions[i]] : positions[i]] = static_cast<int16_t>(levels[i]);
    };
    positions[0] = static_cast<uint8_t>(pos);
    int zerosLeft = tz;
    for (int i = 0; i < tc; ++i) {
        if (pos < start) {
            commit(i);
            return codes.positionNegative;
        }
        positions[i] = static_cast<uint8_t>(pos);
        if (i == tc - 1) break;
        if (zerosLeft > 0) {
            w.Ensure();
            const int run = DecodeRunBefore(w, zerosLeft);
            rvcResult res = 0;
            if (run < 0) {
                res = cavlc_error::kBadRunBefore;
            } else if ((zerosLeft -= run) < 0) {
                res = codes.zerosNegative;
            } else if (run >= pos - start + 1) {
                res = codes.runTooLong;
            }
            if (res) {
                commit(i + 1);
                return res;
            }
            pos -= run;
        }
        pos -= 1;
    }
    commit(tc);
    block->numCoeffs = static_cast<uint8_t>(tc);
    return 0;
}

// The block through a window over the reader, which ends past the bits used.
rvcResult ReadBlock(ns_base::rvcCDecBitstream* r, rvcCoeffBlock* block, int cls, int maxNumCoeff,
                    const Placement& codes) {
    BitWindow w(r);
    const rvcResult res = ReadBlockFrom(w, block, cls, maxNumCoeff, codes);
    w.Sync();
    return res;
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
