// The motion vectors libavcodec's H.264 decoder exports for a stream (its
// "export_mvs" side data): the outside decoder's reading of the vectors we
// coded, per block, to check motion against instead of our own records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace enc_test {

// One exported block vector: the block (x0, y0, w x h samples) of the
// picture and its forward vector in quarter samples.
struct ExportedVector {
    int x0 = 0, y0 = 0, w = 0, h = 0;
    int mvx = 0, mvy = 0;
};

// The vectors of every picture of an Annex B stream in output order (one
// entry per picture; an intra picture's is empty). False (with the reason
// in *error) when libavcodec cannot open or decode the stream.
bool ExportedMotion(const std::vector<uint8_t>& stream, std::vector<std::vector<ExportedVector>>* pictures,
                    std::string* error);

}  // namespace enc_test
