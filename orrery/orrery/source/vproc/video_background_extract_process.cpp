/*
 * Hands background-extraction requests to a processing base and shapes their arguments and results
 * on the way. The key queries share one helper, which collects the base's answer in locals before
 * it fills the caller's key. The run methods for single formats wrap their source in a camera
 * description and meet in RunCamera, which uses the camera's size as the output size too.
 * RunMasked takes a ready description and goes to a different base call. Results are plain success
 * flags, passed up from the base unchanged.
 */
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

namespace {

using Key = CVideoBackgroundExtractProcess::Key;

// Runs a query against local variables and copies them to the key only after it succeeds, so a
// failed detection leaves the caller's earlier key as it was. The base reports a signed settings
// word and the key holds an unsigned one; the cast keeps the 32 bits, so -1 becomes 0xFFFFFFFF.
template <class Query>
bool AskKey(Query&& query, Key* key) {
    int32_t settings = 0;
    uint8_t c[3] = {0, 0, 0};
    if (!query(&settings, c)) return false;
    key->settings = static_cast<uint32_t>(settings);
    key->colour[0] = c[0];
    key->colour[1] = c[1];
    key->colour[2] = c[2];
    return true;
}

}  // namespace

bool CVideoBackgroundExtractProcess::SetMode(uint32_t settings, const uint8_t colour[3]) {
    // Reverses the cast made in AskKey, so a settings word from a detected key goes back to the
    // base with the same bits. The colour pointer must give three readable bytes, as it is read
    // without a null check.
    return base_.SetMode(static_cast<int32_t>(settings), colour[0], colour[1], colour[2]);
}

bool CVideoBackgroundExtractProcess::DetectKey(const PlanarPicture& p, Key* key) {
    // The lambda captures the picture by reference, which holds because AskKey calls it before
    // returning and does not keep it.
    return AskKey(
        [&](int32_t* s, uint8_t* c) {
            return base_.QueryBackgroundParam3(p.plane[0], p.plane[1], p.plane[2], p.stride, p.width, p.height, s,
                                               &c[0], &c[1], &c[2]);
        },
        key);
}

bool CVideoBackgroundExtractProcess::DetectKeyStrict(const PlanarPicture& p, Key* key) {
    return AskKey(
        [&](int32_t* s, uint8_t* c) {
            // Differs from DetectKey only in the base query it calls; a false result again leaves
            // the key untouched.
            return base_.QueryBackgroundParam5(p.plane[0], p.plane[1], p.plane[2], p.stride, p.width, p.height, s,
                                               &c[0], &c[1], &c[2]);
        },
        key);
}

bool CVideoBackgroundExtractProcess::PickKey(const PlanarPicture& p, int32_t x, int32_t y, Key* key) {
    return AskKey(
        [&](int32_t* s, uint8_t* c) {
            // The point goes ahead of the planes in this base call, unlike the two automatic
            // queries. It is not compared with the width and height here.
            return base_.QueryBackgroundParam2(x, y, p.plane[0], p.plane[1], p.plane[2], p.stride, p.width, p.height,
                                               s, &c[0], &c[1], &c[2]);
        },
        key);
}

bool CVideoBackgroundExtractProcess::SetParamA(const uint8_t* pixels, int32_t stride, uint32_t width,
                                               uint32_t height) {
    // This setter and the three below pass a fixed 0 as the first argument, so callers of this
    // class cannot choose it.
    return base_.SetParamA(0, pixels, stride, width, height);
}
bool CVideoBackgroundExtractProcess::SetParamB(const uint8_t* pixels, int32_t stride, uint32_t width,
                                               uint32_t height) {
    return base_.SetParamB(0, pixels, stride, width, height);
}
bool CVideoBackgroundExtractProcess::SetParamC(const uint8_t* pixels, int32_t stride, uint32_t width,
                                               uint32_t height) {
    return base_.SetParamC(0, pixels, stride, width, height);
}
bool CVideoBackgroundExtractProcess::SetMask(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                                             int32_t stride_uv, uint32_t width, uint32_t height) {
    return base_.SetMask(0, y, u, v, stride_y, stride_uv, width, height);
}

bool CVideoBackgroundExtractProcess::SetRotation(int32_t degrees) {
    // Makes the interface first, so a rotation can be set before any picture or run. If creation
    // fails, the && stops before the rotation call.
    return base_.EnsureVpp() && base_.SetExtractionRotation(degrees);
}

bool CVideoBackgroundExtractProcess::RunCamera(int32_t degrees, const CVideoProcess::CameraPicture& camera,
                                               const Output& out) {
    // The output size is taken from the camera picture, so the planes in `out` must be large
    // enough for the camera region's width and height. `out.rows` goes along unchanged, with 0
    // left for the base to interpret.
    return base_.Run(degrees, camera, out.y, out.u, out.v, out.stride_y, out.stride_uv, camera.width, camera.height,
                     out.rows);
}

bool CVideoBackgroundExtractProcess::Run(int32_t degrees, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                         int32_t stride_y, int32_t stride_uv, uint32_t width, uint32_t height,
                                         const Output& out) {
    // The describer is static and touches no interface; the library is reached only inside
    // RunCamera. The temporary description lives until that call returns.
    return RunCamera(degrees, CVideoProcess::Camera_500(y, u, v, stride_y, stride_uv, width, height), out);
}
bool CVideoBackgroundExtractProcess::RunB(int32_t degrees, const uint8_t* bgr, int32_t stride, uint32_t width,
                                          uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_4(bgr, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::RunC(int32_t degrees, const uint8_t* rgb, int32_t stride, uint32_t width,
                                          uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_9(rgb, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::RunD(int32_t degrees, const uint8_t* bgra, int32_t stride, uint32_t width,
                                          uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_5(bgra, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::Run_800(int32_t degrees, const uint8_t* y, const uint8_t* uv, int32_t stride,
                                             uint32_t width, uint32_t height, const Output& out) {
    // One stride serves both planes here, so a source whose luma and chroma rows differ in length
    // cannot be passed this way.
    return RunCamera(degrees, CVideoProcess::Camera_800(y, uv, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::Run_900(int32_t degrees, const uint8_t* y, const uint8_t* vu, int32_t stride,
                                             uint32_t width, uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_900(y, vu, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::Run_700(int32_t degrees, const uint8_t* yuyv, int32_t stride, uint32_t width,
                                             uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_700(yuyv, stride, width, height), out);
}
bool CVideoBackgroundExtractProcess::Run_300(int32_t degrees, const uint8_t* uyvy, int32_t stride, uint32_t width,
                                             uint32_t height, const Output& out) {
    return RunCamera(degrees, CVideoProcess::Camera_300(uyvy, stride, width, height), out);
}

bool CVideoBackgroundExtractProcess::RunMasked(int32_t degrees, const CVideoProcess::CameraPicture& camera,
                                               const int32_t region[4], int32_t sequence, const uint32_t as_size[2],
                                               const Output& out, uint32_t rows, uint8_t* record) {
    // Takes the row count from the `rows` argument and does not read `out.rows`, so a caller that
    // filled only the structure must still pass the count here.
    return base_.ExtractWithInfo(degrees, camera, region, sequence, as_size, out.y, out.u, out.v, out.stride_y,
                                 out.stride_uv, camera.width, camera.height, rows, record);
}

}  // namespace Orrery
