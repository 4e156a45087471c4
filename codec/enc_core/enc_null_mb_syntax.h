// The null macroblock syntax writer: accepts every syntax element and
// writes nothing (its residual operations return 0 and a skip run written
// through it is dropped). For macroblocks that are analysed and
// reconstructed without a bitstream of their own, e.g. to measure a
// decision's reconstruction before any writing pass.
//
// A writer belongs to the one macroblock encoder that uses it.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/mb_syntax_writer.h"

namespace ns_avc {

class rvcEncMBSyntaxFake : public rvcIEncMBSyntax, public rvcCommonEncMBSyntax {
public:
    explicit rvcEncMBSyntaxFake(int32_t ownerId = 0) : ownerId_(ownerId) {}

    ns_util::rvcResult WriteMbType(uint32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteCbp(uint32_t) override { return 0; }
    ns_util::rvcResult WriteQpDelta(int32_t) override { return 0; }
    ns_util::rvcResult WriteTransform8x8Flag(uint32_t) override { return 0; }
    ns_util::rvcResult WritePrevIntraPredFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteRemIntraPredMode(uint32_t) override { return 0; }
    ns_util::rvcResult WriteIntraChromaPredMode(uint32_t) override { return 0; }
    ns_util::rvcResult WriteRefIdx(int32_t, uint32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteMvd(int32_t, const int32_t[2]) override { return 0; }
    ns_util::rvcResult WriteSubMbTypes(const uint32_t[4]) override { return 0; }
    ns_util::rvcResult WriteResidualBlockCavlc(const rvcCavlcBlockRecord&, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteResidualBlock(const int16_t*, int32_t, int32_t, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteResidualBlock8x8(const rvcCabacBlockRecord&, int32_t) override { return 0; }
    ns_util::rvcResult WriteTextResidualFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteBlockCopyFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteCopySkipFlag(uint32_t) override { return 0; }
    ns_util::rvcResult WriteScResidualBlock(const rvcCabacBlockRecord&, int32_t, int32_t) override { return 0; }
    ns_util::rvcResult InitContexts(int32_t, int32_t) override { return 0; }
    ns_util::rvcResult WriteEndOfSlice(uint32_t) override { return 0; }
    ns_util::rvcResult WriteSkipFlag(uint32_t) override { return 0; }
    ns_util::rvcResult SaveState() override { return 0; }
    ns_util::rvcResult RestoreState() override { return 0; }
    void WriteUe(uint32_t) override {}

    int32_t OwnerId() const { return ownerId_; }

private:
    int32_t ownerId_;
};

// A new null writer for the owner's id.
std::unique_ptr<rvcEncMBSyntaxFake> CreateNullMbSyntax(int32_t ownerId);

}  // namespace ns_avc
