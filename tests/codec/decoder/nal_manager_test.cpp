// The NAL manager's parameter-set store and slice entries: which SPS a new
// SPS replaced and whether it differed, a PPS that fails keeping the stored
// one, slice indices out of sequence clearing the access unit's entries.
// Units are written by the codec's parameter-set and slice-header writers.
#include "codec/avc/decoder/nal_manager.h"

#include "codec/avc/decoder/annexb_units.h"
#include "tests/codec/decoder/raw_stream_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using ns_util::rvcResult;

// Keeps the low 16 bits, so a check can name the code alone, whatever the upper half of the result
// holds: 0xFFFFFFF5 and 0x8000FFF5 both give 0xFFF5.
uint32_t Low(rvcResult r) { return uint32_t(r) & 0xFFFF; }

// Parses unit k of the Annex B bytes into the manager as the core does: the
// header byte first, then the manager by unit type.
rvcResult Feed(ns_avc::rvcCNalManager& m, const std::vector<uint8_t>& annexB, size_t k, int32_t sliceIndex = 0) {
    // The bytes are split again on every call, so k counts units from the start of this buffer. A
    // k past the last unit returns a nonzero result, which makes the caller's check against 0 fail
    // instead of indexing out of range.
    const auto units = ns_avc::rvcSplitAnnexB(annexB.data(), annexB.size());
    if (k >= units.size()) return rvcResult(0xFFFFFFBF);
    // The set is built from a one-unit list, so its first descriptor is unit k. The set has to
    // stay in scope until Parse returns, because d refers into it.
    const std::vector<std::vector<uint8_t>> one = {units[k]};
    ns_avc::rvcCNalDescSet set(one);
    ns_avc::rvcNalDesc& d = **set.descs();
    const rvcResult r = d.header->Process(d.reader);
    // A header that fails never reaches the manager. Otherwise Parse goes on with the same reader,
    // already moved past the header byte.
    return ns_util::rvcFailed(r) ? r : m.Parse(d.reader, *d.header, sliceIndex);
}

// Sets just the id and the width, so two sequences with equal ids and different widths are told
// apart by the width alone.
dec_test::RawSequence Seq(int spsId, int widthMbs) {
    dec_test::RawSequence s;
    s.spsId = spsId;
    s.widthMbs = widthMbs;
    return s;
}

// SPS ids run from 0 to 31 and PPS ids from 0 to 255, so 32 and 256 can stand for "none". The
// result starts at -1 so that reading 0 proves Create wrote it.
TEST(NalManager, CreateStartsWithNothingReplaced) {
    rvcResult r = -1;
    std::unique_ptr<ns_avc::rvcCNalManager> m(ns_avc::rvcCNalManager::Create(7, &r));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m->replacedSpsId(), 32u);
    EXPECT_EQ(m->lastPpsId(), 256u);
    EXPECT_EQ(m->sliceCount(), 0);
    EXPECT_EQ(m->FindParameterSet(0), nullptr);
}

TEST(NalManager, StoringAnSpsReportsWhichItReplacedAndWhetherItDiffered) {
    struct Case {
        const char* name;
        int firstId, firstWidth, secondId, secondWidth;
        uint32_t replacedId, differs;
    };
    // A replacedId of 32 means the second SPS took nobody's place, and differs is then 0. The row
    // with id 5 shows that the id itself is reported, which rows with id 0 alone could not.
    const Case cases[] = {
        {"same id, same content", 0, 2, 0, 2, 0, 0},
        {"same id, other width", 0, 2, 0, 3, 0, 1},
        {"other id", 0, 2, 3, 2, 32, 0},
        {"same id 5, other width", 5, 4, 5, 2, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ns_avc::rvcCNalManager m(1);
        // Unit 0 of the written pair is the SPS; the PPS behind it is not fed here.
        ASSERT_EQ(Feed(m, dec_test::RawParameterSets(Seq(c.firstId, c.firstWidth)), 0), 0);
        EXPECT_EQ(m.replacedSpsId(), 32u) << "the first SPS replaced nothing";
        ASSERT_EQ(Feed(m, dec_test::RawParameterSets(Seq(c.secondId, c.secondWidth)), 0), 0);
        EXPECT_EQ(m.replacedSpsId(), c.replacedId);
        EXPECT_EQ(m.replacedSpsDiffers(), c.differs);
        const auto stored = m.FindParameterSet(c.secondId);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->WidthInMbs(), c.secondWidth) << "the new SPS is the stored one";
        if (c.firstId != c.secondId) {
            ASSERT_NE(m.FindParameterSet(c.firstId), nullptr) << "another id's SPS stays";
        }
    }
}

TEST(NalManager, RemoveSpsDropsTheStoredSetAndComparesWithItsReplacement) {
    ns_avc::rvcCNalManager m(1);
    ASSERT_EQ(Feed(m, dec_test::RawParameterSets(Seq(2, 2)), 0), 0);
    // This pointer is held across the removal, because the record is still needed for comparison
    // after the store has dropped it.
    const auto kept = m.FindParameterSet(2);
    ASSERT_NE(kept, nullptr);

    m.RemoveSps(2, kept.get());
    EXPECT_EQ(m.replacedSpsId(), 2u);
    EXPECT_EQ(m.replacedSpsDiffers(), 0u) << "compared with an equal record";
    EXPECT_EQ(m.FindParameterSet(2), nullptr);

    // The second removal finds nothing, and the id goes back to 32: it describes the latest call,
    // not the last one that removed something.
    m.RemoveSps(2, kept.get());
    EXPECT_EQ(m.replacedSpsId(), 32u) << "nothing stored under the id any more";

    ASSERT_EQ(Feed(m, dec_test::RawParameterSets(Seq(2, 2)), 0), 0);
    m.RemoveSps(2, nullptr);
    EXPECT_EQ(m.replacedSpsId(), 2u);
    EXPECT_EQ(m.replacedSpsDiffers(), 1u) << "no replacement counts as a difference";
}

TEST(NalManager, APpsThatFailsLeavesTheStoredOneWithItsId) {
    ns_avc::rvcCNalManager m(1);
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(Seq(0, 2));
    ASSERT_EQ(Feed(m, sets, 0), 0);
    // Unit 1 is the PPS. It has to follow its SPS, since a PPS naming an SPS that is not stored
    // fails, as the orphan below does.
    ASSERT_EQ(Feed(m, sets, 1), 0);
    const auto stored = m.FindPps(0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(m.lastPpsId(), 0u);

    // The orphan differs from the stored PPS in the SPS it names but has the same PPS id, so
    // storing it by mistake would displace the good one. The check afterwards compares pointers,
    // not contents.
    dec_test::RawSequence orphan = Seq(0, 2);
    orphan.ppsSpsId = 9;  // no such SPS is stored
    EXPECT_NE(Feed(m, dec_test::RawParameterSets(orphan), 1), 0);
    EXPECT_EQ(m.FindPps(0), stored) << "the failed PPS replaced nothing";

    m.RemovePps(0);
    EXPECT_EQ(m.FindPps(0), nullptr);
}

TEST(NalManager, SliceIndicesOutOfSequenceClearTheEntries) {
    const dec_test::RawSequence seq = Seq(0, 2);
    const std::vector<uint8_t> sets = dec_test::RawParameterSets(seq);
    dec_test::RawSlice slice;
    // One macroblock is enough although the picture is two wide: the checks look at results and
    // slice entries, not at decoded macroblocks.
    slice.body = [](ns_avc::rvcCBsWriter* w) { dec_test::WriteFlatIntraMb(w); };
    const std::vector<uint8_t> unit = dec_test::RawSliceUnit(seq, slice);

    ns_avc::rvcCNalManager m(1);
    ASSERT_EQ(Feed(m, sets, 0), 0);
    ASSERT_EQ(Feed(m, sets, 1), 0);
    // The first number picks the unit in the buffer, the second is the slice index given to the
    // manager. The same bytes can therefore serve as any slice of an access unit.
    ASSERT_EQ(Feed(m, unit, 0, 0), 0);
    ASSERT_EQ(m.sliceCount(), 1);
    ASSERT_NE(m.slice(0)->sps(), nullptr);
    EXPECT_EQ(m.slice(0)->pps(), m.FindPps(0).get()) << "the entry holds the PPS its header named";

    // With one entry the next index in sequence is 1, so 2 skips one. The call fails and the entry
    // made for index 0 goes too.
    EXPECT_EQ(Low(Feed(m, unit, 0, 2)), 0xFFF5u) << "index 2 with one entry";
    EXPECT_EQ(m.sliceCount(), 0);
    EXPECT_EQ(m.slice(0), nullptr);

    // A slice whose PPS is not stored fails and leaves no entry.
    dec_test::RawSequence other = seq;
    // The slice is written with its own matching PPS 4, so the unit is well formed and what the
    // manager lacks is the stored PPS.
    other.ppsId = 4;
    EXPECT_NE(Feed(m, dec_test::RawSliceUnit(other, slice), 0, 0), 0);
    EXPECT_EQ(m.sliceCount(), 0);
    // Entries are reused from one access unit to the next.
    ASSERT_EQ(Feed(m, unit, 0, 0), 0);
    // Index 1 follows the entry just made at 0, so this call adds a second entry instead of
    // clearing the first.
    ASSERT_EQ(Feed(m, unit, 0, 1), 0);
    EXPECT_EQ(m.sliceCount(), 2);
}

}  // namespace
