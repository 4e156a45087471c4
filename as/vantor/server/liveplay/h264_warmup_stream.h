// A small H.264 stream made in memory, for setting up a decoder ahead of a
// stream (ff_prepared_decoder.h): flat grey pictures of a given size, one
// IDR picture and then P pictures whose macroblocks are all skipped, each
// picture a reference, so that a decoder keeps `references` of them at once.
//
// Constrained Baseline, CAVLC, picture order type 2 (output order is
// decoding order), no SEI (no encoder name a decoder could act on), a VUI
// that says only "square pixels" (no colour description, timing or
// reordering hint): FFmpeg keeps a context's tables when the next sequence
// parameter set has the same size, cropping, chroma format, bit depth and
// pixel aspect ratio, and senders of screens say 1:1. Its parameter sets use the highest
// ids there are (sequence 31, picture 255), which ordinary encoders leave
// alone, so a stream decoded afterwards refers only to its own.
//
// Any thread; no state.
#pragma once

#include <cstdint>
#include <vector>

namespace ns_liveplay {

// One access unit per element (Annex B, start codes), `pictures` of them:
// the first carries the parameter sets and the IDR picture. Nothing for a
// size outside 16..4096 x 16..2304 pixels or `references` outside 1..15.
std::vector<std::vector<uint8_t>> make_h264_warmup_stream(int width, int height, int references, int pictures);

}  // namespace ns_liveplay
