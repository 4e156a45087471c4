// The stream crafter's decision list: every keyword read into the same
// picture as one built in code (both craft to the same bytes), and the
// errors of malformed lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/stream_crafter/crafter.h"

namespace {

using crafter::MbDecision;
using crafter::MbKind;

// Equality is judged on the crafted bytes, not on the two Picture objects. Whatever the code-built
// picture leaves unset therefore has to equal what the parser leaves for an omitted option, such
// as the qp of "slice 2".
TEST(CrafterDecisions, EveryKeywordCraftsTheSamePicture) {
    std::string pcm;
    // One macroblock in 4:2:0 has 256 luma and 128 chroma samples, 384 in all. The modulo keeps
    // each in a byte, and the code-built picture repeats the formula, so i = 40 gives 280 % 256 =
    // 24 in both.
    for (int i = 0; i < 384; ++i) pcm += " " + std::to_string((i * 7) % 256);
    const std::string text = "# two pictures\n"
                             "picture 3 1 transform8x8\n"
                             "slice 0 qp 30\n"
                             "pcm" + pcm + "\n"
                             "i8 0 1 2 3 2\n"
                             "slice 2\n"
                             "i16 2 0\n"
                             "pslice 0 qp 40 deblock 0 -2 3\n"
                             "p 1 4 -3 5 6\n"
                             "skip\n"
                             "pslice 2\n"
                             "p 0 -8 12\n";
    crafter::Picture parsed;
    std::string error;
    ASSERT_TRUE(crafter::ParseDecisions(text, &parsed, &error)) << error;

    crafter::Picture built;
    built.widthMbs = 3;
    built.heightMbs = 1;
    built.transform8x8 = true;
    crafter::Slice s0;
    s0.qp = 30;
    MbDecision p;
    p.kind = MbKind::Pcm;
    for (int i = 0; i < 384; ++i) p.pcm[size_t(i)] = uint8_t((i * 7) % 256);
    s0.mbs.push_back(p);
    MbDecision i8;
    i8.kind = MbKind::Intra8x8;
    // The keyword's five numbers split into four modes and the chroma mode: "0 1 2 3 2" is modes
    // 0, 1, 2, 3 and chroma 2.
    i8.i8Modes = {0, 1, 2, 3};
    i8.chromaMode = 2;
    s0.mbs.push_back(i8);
    crafter::Slice s1;
    // The first slice holds two macroblocks, addresses 0 and 1, so the next starts at 2, the last
    // of the three.
    s1.firstMb = 2;
    MbDecision i16;
    i16.kind = MbKind::Intra16x16;
    i16.i16Mode = 2;
    s1.mbs.push_back(i16);
    built.slices = {s0, s1};
    crafter::Slice p0;
    p0.qp = 40;
    p0.deblockIdc = 0;
    p0.alphaOffsetDiv2 = -2;
    p0.betaOffsetDiv2 = 3;
    MbDecision inter;
    inter.kind = MbKind::Inter;
    inter.partition = 1;
    // Partition 1 takes two vector differences, each x before y: "4 -3 5 6" is (4, -3) and (5, 6).
    inter.mvd = {{{4, -3}, {5, 6}}};
    p0.mbs.push_back(inter);
    MbDecision skip;
    skip.kind = MbKind::Skip;
    p0.mbs.push_back(skip);
    crafter::Slice p1;
    p1.firstMb = 2;
    MbDecision inter2;
    inter2.kind = MbKind::Inter;
    // Only the first difference is set; the partition stays at its default, which has to mean the
    // same as the 0 in "p 0 -8 12".
    inter2.mvd[0] = {-8, 12};
    p1.mbs.push_back(inter2);
    built.pSlices = {p0, p1};

    std::vector<uint8_t> a, b;
    ASSERT_EQ(crafter::Craft(parsed, &a), 0);
    ASSERT_EQ(crafter::Craft(built, &b), 0);
    EXPECT_EQ(a, b);
}

// The messages are compared whole, so both the wording and the line number, counted from 1, are
// part of the contract.
TEST(CrafterDecisions, MalformedListsNameTheLine) {
    struct Row {
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {"picture 2 1\ni16 0 0\n", "line 2: macroblock before the first slice"},
        {"picture 2 1 wide\n", "line 1: picture options: constrained, transform8x8"},
        {"picture 2 1\nslice 0 qp\n", "line 2: slice options: qp <q>; pslice also deblock <idc> <alpha> <beta>"},
        {"picture 2 1\nslice 0 deblock 0 0 0\n", "line 2: slice options: qp <q>; pslice also deblock <idc> <alpha> <beta>"},
        {"picture 2 1\nslice 0\ni8 0 1 2\n", "line 3: i8 needs 4 modes 0..8 and a chroma mode"},
        {"picture 2 1\npslice 0\np 1 0 0\n", "line 3: p: two partitions need two mvds"},
        {"picture 2 1\nslice 0\nfoo\n", "line 3: unknown decision"},
    };
    for (const Row& r : rows) {
        crafter::Picture pic;
        std::string error;
        EXPECT_FALSE(crafter::ParseDecisions(r.text, &pic, &error)) << r.text;
        EXPECT_EQ(error, r.error) << r.text;
    }
    // Intra8x8 without the 8x8 transform, P decisions in the first picture: refused when crafted.
    crafter::Picture pic;
    std::string error;
    // Parsing succeeds because the missing transform8x8 option is not checked there; Craft is what
    // refuses the picture.
    ASSERT_TRUE(crafter::ParseDecisions("picture 1 1\nslice 0\ni8 0 0 0 0 0\n", &pic, &error));
    std::vector<uint8_t> out;
    EXPECT_NE(crafter::Craft(pic, &out), 0);
    // The skip stands under slice instead of pslice, so a P decision lands in the first picture.
    // Again only Craft objects.
    ASSERT_TRUE(crafter::ParseDecisions("picture 1 1\nslice 0\nskip\n", &pic, &error));
    EXPECT_NE(crafter::Craft(pic, &out), 0);
}

}  // namespace
