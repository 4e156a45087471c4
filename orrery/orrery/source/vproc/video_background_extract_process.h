// CVideoBackgroundExtractProcess: the background-extraction calls (algorithm
// 14) of a processing base, under the names the background elements use.
// It holds no state of its own: every call goes to the base's one library
// interface (made on first use), so the base may be a plain CVideoProcess or
// the OpenCL-bound CVideoVmkProcess.
//
//   SetMode          parameter 1, the colour key (settings word, three bytes)
//   DetectKey        parameter 3 with a planar RGB picture (automatic key)
//   DetectKeyStrict  parameter 5 (automatic key, stricter acceptance)
//   PickKey          parameter 2 with a point of the picture
//   SetParamA/B/C    the background picture (parameter 0): BGRA32, RGBA32, RGB24
//   SetMask          the background picture as I420 planes
//   SetRotation      parameter 4: 0, 90, 180, 270 give 0, 1, 2, 3 (others 0)
//   Run...           the extraction of a camera region into I420 planes
//   RunMasked...     the extraction with the 80-byte mask exchange
//
// Threads: as the base (its owner serialises the calls).
#pragma once

#include <cstdint>

#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CVideoBackgroundExtractProcess {
public:
    explicit CVideoBackgroundExtractProcess(CVideoProcess& base) : base_(base) {}

    // Three 8-bit planes (R, G, B in plane order) with one row length.
    struct PlanarPicture {
        const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
        int32_t stride = 0;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    // What a key request gives back; written only on success.
    struct Key {
        uint32_t settings = 0;
        uint8_t colour[3] = {0, 0, 0};
    };

    bool SetMode(uint32_t settings, const uint8_t colour[3]);
    bool DetectKey(const PlanarPicture& picture, Key* key);
    bool DetectKeyStrict(const PlanarPicture& picture, Key* key);
    bool PickKey(const PlanarPicture& picture, int32_t x, int32_t y, Key* key);

    bool SetParamA(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetParamB(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetParamC(const uint8_t* pixels, int32_t stride, uint32_t width, uint32_t height);
    bool SetMask(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y, int32_t stride_uv,
                 uint32_t width, uint32_t height);
    bool SetRotation(int32_t degrees);

    // The output: three I420 planes of the source's width x height.
    struct Output {
        uint8_t* y = nullptr;
        uint8_t* u = nullptr;
        uint8_t* v = nullptr;
        int32_t stride_y = 0;
        int32_t stride_uv = 0;
        // The luma rows the planes hold (chroma half as many); the
        // extraction writes whole 16-row blocks, so a picture whose height
        // is not a multiple of 16 needs padding rows. 0: the height.
        uint32_t rows = 0;
    };
    // I420 / YV12 planes (given as Y, U, V); a negative row step reads bottom-up.
    bool Run(int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
             int32_t stride_uv, uint32_t width, uint32_t height, const Output& out);
    bool RunB(int32_t degrees, const uint8_t* bgr, int32_t stride, uint32_t width, uint32_t height,
              const Output& out);
    bool RunC(int32_t degrees, const uint8_t* rgb, int32_t stride, uint32_t width, uint32_t height,
              const Output& out);
    bool RunD(int32_t degrees, const uint8_t* bgra, int32_t stride, uint32_t width, uint32_t height,
              const Output& out);
    bool Run_800(int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride, uint32_t width,
                 uint32_t height, const Output& out);
    bool Run_900(int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride, uint32_t width,
                 uint32_t height, const Output& out);
    bool Run_700(int32_t degrees, const uint8_t* yuyv, int32_t stride, uint32_t width, uint32_t height,
                 const Output& out);
    bool Run_300(int32_t degrees, const uint8_t* uyvy, int32_t stride, uint32_t width, uint32_t height,
                 const Output& out);
    // Any of the eight sources, as the processing base describes them.
    bool RunCamera(int32_t degrees, const CVideoProcess::CameraPicture& camera, const Output& out);

    // The masked run: the exchange block starts with `region` (x, y, w, h),
    // the AS picture's sequence number and size; the mask plane is written
    // after the first 80 bytes of `record`, which receive the block on
    // success. `rows` is the height the output planes' sizes count.
    bool RunMasked(int32_t degrees, const CVideoProcess::CameraPicture& camera, const int32_t region[4],
                   int32_t sequence, const uint32_t as_size[2], const Output& out, uint32_t rows, uint8_t* record);

private:
    CVideoProcess& base_;
};

}  // namespace Orrery
