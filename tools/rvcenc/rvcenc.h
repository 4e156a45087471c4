// rvcenc: raw I420 in (a file or "-" for standard input), Annex B out, and
// optionally the reconstruction as raw I420.
//
//   rvcenc --size WxH [--qp Q] [--slices N] [--refs N] [--profile 66|77|100]
//          [--idr-period N] [--deblock IDC[,ALPHA,BETA]] [--entropy cavlc|cabac]
//          [--threads 1-8] [--wavefront] [--slice-bytes N]
//          [--temporal-layers 1-4] [--long-term PERIOD[,COUNT]]
//          [--rc-mode 0|1|2] [--bitrate KBITS] [--fps N] [--max-qp 36-51]
//          [--frame-skip] [--aq 0|1|2] [--wp]
//          [--screen-content 0|1|2] [--scaling-matrix] [--idr-reencode]
//          [--sc-multi-ref] [--sc-scene-intra] [--sc-scene-check]
//          [--md LEVEL[,MOTION]] [--frames N] [--recon FILE] -o OUT.264 INPUT
//
// --threads codes the slices on worker threads (same bytes as one thread);
// --wavefront codes the rows of each slice in parallel on threads - 1
// workers (--threads 2 to 9; same bytes as the plain encode);
// --slice-bytes limits every slice's NAL unit to N bytes instead of a count.
// Temporal layers are dyadic (3 layers: ids 0, 2, 1, 2, 0 ...; the top layer
// is not a reference). --long-term keeps COUNT (default 1) long-term
// pictures, a new one every PERIOD reference pictures. --rc-mode 1 or 2
// runs the core's video rate controller at --bitrate kilobits per second
// (default 1000) for --fps frames per second (default 30), leaving out
// the input frames it asks to skip (with --frame-skip it may ask to skip
// frames when its QP reaches the top of its range, which is 36 unless
// --max-qp raises it); mode 0 codes at --qp. --aq 1 or 2
// turns on adaptive quantisation (lower QPs on flat macroblocks, higher on
// busy ones; off below QP 24). --wp codes fades with weighted prediction
// (a luma weight for the previous picture when the brightness changes;
// profiles 77 and 100).
//
// --screen-content codes with the screen-content core: its level goes into
// the SPS (our screen-content decoder reads it), level 2 copies blocks of
// intra pictures that repeat earlier ones (the stream is then for our
// decoder only; levels 0 and 1 with this tool's decisions keep the plain
// syntax). --scaling-matrix (High profile) quantises with the codec's
// matrices and writes them in the PPS; --idr-reencode codes a first IDR
// picture above 999,999 bits again one QP higher. --sc-multi-ref lets a P
// picture predict from every held reference ranked by how many macroblocks
// each repeats unchanged (those macroblocks repeat it);
// --sc-scene-intra (with it) codes a scene change as an I picture;
// --sc-scene-check (with it) codes one as an I picture only when it is
// new content, not the same scene slightly changed. With --screen-content,
// --long-term gives every temporal layer its own long-term indices (layer
// 0 at least two; COUNT must cover every layer's share).
//
// --md searches every macroblock's kind, modes and vectors with the mode
// decision at decision level 2 to 5 (motion level 1 to 5, by default the
// decision level). Without it the tool decides every macroblock the same
// way: Intra16x16 DC in IDR pictures and a zero-vector P_L0_16x16 on the
// last picture in P pictures, both with their residual.
//
// Sizes that are not multiples of 16 are coded at the next multiple (edge
// samples repeated) and cropped in the SPS.
#pragma once

#include <string>
#include <vector>

namespace rvcenc {

// Runs the tool on its arguments (without the program name); the exit
// status, with messages on *err.
int Run(const std::vector<std::string>& args, std::string* err);

}  // namespace rvcenc
