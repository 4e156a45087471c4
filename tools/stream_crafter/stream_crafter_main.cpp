// stream_crafter: writes a tiny H.264 picture from a decision list.
//
//   stream_crafter <decisions.txt> <out.264>
//
// Decision list, one item a line ('#' starts a comment):
//   picture <widthMbs> <heightMbs> [constrained] [transform8x8]
//   slice <firstMb> [qp <0..51>]         following macroblocks belong to it
//   pslice <firstMb> [qp <0..51>] [deblock <idc> <alpha div2> <beta div2>]
//                                        a slice of the second (P) picture
//   pcm <384 samples>                    I_PCM: 256 luma, 64 Cb, 64 Cr
//   i16 <mode 0..3> <chroma mode 0..3>   Intra16x16, no residual
//   i4 <16 modes 0..8> <chroma mode>     Intra4x4 (block order), no residual
//   i8 <4 modes 0..8> <chroma mode>      Intra8x8 (needs transform8x8), no residual
//   p <partition 0..3> <mvd x> <mvd y> [<mvd x> <mvd y> ...]
//                                        P_L0 16x16 / 16x8 / 8x16 (two mvds), P_8x8 of
//                                        four 8x8 sub-macroblocks (four mvds); P slices,
//                                        no residual
//   skip                                 P_Skip (P slices)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/stream_crafter/crafter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_crafter <decisions.txt> <out.264>\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    crafter::Picture picture;
    std::string error;
    if (!crafter::ParseDecisions(text.str(), &picture, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 1;
    }
    std::vector<uint8_t> stream;
    if (const int32_t r = crafter::Craft(picture, &stream)) {
        std::fprintf(stderr, "crafting failed: 0x%08x\n", static_cast<unsigned>(r));
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    return out ? 0 : 1;
}
