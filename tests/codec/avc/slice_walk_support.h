// Test helper: walks the macroblocks of CAVLC and CABAC slices with the
// library's syntax readers and residual parsers (a parse-only slice loop for
// tests and fuzzing), so that streams of an outside encoder check the readers
// and their tables. It keeps what CABAC contexts need of each macroblock
// (kind, pattern, flags, chroma mode, references, motion-vector differences).
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/mb_access.h"
#include "codec/avc/mb_record.h"
#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/residual_parser.h"
#include "codec/base/slice_header.h"

namespace syntax_test {

struct WalkStats {
    int macroblocks = 0;
    int skipped = 0;
    int intra = 0;
    int pcm = 0;
    int withResidual = 0;
    int transform8x8 = 0;
};

class SliceWalker {
public:
    // pairs: the (m, n) pairs of the CABAC context sets (CABAC slices only).
    SliceWalker(int widthMbs, int heightMbs, const ns_avc::rvcCabacInitPairs* pairs = nullptr);
    // Clears the slice ids before a new picture.
    void StartPicture();
    // The macroblock kinds of the picture walked so far (mbkind values, by address).
    const std::vector<uint8_t>& Kinds() const { return kinds_; }
    // Parses the slice data that follows the slice header in reader.
    // Returns 0 or the first failure; `where` names the failing element.
    ns_util::rvcResult WalkSlice(const ns_avc::rvcCSliceNalHeader& slice, const ns_avc::rvcCPpsNal& pps,
                                 ns_avc::rvcCBsReader* reader, WalkStats* stats, std::string* where);

private:
    ns_util::rvcResult Macroblock(const ns_avc::rvcCSliceNalHeader& slice, const ns_avc::rvcCPpsNal& pps,
                                  WalkStats* stats, std::string* where);
    void Seek(uint32_t addr);
    ns_util::rvcResult Inter(uint32_t type, int numRef, bool* small, std::string* where);
    void FillMvd(int x4, int y4, int w4, int h4, const int32_t mvd[2]);
    bool cabac_ = false;

    int w_, h_;
    std::vector<uint32_t> sliceIds_;
    std::vector<uint8_t> kinds_;
    std::vector<std::array<int8_t, 16>> intraModes_;
    std::vector<std::array<uint8_t, 8>> edgeModes_;
    std::vector<uint8_t> qps_, chromaQps_;
    std::vector<std::array<ns_avc::rvcMv, 16>> mvs_;
    std::vector<std::array<int8_t, 4>> refIdx_;
    std::vector<std::array<uint8_t, 24>> nz_;
    std::vector<int32_t> cbps_;
    std::vector<uint32_t> cbfBits_;
    std::vector<std::array<ns_avc::rvcMv, 16>> mvds_;
    std::vector<uint8_t> chromaModes_;
    std::vector<uint8_t> line_;
    ns_avc::rvcMbInfoArrays arrays_;
    ns_avc::rvcMbContext ctx_;
    ns_avc::rvcMbNeighbourCache cache_;
    ns_avc::rvcMbCursor cursor_;
    ns_avc::rvcMbCursor* cursorPtr_ = &cursor_;
    std::unique_ptr<ns_avc::rvcCMbAccess> access_;
    std::unique_ptr<ns_avc::rvcCAVLCDecMBSyntax> syntax_;
    std::unique_ptr<ns_avc::rvcCABACDecMBSyntax> cabacSyntax_;
    ns_avc::rvcIDecMBSyntax* active_ = nullptr;
    int16_t lumaStore_[17 * 16] = {};
    int16_t chromaStore_[10 * 16] = {};
    ns_avc::rvcCoeffBlock luma_[17];
    ns_avc::rvcCoeffBlock chroma_[10];
    std::unique_ptr<ns_avc::rvcCResidualParser> cavlcParser_;
    std::unique_ptr<ns_avc::rvcCResidualParser> cabacParser_;
    ns_avc::rvcCResidualParser* parser_ = nullptr;
};

}  // namespace syntax_test
