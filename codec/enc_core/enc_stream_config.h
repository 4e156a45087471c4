// The stream-level settings of one encoder-core layer: coded and display
// size, profile and level, references, entropy mode and the parameter-set
// choices. The core fills its parameter sets and slice headers from it.
#pragma once

#include <cstdint>

#include "codec/enc_analysis/enc_layer_config.h"

namespace ns_avc {

struct rvcEncStreamConfig {
    int32_t width = 0;          // coded luma width, a multiple of 16
    int32_t height = 0;         // coded luma height, a multiple of 16
    int32_t displayWidth = 0;   // 0: the coded width
    int32_t displayHeight = 0;  // 0: the coded height
    int32_t profile_idc = 66;   // 66, 77 or 100
    int32_t level_idc = 40;
    int32_t md_non_standard = 0;  // low three bits go after the constraint flags
    int32_t ref_frames = 1;       // 1 to 16
    int32_t gaps_in_frame_num_allowed = 0;
    int32_t entropy_cabac = 0;  // 0 CAVLC, 1 CABAC
    int32_t cabac_init_idc = 0;  // CABAC: the context set of P slices, 0 to 2
    int32_t several_pps = 0;    // 1: every PPS variant of the profile is written
    int32_t weighted_pred = 0;
    int32_t transform_mode = 0;  // 2: the 8x8 transform
    // Screen-content core only: 1 selects the PPS variants with the codec's
    // scaling matrices (profile 100 with several PPS).
    int32_t scaling_matrix = 0;
    // 1: the screen-content core: its own PPS set (above), the SPS carries
    // sc_level in reserved_zero_3bits, text and block-copy macroblocks (level
    // 2 for block copies), and with idr_reencode the first IDR picture may
    // be coded a second time at QP + 1 (see rvcCEncoderCore).
    int32_t screen_content = 0;
    // 0 (the plain macroblock syntax), 1 (text macroblocks) or 2 (also block
    // copies, the screen-content residual flag and exact-copy deblocking).
    int32_t sc_level = 2;
    // Screen content: 1 clears every macroblock's sixteen motion vectors in
    // the picture's macroblock records at its start (rvcCScMbEncoder).
    int32_t sc_zero_mvs = 0;
    int32_t idr_reencode = 0;
    // Level 2: intra pictures run the screen analysis, and a macroblock
    // identical to a block its slice has coded before is a block copy.
    int32_t sc_copies = 1;
    // The screen-content core's nal_ref_idc of non-IDR pictures (static
    // repeats aside): above 0 -> 3, 0 -> 2, below 0 -> 0 (not references).
    int32_t sc_reference_level = 1;
    // 1: a P picture predicts from every held reference of its temporal
    // layer or a lower one, ranked by how many of its macroblocks each matches
    // unchanged (the scene analysis), and a matched macroblock repeats its
    // reference's at the zero vector; the list collapses to the best one when
    // that matches more than 90 % of the macroblocks or the next adds no more
    // than 5 %. 0: the plain core's list.
    int32_t sc_multi_reference = 0;
    // With sc_multi_reference: 1 codes a P picture that the scene analysis
    // finds a scene change (more than 80 % of its macroblocks matched by no
    // reference) as an I picture.
    int32_t sc_scene_intra = 0;
    // With sc_multi_reference and without sc_scene_intra: 1 checks such a
    // scene change against the newest reference (rvcScCheckStaticScene): a
    // picture that still shows the same scene stays a P picture, new content
    // becomes an I picture. The check also runs once the scene has stayed
    // the same for more than 1000 pictures; control 0x810006 reports how
    // many checks came out true in a row.
    int32_t sc_scene_check = 0;
    // The SPS's direct_8x8_inference_flag. Only B slices read it, and the
    // core codes none; levels 3 and above require 1 of Main and High
    // profile streams.
    int32_t direct_8x8_inference = 1;
    int32_t vui_aspect = 0;        // 1: VUI with aspect ratio 1:1
    int32_t vui_video_signal = 0;  // 1: VUI with the video signal type
    int32_t full_range = 0;
    int32_t qp = 28;  // the slices' starting QP
    // 1: IDR and I pictures split their rows with even parity; otherwise (and
    // for P pictures) the parity is frame_num's, so slice edges move.
    int32_t intra_split = 1;
    // Deblocking of the pictures (slice-header fields).
    int32_t disable_deblocking = 0;
    int32_t alpha_offset_div2 = 0;
    int32_t beta_offset_div2 = 0;
    // Temporal layers (1 to 4): a picture of temporal id 0 has nal_ref_idc 3,
    // the layers between 2, the top layer (when above 0) is not a reference.
    int32_t temporal_layers = 1;
    // Long-term references chosen by the encoder: the IDR and then a base-layer
    // picture every long_term_period reference pictures take LongTermFrameIdx
    // 0 .. long_term_count - 1 (long_term_count below ref_frames).
    int32_t long_term = 0;
    int32_t long_term_period = 30;
    int32_t long_term_count = 1;
    // 1: every P picture predicts from one reference, the newest usable one
    // (always so with temporal layers); 0: list 0 holds every reference.
    int32_t single_reference = 0;
    // 1: with temporal layers, a P picture of a higher layer that comes after
    // a reference picture, while the buffer is full and no long-term
    // reference is usable, takes the lower temporal id of the oldest
    // short-term picture when that picture is the only one of its layer: it
    // becomes that layer's newest reference and the oldest drops out.
    int32_t demotion = 0;
    // Slices limited in size: > 0 cuts a new slice before the macroblock that
    // would take the slice's NAL unit (RBSP) past this many bytes; every slice
    // keeps at least its first macroblock. The slice count is then ignored
    // and the slices are coded on the caller's thread.
    int32_t slice_max_bytes = 0;
    // Side-information SEI switches (a writer must be set through control
    // 0x800006 when any is on): bits information, regions of interest, video
    // assistance.
    int32_t sei_bits_info = 0;
    int32_t sei_regions = 0;
    int32_t sei_video_assist = 0;
    // 1: static pictures are coded like P pictures (with the caller's decisions).
    int32_t quality_enhancement = 0;
    // Worker threads for the slices (1 to 8; 1: every slice on the caller's thread).
    int32_t threads = 1;
    // 1: wavefront coding: the rows of each slice are coded in parallel on
    // threads - 1 workers (threads 2 to 9), a row starting a macroblock once
    // the row above is two macroblocks ahead, and the caller's thread writes
    // the rows into the slice in order. Not with size-limited slices. The
    // bytes equal those of the plain encode whenever the decisions' QPs do not
    // carry from one row into the next (open QPs start every row at the slice
    // QP). With basic-unit rate control the rows' open QPs come from the rate
    // controller's row plan: the same bytes on every thread count (not the
    // plain encode's).
    int32_t wavefront = 0;
    // Wavefront rows' filtering (when the picture is filtered while coded):
    // 0 the caller's thread filters behind the rows it writes; 1 the row
    // workers filter, each the row above its own once it has coded its row
    // (in order; the caller's thread takes the slice's last row). Same bytes
    // and reconstruction either way.
    int32_t wavefront_deblock = 0;
    // The rate controller's words (the core fills width and height, and with
    // ratectrl_mode 0 fixqp from `qp`). With ratectrl_mode 0 the fixed-QP
    // controller codes every picture at `qp` (12 to 51, intra pictures moved
    // by intra_qp_offset); modes 1 and 2 run the
    // video rate controller: picture and basic-unit QPs for the macroblocks
    // whose decision leaves the QP to the slice (qp -1).
    rvcEncLayerConfig layer;
};

}  // namespace ns_avc
