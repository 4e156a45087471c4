// Test aids of the encoder core: synthetic source pictures, encoding a
// sequence of scripted pictures into one Annex-B stream with the
// reconstructions beside it, and ffmpeg as the outside decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/enc_core/enc_core.h"

namespace enc_test {

// The picture's CABAC neighbour records of n macroblocks (kinds
// unavailable, no reference indices), as the core keeps them.
struct CabacNeighbourArrays {
    std::vector<uint8_t> kinds, chromaModes;
    std::vector<int32_t> cbps;
    std::vector<uint32_t> cbf;
    std::vector<int8_t> refIdx;
    std::vector<ns_avc::rvcMv> mvds;
    ns_avc::rvcMbInfoArrays arrays;
    explicit CabacNeighbourArrays(size_t n);
};

// A packed I420 frame: gradients, a box that moves with t and seeded noise.
std::vector<uint8_t> MakeFrame(int width, int height, int t, uint32_t seed);

struct Coded {
    std::vector<uint8_t> stream;  // Annex B
    std::vector<uint8_t> recon;   // the reconstructions, packed I420, cropped
    std::vector<ns_avc::rvcEncPictureResult> results;
};

struct PictureScript {
    ns_avc::rvcEncPictureType type = ns_avc::rvcEncPictureType::Idr;
    std::vector<ns_avc::rvcMbDecisionRecord> decisions;
    std::vector<uint8_t> frame;
    int temporal_id = 0;
    int picture_id = 0;
    ns_avc::rvcIMbDecision* decision = nullptr;  // instead of the scripted decisions when set
    const ns_avc::rvcEncRegionList* moves = nullptr;  // screen content: the picture's moved regions
    int reference_picture_id = -1;                    // the recovery reference the caller names
    ns_avc::rvcEncInvalidation invalidation{};        // a receiver's invalidation request
    const ns_avc::rvcEncPredWeights* weights = nullptr;  // the caller's prediction weights
    std::vector<int32_t> sliceStarts{};                  // the caller's slice starts (empty: none)
    const ns_avc::rvcEncRefRecords* ref_records = nullptr;  // the caller's list 0 and marking
};

// A stream of width x height luma samples with this profile_idc, level_idc,
// number of reference frames and fixed QP; every other setting at the
// encoder's default.
ns_avc::rvcEncStreamConfig StreamConfig(int width, int height, int profile, int level, int refFrames, int qp);

// Encodes the pictures in order, every reconstruction exported through the
// core's control (and so deblocked); the first failing call's code, else 0.
ns_util::rvcResult EncodeSequence(ns_avc::rvcCEncoderCore* core, const std::vector<PictureScript>& pictures,
                                  int displayWidth, int displayHeight, Coded* out, uint32_t capacity = 0);

// ffmpeg's decoded pictures of the stream in the decoder's own 4:2:0 format
// (no conversion, so full-range pictures keep their samples); *err holds
// ffmpeg's messages (empty when it decoded without complaint).
std::vector<uint8_t> DecodeWithFfmpeg(const std::vector<uint8_t>& stream, std::string* err);

// Our own decoder core over the stream (the screen-content core when
// screenContent), access unit by access unit: its pictures packed I420,
// cropped; *err names the failing access units (empty when none failed).
std::vector<uint8_t> DecodeWithOwnDecoder(const std::vector<uint8_t>& stream, bool screenContent, std::string* err);

// The screen-content stream check: our decoder decodes every access unit and
// every picture equals the reconstruction.
void ExpectOwnDecoderGivesRecon(const Coded& coded, int width, int height, bool screenContent,
                                const std::string& what);

// The lines ffmpeg's trace_headers filter prints for the stream. ffmpeg
// leaves out the pictures before the first key picture unless
// fromFirstPicture is set (for a window cut out of a longer stream).
std::string TraceHeaders(const std::vector<uint8_t>& stream, bool fromFirstPicture = false);

// The stream check: ffmpeg decodes the stream without a message and every
// decoded picture equals the reconstruction (gtest failures name the first
// differing sample).
void ExpectDecodesToRecon(const Coded& coded, int width, int height, const std::string& what);

// P decisions: 16x16, 16x8, 8x16 and 8x8 partitions (with 8x4, 4x8 and 4x4
// sub-partitions, and P_8x8ref0) with quarter-sample vectors on
// references 0 .. refs - 1, P_Skip runs (also at the end of slices), intra and
// I_PCM macroblocks among them, QP changes only where residual is coded.
// With t8, half of the inter macroblocks without sub-8x8 partitions ask for the 8x8 transform.
std::vector<ns_avc::rvcMbDecisionRecord> InterScript(int widthMbs, int heightMbs, int refs, uint32_t seed,
                                                     bool t8 = false);

// Intra decisions that walk every Intra16x16 luma and chroma mode and
// random Intra4x4 (and with t8 Intra8x8) modes the neighbours allow, with
// QPs over the whole range and some I_PCM macroblocks; sliceFirstRows are
// the rows where slices start (no neighbours above).
std::vector<ns_avc::rvcMbDecisionRecord> IntraScript(int widthMbs, int heightMbs, const std::vector<int>& sliceFirstRows,
                                                     uint32_t seed, bool t8 = false);

// ffmpeg's -debug mb_type+qp maps of the decoded pictures: per picture, per
// macroblock its five-character entry (QP in two digits, the kind: I
// Intra16x16, i Intra4x4/8x8, P I_PCM, S P_Skip, > inter; the partition: ' '
// 16x16, - 16x8, | 8x16, + 8x8; then the interlace mark).
std::vector<std::vector<std::string>> DebugMbMaps(const std::vector<uint8_t>& stream);

// Every value trace_headers printed for a field (array subscripts ignored), in order.
std::vector<long> TraceField(const std::string& trace, const std::string& name);

}  // namespace enc_test
