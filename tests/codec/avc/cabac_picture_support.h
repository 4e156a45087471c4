// Test helper: the per-picture arrays, context and cursor that a CABAC
// syntax reader or writer reads its neighbours from, with the moves a
// macroblock decoder makes between macroblocks.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "codec/avc/mb_record.h"

namespace syntax_test {

struct CabacPicture {
    int w, h;
    std::vector<uint32_t> sliceIds;
    std::vector<uint8_t> kinds, chromaModes;
    std::vector<std::array<int8_t, 4>> refIdx;
    std::vector<int32_t> cbps;
    std::vector<uint32_t> cbf;
    std::vector<std::array<ns_avc::rvcMv, 16>> mvds;
    ns_avc::rvcMbInfoArrays arrays;
    ns_avc::rvcMbCursor cursor;
    ns_avc::rvcMbContext ctx;

    CabacPicture(int w_, int h_) : w(w_), h(h_) {
        const size_t n = size_t(w) * h;
        sliceIds.assign(n, 0);
        kinds.assign(n, 0);
        chromaModes.assign(n, 0);
        refIdx.resize(n);
        cbps.assign(n, 0);
        cbf.assign(n, 0);
        mvds.resize(n);
        arrays.sliceIds = sliceIds.data();
        arrays.mbKinds = kinds.data();
        arrays.chromaModes = chromaModes.data();
        arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx.data());
        arrays.cbps = cbps.data();
        arrays.cbfBits = cbf.data();
        arrays.mvds = reinterpret_cast<ns_avc::rvcMv(*)[16]>(mvds.data());
        ctx.widthMbs = static_cast<uint16_t>(w);
    }
    // Moves to macroblock addr of the given slice: its left and top
    // neighbours are available when they belong to that slice; the
    // macroblock's own entries are cleared.
    void Seek(int addr, uint32_t slice) {
        ns_avc::rvcSeekMbCursor(&cursor, arrays, static_cast<uint32_t>(addr));
        ctx.mbX = static_cast<uint16_t>(addr % w);
        ctx.mbY = static_cast<uint16_t>(addr / w);
        const bool left = ctx.mbX > 0 && sliceIds[addr - 1] == slice;
        const bool top = ctx.mbY > 0 && sliceIds[addr - w] == slice;
        ctx.neighbourAvail = static_cast<uint8_t>((left ? ns_avc::avail::kLeft : 0) | (top ? ns_avc::avail::kTop : 0));
        sliceIds[addr] = slice;
        *cursor.cbp = 0;
        *cursor.cbfBits = 0;
        *cursor.chromaMode = 0;
        std::fill_n(cursor.mvds, 16, ns_avc::rvcMv{});
        std::fill_n(cursor.refIdx, 4, int8_t{-1});
    }
};

}  // namespace syntax_test
