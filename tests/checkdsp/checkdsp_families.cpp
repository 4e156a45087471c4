// Every kernel family the checker knows. A new family adds its file and one line here.
#include "tests/checkdsp/checkdsp.h"

namespace checkdsp {

family crc32_family();
family sinc_family();
family jb_dot_family();
family vpp_color_family();
family vpp_bilinear_family();
family vpp_upsample_family();
family vpp_adaption_family();
family vpp_upsample_bilinear_family();
family codec_plane_family();
family codec_distortion_family();
family codec_pad_family();
family codec_avc_inter_family();
family codec_avc_deblock_family();
family codec_avc_recon_family();
family codec_avc_intra_family();

std::vector<family> all_families() {
    return {crc32_family(), sinc_family(), vpp_color_family(), vpp_bilinear_family(), vpp_upsample_family(),
            codec_plane_family(), codec_distortion_family(),
            codec_pad_family(),
            codec_avc_inter_family(),
            codec_avc_deblock_family(),
            codec_avc_recon_family(),
            codec_avc_intra_family(),
            jb_dot_family(),
            vpp_adaption_family(),
            vpp_upsample_bilinear_family()};
}

}  // namespace checkdsp
