// Names of the Direct3D 11 draw code's shader programs (their byte code is
// compat::gpu::program_code of the name and stage).
#pragma once

namespace Orrery::d3d11_programs {

inline constexpr const char* kQuadVertex = "orrery.d3d11.vs.quad";          // picture placement
inline constexpr const char* kFullScreenVertex = "orrery.d3d11.vs.pass";    // pass-through
inline constexpr const char* kUpsampleCompute = "orrery.d3d11.cs.upsample"; // luma doubling in one dispatch
// Pixel programs by table index 0..18.
inline constexpr const char* kPixel[19] = {
    "orrery.d3d11.ps.yuv_planar",        "orrery.d3d11.ps.yuva_planar",        "orrery.d3d11.ps.yuy2_two_views",
    "orrery.d3d11.ps.uyvy_two_views",    "orrery.d3d11.ps.packed_422",         "orrery.d3d11.ps.packed_422_twin",
    "orrery.d3d11.ps.nv12",              "orrery.d3d11.ps.yuv_planar_video",   "orrery.d3d11.ps.yuva_planar_video",
    "orrery.d3d11.ps.yuy2_two_views_video", "orrery.d3d11.ps.uyvy_two_views_video", "orrery.d3d11.ps.packed_422_video",
    "orrery.d3d11.ps.packed_422_twin_video", "orrery.d3d11.ps.nv12_video",   "orrery.d3d11.ps.rgb",
    "orrery.d3d11.ps.upsample_differences", "orrery.d3d11.ps.upsample_diagonal", "orrery.d3d11.ps.upsample_double",
    "orrery.d3d11.ps.custom_blit"};

}  // namespace Orrery::d3d11_programs
