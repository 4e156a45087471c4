// Every kernel family the checker knows. A new family adds its file and one line here
// (a codec family in checkdsp_codec_families.cpp).
#include "tests/checkdsp/checkdsp.h"

namespace checkdsp {

// These factories are declared here by hand, so a new one must match its definition's name and
// namespace, or the link fails once the list below calls it. A declaration alone registers
// nothing: the family must also appear in all_families().
family crc32_family();
family sinc_family();
family sinc_stereo_family();
family jb_dot_family();
family jb_xcorr_family();
family jb_fir_family();
family silk_inner_product_family();
family silk_lpc_residual_family();
family vpp_color_family();
family vpp_bilinear_family();
family vpp_upsample_family();
family vpp_adaption_family();
family vpp_upsample_bilinear_family();
family vpp_bgx_family();
family vpp_rotate_family();
family vpp_mirror_family();
family vpp_sharpen_family();
family vpp_matting_family();
family vpp_deinterlace_family();
family vpp_nearest_family();
// Declared here although it is a codec family, because all_families() adds it by itself. Putting
// it into codec_families() as well would list it twice.
family codec_trc_blend_family();
family asproxy_gf_family();
family asproxy_gf_dot_family();
family d3d11_yuv_span_family();
family d3d11_yuv_scaled_row_family();
family image_rows_family();

// Video-processing effects (special method and the filters after it).
family vpp_special_family();
family vpp_dcc_family();
family vpp_face_family();
family vpp_fixed_upscale_family();
family vpp_chroma_guided_family();
family vpp_blockmap_family();
family vpp_frame_blur_family();
family vpp_block_denoise_family();
family vpp_temporal_denoise_family();
family vpp_guided_family();
family vpp_light_family();
family vpp_beauty_family();

// Builds a fresh list on each call in a fixed order: six families first, then the codec families,
// then the rest.
std::vector<family> all_families() {
    std::vector<family> all{crc32_family(),     sinc_family(),         sinc_stereo_family(),
                            vpp_color_family(), vpp_bilinear_family(), vpp_upsample_family()};
    // The codec families are copied in between the two literal lists, so their number can change
    // without an edit here.
    for (const family& f : codec_families()) all.push_back(f);
    // The transcoder's overlay blend: a codec family kept out of codec_families().
    const std::vector<family> rest{
            codec_trc_blend_family(),
            jb_dot_family(),
            jb_xcorr_family(),
            jb_fir_family(),
            silk_inner_product_family(),
            silk_lpc_residual_family(),
            vpp_adaption_family(),
            vpp_upsample_bilinear_family(),
            vpp_bgx_family(),
            vpp_rotate_family(),
            vpp_mirror_family(),
            vpp_sharpen_family(),
            vpp_matting_family(),
            vpp_deinterlace_family(),
            vpp_nearest_family(),
            asproxy_gf_family(),
            asproxy_gf_dot_family(),
            d3d11_yuv_span_family(),
            d3d11_yuv_scaled_row_family(),
            image_rows_family(),
            // Video-processing effects.
            vpp_special_family(),
            vpp_dcc_family(),
            vpp_face_family(),
            vpp_fixed_upscale_family(),
            vpp_chroma_guided_family(),
            vpp_blockmap_family(),
            vpp_frame_blur_family(),
            vpp_block_denoise_family(), vpp_temporal_denoise_family(), vpp_guided_family(),
            vpp_light_family(), vpp_beauty_family()};
    // Appends the rest in the order written. Nothing here looks for repeated names, so a family
    // entered in two of the sources would be returned twice.
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

}  // namespace checkdsp
