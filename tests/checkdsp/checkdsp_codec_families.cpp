// The codec's kernel families, a part of all_families(). A new codec family adds
// its file and one line here.
#include "tests/checkdsp/checkdsp.h"

namespace checkdsp {

// Gathers the codec's check families into one list. Each factory is defined in its own source file
// and declared here by hand instead of in a header, so a name or namespace that doesn't match its
// definition shows up only at link time.
family codec_plane_family();
family codec_distortion_family();
family codec_pad_family();
family codec_md_texture_family();
family codec_transquant_family();
family codec_screen_hash_family();
family codec_pic_stats_family();
family codec_enc_analysis_family();
family codec_detect_family();
family codec_post_filter_family();
family codec_avc_inter_family();
family codec_avc_deblock_family();
family codec_avc_recon_family();
family codec_avc_intra_family();
family codec_cabac_decode_family();
family codec_cabac_enc_family();
family codec_weighted_predict_family();

// Builds a new vector on every call. A family needs both a declaration above and an entry here:
// with the declaration alone the program still builds, but the family is absent from the result.
std::vector<family> codec_families() {
    // Braced initialisers run left to right, so the factories are called in the listed order;
    // their results are then copied into the vector, which requires family to stay copyable.
    return {codec_plane_family(),       codec_distortion_family(),      codec_pad_family(),
            codec_md_texture_family(),  codec_transquant_family(),      codec_screen_hash_family(),
            codec_pic_stats_family(),   codec_enc_analysis_family(),    codec_detect_family(),
            codec_post_filter_family(), codec_avc_inter_family(),       codec_avc_deblock_family(),
            codec_avc_recon_family(),   codec_avc_intra_family(),       codec_cabac_decode_family(),
            codec_cabac_enc_family(),   codec_weighted_predict_family()};
}

}  // namespace checkdsp
