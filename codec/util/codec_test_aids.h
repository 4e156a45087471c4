// Aids for the codec's developers (nothing in the system calls them): a fixed
// reference picture read from a raw I420 file, and a per-block luma
// difference map appended to "diff.yuv".
//
// Threads: none of these objects is shared between threads.
#pragma once

#include "codec/util/result.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace ns_util {

class rvcCYuvPicBase;

inline constexpr const char* rvcReferencePictureFile = "codec_decoder_ref_[ 640x 368]_2012_09_18_17_25_07.yuv";

// Reads one I420 frame of the picture's size (height rows of width bytes,
// then half the rows of half the width for U and for V) from `path` into the
// picture and pads its borders. Site 1257: kind 11 when the file cannot be
// opened, kind 67 when it ends before the frame does, kind 65 for a picture
// without planes.
rvcResult rvcReadReferencePicture(rvcCYuvPicBase* picture, const char* path = rvcReferencePictureFile);

// Compares pictures with the frames of a raw 4:2:0 reference sequence of the
// same size, one frame per picture, and appends to the output a frame whose
// luma shows each 16 x 16 block's sum of absolute luma differences scaled to
// the largest block's (255 = largest) and whose chroma is 128.
class rvcCBlockDiffDump {
public:
    static constexpr const char* default_reference = "rvc_blockdiff_reference.yuv";
    static constexpr const char* default_output = "diff.yuv";

    explicit rvcCBlockDiffDump(const char* reference = default_reference, const char* output = default_output);
    ~rvcCBlockDiffDump();
    rvcCBlockDiffDump(const rvcCBlockDiffDump&) = delete;
    rvcCBlockDiffDump& operator=(const rvcCBlockDiffDump&) = delete;

    int32_t IsOpen() const { return reference_ && output_ ? 1 : 0; }
    // 1 when a frame was appended; 0 when a file is not open, the picture has
    // no planes, the reference has no further whole frame, or memory fails.
    int32_t Dump(const rvcCYuvPicBase& picture);

private:
    struct file_closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    int32_t Prepare(int32_t width, int32_t height);
    void FreeBuffers();

    std::unique_ptr<std::FILE, file_closer> reference_;
    std::unique_ptr<std::FILE, file_closer> output_;
    uint8_t* reference_luma_ = nullptr;  // site 1202
    uint8_t* diff_luma_ = nullptr;       // site 1203
    uint8_t* chroma_ = nullptr;          // site 1204
    uint64_t* block_sums_ = nullptr;     // site 1205
    int32_t width_ = 0;
    int32_t height_ = 0;
};

}  // namespace ns_util
