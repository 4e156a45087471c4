// CAVLC residual blocks: code tables, known answers, random round trips with
// bit positions, and hostile blocks that must fail with their codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/cavlc_residual.h"
#include "codec/avc/cavlc_tables.h"

namespace {

using namespace ns_avc;

// Packs a string of '0' and '1' characters into bytes with the most significant bit first:
// character 0 becomes bit 0x80 of byte 0, character 9 bit 0x40 of byte 1. Unused low bits of the
// last byte stay zero, and the spare byte added at first is cut off again, so an empty string
// gives an empty vector.
std::vector<uint8_t> Bits(const std::string& s) {
    std::vector<uint8_t> out((s.size() + 7) / 8 + 1, 0);
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    out.resize((s.size() + 7) / 8);
    return out;
}

// The inverse of Bits for a given bit count. The caller passes the exact number of bits, so
// padding in the last byte does not reach the string.
std::string Written(const std::vector<uint8_t>& buf, int64_t bits) {
    std::string s;
    for (int64_t i = 0; i < bits; ++i) s += (buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// Encodes one block through the record path and returns exactly the bits it produced, so that
// expectations can be written as readable strings. The scan's own length sizes the record, while
// maxNumCoeff goes separately to the writer.
std::string WriteBlock(const std::vector<int16_t>& scan, int nC, int maxNumCoeff) {
    std::vector<uint8_t> buf(256);
    ns_base::rvcCEncBitstream w;
    w.Attach(buf.data(), 256);
    rvcCavlcBlockRecord rec;
    rvcMakeCavlcRecord(scan.data(), static_cast<int>(scan.size()), &rec);
    rvcWriteResidualBlockCavlc(&w, rec, nC, maxNumCoeff);
    // The position is taken before the flush; afterwards it could include the bits that fill up
    // the last byte.
    const int64_t bits = w.BitPosition();
    w.FlushToByte();
    return Written(buf, bits);
}

// Every column of a code table is prefix-free and satisfies Kraft's inequality.
void ExpectPrefixFree(const std::vector<rvcVlcCode>& codes, const std::string& what) {
    // Each code of length len takes 2^-len of the code space: lengths 1, 2, 3, 3 add up to 0.5 +
    // 0.25 + 0.125 + 0.125 = 1. These powers of two are exact in a double, so comparing with 1.0
    // needs no tolerance.
    double kraft = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        // Length 0 marks a combination that has no code.
        if (!codes[i].len) continue;
        kraft += std::ldexp(1.0, -codes[i].len);
        for (size_t j = 0; j < codes.size(); ++j) {
            // A shorter code j is skipped because that pair is tested when the roles are swapped.
            // Equal lengths are still compared, so two identical codes are caught as well.
            if (i == j || !codes[j].len || codes[j].len < codes[i].len) continue;
            // Keeps the leading bits of the longer code: 0101 of length 4 against 01 of length 2
            // is shifted by 2 and leaves 01, which would be a prefix.
            const uint32_t head = codes[j].code >> (codes[j].len - codes[i].len);
            EXPECT_NE(head, codes[i].code) << what << ": code " << i << " is a prefix of " << j;
        }
    }
    EXPECT_LE(kraft, 1.0) << what;
}

TEST(CavlcTables, EveryCodeTableIsPrefixFree) {
    for (int c = 0; c < 5; ++c) {
        std::vector<rvcVlcCode> codes;
        int n = 0;
        for (int t1 = 0; t1 < 4; ++t1)
            for (int tc = 0; tc <= 16; ++tc) {
                // All four TrailingOnes rows go into one list, because a decoder has to tell every
                // token of a class apart from the same bits.
                codes.push_back(kCoeffTokenCodes[c][t1][tc]);
                n += kCoeffTokenCodes[c][t1][tc].len ? 1 : 0;
            }
        ExpectPrefixFree(codes, "coeff_token class " + std::to_string(c));
        // TrailingOnes cannot exceed TotalCoeff, which rules out 1 + 2 + 3 = 6 pairs. That leaves
        // 4 * 17 - 6 = 62 codes, and for chroma DC with at most 4 coefficients 4 * 5 - 6 = 14.
        EXPECT_EQ(n, c == 4 ? 14 : 62) << c;
    }
    for (int tc = 0; tc < 15; ++tc) {
        std::vector<rvcVlcCode> codes(kTotalZerosCodes[tc], kTotalZerosCodes[tc] + 16);
        ExpectPrefixFree(codes, "total_zeros " + std::to_string(tc + 1));
        // Row tc serves TotalCoeff tc + 1, so at most 16 - (tc + 1) = 15 - tc zeros are possible.
        // Each of those counts needs a code: 0 to 15 for one coefficient, 0 and 1 for fifteen.
        for (int tz = 0; tz <= 15 - tc; ++tz) EXPECT_NE(codes[tz].len, 0) << tc << " " << tz;
    }
    // Three rows are enough for chroma DC: with all 4 coefficients present no zeros are left to
    // code.
    for (int tc = 0; tc < 3; ++tc) {
        std::vector<rvcVlcCode> codes(kTotalZerosChromaDcCodes[tc], kTotalZerosChromaDcCodes[tc] + 4);
        ExpectPrefixFree(codes, "chroma DC total_zeros " + std::to_string(tc + 1));
    }
    // The rows stand for 1 to 6 zeros left and, in the last one, for more than 6. The 15 entries
    // are the runs 0 to 14.
    for (int zl = 0; zl < 7; ++zl) {
        std::vector<rvcVlcCode> codes(kRunBeforeCodes[zl], kRunBeforeCodes[zl] + 15);
        ExpectPrefixFree(codes, "run_before " + std::to_string(zl + 1));
    }
}

TEST(CavlcTables, CodedBlockPatternColumnsArePermutations) {
    for (const auto* t : {kCbpFromCodeIntra, kCbpFromCodeInter}) {
        // 48 entries that hit each of 48 values exactly once form a permutation, so every
        // coded_block_pattern has one code number and the reverse tables checked below can exist.
        std::vector<int> seen(48, 0);
        for (int i = 0; i < 48; ++i) seen[t[i]]++;
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
    }
    for (int cbp = 0; cbp < 48; ++cbp) {
        // Going from pattern to code and back must return the pattern, which ties the encoder's
        // table to the decoder's.
        EXPECT_EQ(kCbpFromCodeIntra[kCodeFromCbpIntra[cbp]], cbp);
        EXPECT_EQ(kCbpFromCodeInter[kCodeFromCbpInter[cbp]], cbp);
    }
    // Known rows: code 0 is cbp 47 (intra) and 0 (inter); code 1 is 31 and 16.
    EXPECT_EQ(kCbpFromCodeIntra[0], 47);
    EXPECT_EQ(kCbpFromCodeInter[0], 0);
    EXPECT_EQ(kCbpFromCodeIntra[1], 31);
    EXPECT_EQ(kCbpFromCodeInter[1], 16);
    EXPECT_EQ(kCbpFromCodeIntra[3], 0);
}

TEST(CavlcTables, ScanOrdersMapToColumnStorage) {
    // Storage runs down the columns, index 8 * x + y. Scan position 1 is x = 1, y = 0 and so maps
    // to 8; position 3 is x = 0, y = 2 and maps to 2. A row-ordered table would swap such pairs.
    const uint8_t first8x8[8] = {0, 8, 1, 2, 9, 16, 24, 17};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(kZigzag8x8Storage[i], first8x8[i]);
    // The eight known entries settle the orientation; this count shows that no storage index is
    // used twice or left out.
    std::vector<int> seen(64, 0);
    for (int i = 0; i < 64; ++i) seen[kZigzag8x8Storage[i]]++;
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
}

// One block with the bits it must produce. nC selects the coeff_token table, and 17 stands for
// chroma DC in these tests, together with a length of 4.
struct KnownBlock {
    std::vector<int16_t> scan;
    int nC;
    int maxNumCoeff;
    const char* bits;
};

// Compares the writer with codes worked out by hand. Adjacent string literals separate the syntax
// elements of a row. The all-zero rows show that an empty block is its coeff_token alone, with no
// total_zeros after it.
TEST(CavlcResidual, KnownCodes) {
    const KnownBlock rows[] = {
        {std::vector<int16_t>(16, 0), 0, 16, "1"},
        {std::vector<int16_t>(16, 0), 2, 16, "11"},
        {std::vector<int16_t>(16, 0), 4, 16, "1111"},
        {std::vector<int16_t>(16, 0), 8, 16, "000011"},
        {std::vector<int16_t>(4, 0), 17, 4, "01"},
        // TotalCoeff 1 with level -1 at position 0: token (1, 1) "01", sign 1,
        // total_zeros 0 "1".
        {{-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 16, "0111"},
        // Two trailing ones at positions 0 and 2: token (2, 2) "001", signs
        // "10" (highest frequency first), total_zeros 1 of TotalCoeff 2 "110",
        // run_before 1 with one zero left "0".
        {{1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 16, "001" "10" "110" "0"},
        // A single 2 at position 0: token (1, 0) "000101", level 2 less one
        // with suffixLength 0 is levelCode 0: "1"; total_zeros 0 "1".
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 16, "000101" "1" "1"},
        // Fixed-length token of nC >= 8: TotalCoeff 1, TrailingOnes 1: 000001.
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 16, "000001" "0" "1"},
        // Chroma DC: one -1 at c3: token (1, 1) "1", sign 1, total_zeros 3 "000".
        {{0, 0, 0, -1}, 17, 4, "1" "1" "000"},
    };
    for (const KnownBlock& k : rows) {
        EXPECT_EQ(WriteBlock(k.scan, k.nC, k.maxNumCoeff), k.bits) << k.bits;
    }
}

// Checks both sides of the borders between escape lengths. Prefix 15 carries 12 suffix bits and
// covers e = 0 to 4095, prefix 16 carries 13 and covers the next 8192 values up to 12287, and
// prefix 17 starts at 12288 with 14 bits.
TEST(CavlcResidual, EscapeLevelsUseLevelPrefix15And16) {
    // A single level with suffixLength 0: escape e = 2|L| - 33 for L < 0 and
    // 2L - 34 for L > 0 (the first level is coded one smaller).
    struct Row {
        int16_t level;
        const char* prefix;
        // The suffix is three bits shorter than the level_prefix in all these rows.
        int suffixBits;
        uint32_t suffix;
    };
    const Row rows[] = {
        {-2064, "0000000000000001", 12, 4095},   // e = 4095: level_prefix 15
        {2065, "00000000000000001", 13, 0},      // e = 4096: level_prefix 16
        {-6160, "00000000000000001", 13, 8191},  // e = 12287: still 16
        {6161, "000000000000000001", 14, 0},     // e = 12288: level_prefix 17
    };
    for (const Row& row : rows) {
        std::vector<int16_t> scan(16, 0);
        scan[0] = row.level;
        std::string suffix;
        // Writes the suffix with its leading zeros, since its width is part of the code: a suffix
        // of 0 in 13 bits must appear as thirteen '0' characters.
        for (int i = row.suffixBits - 1; i >= 0; --i) suffix += (row.suffix >> i) & 1 ? '1' : '0';
        EXPECT_EQ(WriteBlock(scan, 0, 16), std::string("000101") + row.prefix + suffix + "1") << row.level;
        // Read back.
        const auto bytes = Bits(std::string("000101") + row.prefix + suffix + "1");
        ns_base::rvcCDecBitstream r;
        r.Attach(bytes.data(), static_cast<int32_t>(bytes.size()));
        int16_t coeffs[16] = {};
        // The block only points at coeffs, so the reader fills the local array, which has to start
        // out zeroed for the positions it leaves alone.
        rvcCoeffBlock b{coeffs, 0, 0};
        EXPECT_EQ(rvcReadCavlcBlock(&r, &b, 0, 16), 0);
        EXPECT_EQ(coeffs[0], row.level);
        EXPECT_EQ(b.numCoeffs, 1);
    }
}

// Makes scans that mix empty, sparse and dense blocks. One density value holds for the whole
// block: 0 gives an empty block, and 4 makes a position nonzero four times out of five.
std::vector<int16_t> RandomScan(std::mt19937& rng, int n) {
    std::vector<int16_t> scan(n, 0);
    const int density = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
        if (density == 0 || rng() % 5 >= static_cast<unsigned>(density)) continue;
        const int kind = static_cast<int>(rng() % 10);
        // Six in ten values are plus or minus 1, so trailing ones are common; two are up to 6, one
        // up to 300 and one up to 32767. The magnitude is at least 1 and stays within 32767, so
        // either sign fits an int16_t.
        int v = kind < 6 ? 1 : kind < 8 ? 1 + static_cast<int>(rng() % 6) : kind < 9 ? 1 + static_cast<int>(rng() % 300)
                                                                                   : 1 + static_cast<int>(rng() % 32767);
        scan[i] = static_cast<int16_t>(rng() & 1 ? -v : v);
    }
    return scan;
}

// The encoder's one-pass writer gives the record writer's bits: random
// blocks of every class and length, written one after another from a
// random bit offset (so gathered codes cross the writer's words), edge
// levels (escapes, level-code limits of every suffix length, all trailing
// ones), and a buffer too small for the blocks (same bytes, same overflow).
TEST(CavlcResidual, OnePassWriterGivesTheRecordWritersBits) {
    std::mt19937 rng(77);
    // Values from each nC range with a coeff_token table of its own (0-1, 2-3, 4-7, 8 and up),
    // plus 17 for chroma DC. The modulus 11 used below is the length of this list.
    const int classes[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 16, 17};
    struct Block {
        std::vector<int16_t> scan;
        int nC;
    };
    // Forces chroma DC scans to four entries by cutting or padding. Other scans keep their length,
    // so a scan of one value is written with a maximum of one coefficient.
    auto blockOf = [&](std::vector<int16_t> scan, int nC) {
        const int n = nC == 17 ? 4 : static_cast<int>(scan.size());
        scan.resize(size_t(n), 0);
        return Block{std::move(scan), nC};
    };
    std::vector<std::vector<Block>> sets;
    for (int round = 0; round < 300; ++round) {
        std::vector<Block> set;
        for (int i = 0; i < 24; ++i) {
            const int nC = classes[rng() % 11];
            const int n = nC == 17 ? 4 : rng() & 1 ? 16 : 15;
            set.push_back(blockOf(RandomScan(rng, n), nC));
        }
        sets.push_back(std::move(set));
    }
    std::vector<Block> edges;
    for (const int nC : classes) {
        for (const int16_t v : {int16_t(1), int16_t(-1), int16_t(2), int16_t(-3), int16_t(8), int16_t(-15),
                                int16_t(16), int16_t(-2064), int16_t(2065), int16_t(-6160), int16_t(6161),
                                int16_t(32767), int16_t(-32767)}) {
            edges.push_back(blockOf({v}, nC));
            // A block without any zero has TotalCoeff equal to its maximum, the case in which
            // total_zeros is left out.
            edges.push_back(blockOf(std::vector<int16_t>(16, v), nC));
            std::vector<int16_t> rising(16, 0);
            // Integer division turns small values into gaps and large ones into mixed magnitudes:
            // v = 2 gives 0 at i = 0, -1 at i = 1 and 1 at i = 14, while v = 16 gives 1, -8 and 8
            // there.
            for (int i = 0; i < 16; ++i) rising[size_t(i)] = static_cast<int16_t>(i % 2 ? -v / (i + 1) : v / (16 - i));
            edges.push_back(blockOf(rising, nC));
        }
        // Four values of plus or minus 1, one more than TrailingOnes can count, so the remaining
        // one has to be coded as a level.
        edges.push_back(blockOf({0, 0, 1, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, nC));
        edges.push_back(blockOf(std::vector<int16_t>(16, 0), nC));
    }
    sets.push_back(edges);
    for (size_t k = 0; k < sets.size(); ++k) {
        const uint32_t lead = static_cast<uint32_t>(rng() % 64);
        // Every seventh set gets only 40 bytes, or 320 bits, which its blocks are expected to
        // overrun. The edge blocks are the last set, k = 300, and 300 % 7 is 6, so they get the
        // large buffer.
        const uint32_t capacity = k % 7 == 3 ? 40 : 1 << 14;
        // Eight marked bytes follow the capacity. They take part in the final comparison, so a
        // writer that alone strays past its limit shows up.
        std::vector<uint8_t> a(capacity + 8, 0xAA), b(capacity + 8, 0xAA);
        ns_base::rvcCEncBitstream wa, wb;
        wa.Attach(a.data(), capacity);
        wb.Attach(b.data(), capacity);
        for (uint32_t i = 0; i < lead; ++i) {
            wa.PutBits(1, i & 1);
            wb.PutBits(1, i & 1);
        }
        for (const Block& blk : sets[k]) {
            const int n = static_cast<int>(blk.scan.size());
            rvcCavlcBlockRecord rec;
            rvcMakeCavlcRecord(blk.scan.data(), n, &rec);
            rvcWriteResidualBlockCavlc(&wa, rec, blk.nC, n);
            rvcWriteCavlcBlockFromScan(&wb, blk.scan.data(), n, blk.nC);
            // Checking after each block stops at the first one whose length differs, before later
            // bits make the difference hard to place.
            ASSERT_EQ(wa.BitPosition(), wb.BitPosition()) << "set " << k;
        }
        wa.FlushToByte();
        wb.FlushToByte();
        EXPECT_EQ(wa.Overflowed(), wb.Overflowed()) << "set " << k;
        EXPECT_EQ(wa.Overflowed(), capacity == 40) << "set " << k;
        ASSERT_EQ(a, b) << "set " << k;
    }
}

// Writes 40 blocks back to back and reads them from one stream, so a reader that takes one bit too
// many or too few in a block also upsets its successors.
TEST(CavlcResidual, RandomBlocksReadBackToTheSameLevelsAndPositions) {
    std::mt19937 rng(1213);
    const int classes[] = {0, 1, 2, 3, 4, 5, 7, 8, 13, 16};
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> buf(1 << 16);
        ns_base::rvcCEncBitstream w;
        w.Attach(buf.data(), static_cast<uint32_t>(buf.size()));
        struct Block {
            std::vector<int16_t> scan;
            int nC, max;
            // Position right after the block was written. The reader must stop there exactly, even
            // if its levels are already right.
            int64_t endBit;
        };
        std::vector<Block> blocks;
        for (int i = 0; i < 40; ++i) {
            const int pick = static_cast<int>(rng() % 12);
            Block b;
            // Picks 0 to 9 choose a table class, and 10 and 11 give chroma DC, one block in six on
            // average.
            if (pick < 10) {
                b.nC = classes[pick];
                b.max = rng() & 1 ? 16 : 15;
            } else {
                b.nC = 17;
                b.max = 4;
            }
            b.scan = RandomScan(rng, b.max);
            rvcCavlcBlockRecord rec;
            rvcMakeCavlcRecord(b.scan.data(), b.max, &rec);
            rvcWriteResidualBlockCavlc(&w, rec, b.nC, b.max);
            b.endBit = w.BitPosition();
            blocks.push_back(b);
        }
        w.PutBits(1, 1);
        w.FlushToByte();
        // Past this point the buffer holds every block in full, so a read error cannot come from
        // lost output.
        ASSERT_FALSE(w.Overflowed());
        const uint32_t len = w.BytesWritten();
        // A heap copy of exactly the written size lets the address sanitizer notice a read beyond
        // the data, which the larger buffer would hide.
        auto heap = std::make_unique<uint8_t[]>(len);
        std::copy(buf.begin(), buf.begin() + len, heap.get());
        ns_base::rvcCDecBitstream r;
        r.Attach(heap.get(), static_cast<int32_t>(len));
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            int16_t coeffs[16] = {};
            rvcCoeffBlock cb{coeffs, 0, 0};
            const ns_util::rvcResult res =
                b.nC == 17 ? rvcReadCavlcChromaDcBlock(&r, &cb) : rvcReadCavlcBlock(&r, &cb, b.nC, b.max);
            ASSERT_EQ(res, 0) << round << "/" << i;
            ASSERT_EQ(r.Position(), b.endBit) << round << "/" << i;
            int tc = 0, lastScan = -1;
            for (int p = 0; p < b.max; ++p) {
                // A block of 15 leaves out the DC coefficient, so its entry 0 belongs to scan
                // position 1.
                const int scanPos = b.max == 15 ? p + 1 : p;
                // Chroma DC values stay in coded order, while the others go through the zigzag
                // into 4x4 storage.
                const int at = b.nC == 17 ? p : kZigzag4x4Storage[scanPos];
                ASSERT_EQ(coeffs[at], b.scan[p]) << round << "/" << i << " pos " << p;
                if (b.scan[p]) {
                    ++tc;
                    // The last hit in scan order wins, expressed as a storage index, because that
                    // is what lastPos reports.
                    lastScan = at;
                }
            }
            ASSERT_EQ(cb.numCoeffs, tc);
            if (tc) {
                ASSERT_EQ(cb.lastPos, lastScan);
            }
        }
        EXPECT_FALSE(r.Failed());
    }
}

// Hand-made bits with the result code expected for them. A code of 0 means that the block must be
// accepted.
struct BadBlock {
    const char* bits;
    int nC;
    int maxNumCoeff;
    ns_util::rvcResult code;
};

// Each row damages a single syntax element behind valid ones, so the code shows which check
// stopped the reader. The empty block "000011" with nC 8 is the valid counterpart to the
// impossible token in the row after it.
TEST(CavlcResidual, HostileBlocksFailWithTheirCodes) {
    const BadBlock rows[] = {
        // No coeff_token of nC 0 starts with sixteen zeros.
        {"0000000000000000" "1111", 0, 16, cavlc_error::kBadCoeffToken},
        // The fixed-length token cannot have more trailing ones than coefficients.
        {"000011" "0", 8, 16, 0},
        {"000111" "1111", 8, 16, cavlc_error::kBadCoeffToken},  // TotalCoeff 2, TrailingOnes 3
        // TotalCoeff 1 (level 2 "1"), total_zeros of nine zeros: no such code.
        {"000101" "1" "000000000" "1", 0, 16, cavlc_error::kBadTotalZeros},
        // TotalCoeff 2 with total_zeros 14 ("000000") lies past 15 in an AC block.
        {"001" "00" "000000" "1111111", 0, 15, cavlc_error::kLastAbove15},
        // TotalCoeff 2, total_zeros 7 ("0011"), run_before 14 with 7 zeros left.
        {"001" "00" "0011" "00000000001" "1", 0, 16, cavlc_error::kZerosLeftNegative},
        // TotalCoeff 2, total_zeros 7, run_before of eleven zeros: no such code.
        {"001" "00" "0011" "00000000000" "1", 0, 16, cavlc_error::kBadRunBefore},
        // A level_prefix of twenty zeros is beyond a 16-bit suffix.
        {"000101" "000000000000000000001" "1111111111111111", 0, 16, cavlc_error::kLevelPrefixTooLong},
    };
    for (const BadBlock& row : rows) {
        const auto bytes = Bits(row.bits);
        // The exact size matters here too: parsing bad data must not run past the last byte
        // unnoticed by the sanitizer.
        auto heap = std::make_unique<uint8_t[]>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), heap.get());
        ns_base::rvcCDecBitstream r;
        r.Attach(heap.get(), static_cast<int32_t>(bytes.size()));
        int16_t coeffs[16] = {};
        rvcCoeffBlock b{coeffs, 0, 0};
        EXPECT_EQ(rvcReadCavlcBlock(&r, &b, row.nC, row.maxNumCoeff), row.code) << row.bits;
    }
}

TEST(CavlcResidual, TruncatedBlocksStopInsideTheBuffer) {
    // Cut a long block at every byte: reading never touches memory past the
    // buffer (exact-size heap blocks under the address sanitizer) and either
    // fails or shows the overrun.
    std::vector<int16_t> scan(16);
    // Sixteen nonzero levels, from -1 and 701 up to -10501 at the end. Most need long escape
    // codes, so the cuts fall into prefixes and suffixes alike.
    for (int i = 0; i < 16; ++i) scan[i] = static_cast<int16_t>((i % 3 ? 1 : -1) * (1 + i * 700));
    std::vector<uint8_t> buf(256);
    ns_base::rvcCEncBitstream w;
    w.Attach(buf.data(), 256);
    rvcCavlcBlockRecord rec;
    rvcMakeCavlcRecord(scan.data(), 16, &rec);
    rvcWriteResidualBlockCavlc(&w, rec, 0, 16);
    const int64_t bits = w.BitPosition();
    w.FlushToByte();
    // Rounds up to whole bytes. The loop stops one short of this, so each tried length lacks at
    // least one bit of the block.
    const size_t full = static_cast<size_t>((bits + 7) / 8);
    for (size_t len = 0; len < full; ++len) {
        // Length 0 still gets a one-byte allocation to have a valid pointer, but the reader is
        // told that there are 0 bytes.
        auto heap = std::make_unique<uint8_t[]>(len ? len : 1);
        std::copy(buf.begin(), buf.begin() + len, heap.get());
        ns_base::rvcCDecBitstream r;
        r.Attach(heap.get(), static_cast<int32_t>(len));
        int16_t coeffs[16] = {};
        rvcCoeffBlock b{coeffs, 0, 0};
        const ns_util::rvcResult res = rvcReadCavlcBlock(&r, &b, 0, 16);
        // Either outcome is accepted, because a parser may finish normally on bits supplied after
        // the end; then Overrun has to reveal it.
        EXPECT_TRUE(res != 0 || r.Overrun()) << len;
    }
}

}  // namespace
