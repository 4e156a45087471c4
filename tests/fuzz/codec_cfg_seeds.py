"""Seeds for the configuration fuzzer: an encoder, a decoder and a video-processing file with
command-line tails, including entries the readers report (unknown keys and words, numbers beyond
their fields)."""
import sys

folder = sys.argv[1]
enc = (b"[section_basic]\nsource_width = 1280\nsource_height = 720\nsource_frame_rate = 15\n"
       b"[section_enc_common]\nconnect_mode = CONNECT_POINT_TO_DEVICE\nspatial_layer_num = 2\n"
       b"override_bitfield_preproc = 101\n[section_enc_spatial_0]\ntemporal_layer_num = 3\nlevel_idx = 300\n"
       b"bitrate = 99999999999\nfixpq = 30\nprofile_idx = PROFILE_IDX_MAIN\n[section_enc_spatial_0_temporal_2]\n"
       b"frame_rate = 7.5\n[section_enc_spatial_1_reference_frame]\nref_frame_num = -1\n")
dec = (b"[section_dec_common]\nconnect_mode = CONNECT_POINT_TO_DEVICE\ncodec_mode = codec_mode_hardware\n"
       b"override_bitfield_dec = 1021\npost_level = 1\n")
vpp = b"[section_vpp_common]\npass_num = 2\n[section_vpp_pass_1]\nmethod_name = face_detect\n"
samples = [
    b"\x00" + enc + b"\x00-bitrate2\x00500\x00-bitrate5\x009\x00-dsection_enc_spatial_1:fixqp\x0030",
    b"\x01" + dec + b"\x00-decode_input_mode\x00DECODE_INPUT_MODE_NAL\x00-sw",
    b"\x02[section_trc_common]\ntranscode_mode = TRANSCODE_FAST_ENCODE\n\x00-sub_w\x0064\x00-x\x001",
    b"\x03" + vpp + b"\x00-cpu_num\x004",
]
for i, sample in enumerate(samples):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(sample)
