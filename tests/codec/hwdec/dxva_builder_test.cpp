// The H.264 translator of the hardware decode core against the fake DXVA2
// device, driven by a parse-only decoder core over x264 streams: the picture
// parameters and slice entries equal ffmpeg trace_headers' fields, the
// bitstream buffer is the stream's own slice NAL units behind 3-byte start
// codes padded to 128 bytes, every reference names a surface holding a
// picture with that frame_num, --cqm jvt gives the default matrices in
// zig-zag order; the device check's choices, the slice arrays' growth and the
// submission's retries and failure rows.
#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/hwdec/hw_dec_codec_avc.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/codec/hwdec/completion_viewer.h"
#include "tests/codec/hwdec/fake_video_device_support.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using hw_test::FakeService;
using hw_test::ServiceScript;
using ns_codec::rvcCWinHwDecSpecificCodecAVC;
using ns_codec::rvcDxvaPicParamsH264;
using ns_codec::rvcDxvaSliceH264Long;
using ns_codec::rvcDxvaSliceH264Short;
namespace gpu = compat::gpu;

// Makes a result code, written as unsigned hex, the int32_t that the calls return. Codes such as
// 0xfcf7ffce have the top bit set, so they are negative as int32_t, and unsigned constants of that
// size would be refused as narrowing inside the braces of the row tables.
constexpr int32_t C(uint32_t p) { return static_cast<int32_t>(p); }

// ---------------------------------------------------------------- trace_headers

// One syntax structure of trace_headers: its fields in order and the bit
// position after its last field.
struct TraceBlock {
    // The heading as trace_headers prints it, for example "Slice Header". The stream test sorts
    // blocks by this text, so it must match the three headings Trace looks for.
    std::string kind;
    std::vector<std::pair<std::string, int64_t>> fields;
    int64_t end = 0;
    // Gives the first field of that name, so a name that occurs twice in a structure yields its
    // earlier value. An absent field gives otherwise. The default of -1 makes a comparison with an
    // unsigned parameter fail, so a caller passes 0 where the syntax lets the field be left out
    // and infers 0.
    int64_t Get(const std::string& name, int64_t otherwise = -1) const {
        for (const auto& f : fields)
            if (f.first == name) return f.second;
        return otherwise;
    }
};

// Reads the stream's headers with ffmpeg as a second opinion on the translator. The stream is
// copied through the trace_headers filter into the null muxer, so no picture is decoded, and the
// fields are taken from the log text. The exit status is not looked at: a run that logs nothing
// gives an empty list, which the caller has to check for.
std::vector<TraceBlock> Trace(const std::string& path) {
    test_support::run_options opts;
    // ffmpeg writes its log to the error stream, and run.err is what the loop below reads.
    opts.capture_err = true;
    const auto run = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "trace", "-i", path,
                                                "-c", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
                                               opts);
    std::vector<TraceBlock> blocks;
    std::istringstream in(run.err);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("[trace_headers @ ");
        if (at == std::string::npos) continue;
        // Drops the "[trace_headers @ address] " prefix, that is the closing bracket and the space
        // after it.
        std::string rest = line.substr(line.find(']', at) + 2);
        // A heading opens a new block, and the field lines after it go to that block until the
        // next of these headings.
        if (rest == "Sequence Parameter Set" || rest == "Picture Parameter Set" || rest == "Slice Header") {
            blocks.push_back({rest, {}, 0});
            continue;
        }
        // Field lines begin with a decimal bit position. Text before the first heading and lines
        // of other shapes are passed over.
        if (blocks.empty() || rest.empty() || !isdigit(static_cast<unsigned char>(rest[0]))) continue;
        std::istringstream f(rest);
        int64_t pos = 0;
        std::string name, bits, eq;
        int64_t value = 0;
        // A field line holds position, name, the bits as 0 and 1 characters, an equals sign and
        // the value. A line that does not split this way is skipped.
        if (!(f >> pos >> name >> bits >> eq >> value) || eq != "=") continue;
        blocks.back().fields.emplace_back(name, value);
        // The number of characters in the bit string is the field's width, so a field at position
        // 24 with bits 00101 ends at 29. Each line overwrites the end, which leaves the last
        // field's.
        blocks.back().end = pos + int64_t(bits.size());
    }
    return blocks;
}

// The stream's NAL units as they stand (escaped), from their header byte.
std::vector<Bytes> EscapedUnits(const Bytes& s) {
    std::vector<Bytes> units;
    size_t i = 0;
    // Index of the next 00 00 01 at or after from, or the stream's size when there is none, which
    // also ends the loop below.
    auto next_start = [&](size_t from) {
        for (size_t k = from; k + 3 <= s.size(); ++k)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k;
        return s.size();
    };
    i = next_start(0);
    while (i < s.size()) {
        const size_t begin = i + 3;
        size_t end = next_start(begin);
        // The search position is kept before the zeros are trimmed. In 00 00 00 01 65 88 00 00 00
        // 01 41 the first unit begins at 4 and the next start code is found at 7. Trimming moves
        // end to 6, giving 65 88, while the loop goes on from 7. Trimming loses no data because a
        // NAL unit does not end in a zero byte.
        const size_t following = end;
        while (end > begin && s[end - 1] == 0) --end;  // the next start code's zero and trailing zeros
        units.emplace_back(s.begin() + long(begin), s.begin() + long(end));
        i = following;
    }
    return units;
}

// ---------------------------------------------------------------- the drive

struct Picture {
    // Copies of the translator's buffers for one picture, taken right after its submission. The
    // translator is used again for the next picture, so pointers into it would not do for
    // comparisons made after the whole stream has run.
    rvcDxvaPicParamsH264 params;
    std::vector<rvcDxvaSliceH264Short> shorts;
    std::vector<rvcDxvaSliceH264Long> longs;
    ns_codec::rvcDxvaQmatrixH264 qmatrix;
    Bytes bitstream;
    int32_t surface = -1;
    // Index of the access unit, and so of the Decode call, that completed the picture.
    int32_t unit = -1;
};

// The translator wired to a fake service and a set of real surface pointers, without the decode
// core that would own them. Each Rig starts with a new translator, so failure counts and slice
// capacity do not carry over from one Rig to another.
struct Rig {
    explicit Rig(ServiceScript script = {}) : service(std::move(script)) {
        codec.dxva2Service = &service;
        // CreateSurface takes the number of back buffers and makes one surface more, so 19 gives
        // 20 surfaces. Their size stays 176x144 whatever size a test later opens the decoder with.
        EXPECT_EQ(service.CreateSurface(176, 144, 19, gpu::D3DFMT_NV12, gpu::D3DPOOL_DEFAULT, 0,
                                        gpu::DXVA2_VideoDecoderRenderTarget, surfaces, nullptr),
                  gpu::S_OK);
        codec.surfaces = surfaces;
        // The translator's waits are added up instead of slept. The hook is a plain function
        // pointer, so the lambda can capture nothing and the total has to be static. It is cleared
        // with each new Rig, so it must be read before another one is built.
        codec.SetSleep(+[](int32_t ms) { slept += ms; });
        slept = 0;
    }
    // The decoder is closed before the surfaces it was made for are released. This also runs in
    // tests where OpenDecoder was not called or failed, so CloseDecoder has to accept that state.
    // The null check covers a CreateSurface that failed.
    ~Rig() {
        codec.CloseDecoder(ns_codec::kHwApiDxva2);
        for (auto* s : surfaces)
            if (s) s->Release();
    }
    hw_test::FakeDecoder* decoder() const { return service.decoder(); }

    // Runs the stream through a parse-only core and the translator, submitting
    // each completed picture. Returns the pictures and every call's result.
    std::vector<Picture> Run(const Bytes& stream, int32_t width, int32_t height, std::vector<int32_t>* codes = nullptr) {
        std::vector<Picture> out;
        // CheckSupport comes first because it chooses the configuration that OpenDecoder creates
        // the decoder with. These are EXPECTs since a gtest ASSERT cannot be used in a function
        // that returns a value.
        EXPECT_EQ(codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
        EXPECT_EQ(codec.OpenDecoder(ns_codec::kHwApiDxva2, width, height), 0);
        ns_avc::rvcCDecoderCore core(32, 0);
        EXPECT_EQ(core.Open(), 0);
        const uint16_t level = 2;
        EXPECT_EQ(core.Control(ns_avc::decctl::parse_level, const_cast<uint16_t*>(&level), nullptr), 0);
        ns_avc::rvcDecoderCoreSettings settings;
        core.SetOutputInfo(&settings);
        // During Decode the viewer hands the core's events to the translator, which builds its
        // buffers from them. The completion event stays here, so that the loop below decides when
        // to submit and can copy the buffers afterwards.
        hw_test::CompletionViewer viewer(&codec);
        core.SetInfoViewer(&viewer);
        // The translator borrows the local core, and the pointer is cleared before Run returns and
        // the core is destroyed.
        codec.parser = &core;
        const auto units = ns_avc::rvcSplitAnnexB(stream.data(), stream.size());
        const auto calls = ns_avc::rvcGroupAccessUnits(units);
        // One Decode call per access unit, so codes has one entry per unit, while the returned
        // list has one per picture that was completed and submitted.
        for (size_t i = 0; i < calls.size(); ++i) {
            ns_avc::rvcCNalDescSet set(calls[i]);
            ns_util::rvcVppPicDesc frame;
            // Without this reset a unit that completes no picture would submit the one before it
            // again.
            viewer.complete = false;
            codec.BeginPicture();
            ns_util::rvcResult r = core.Decode(set.descs(), set.count(), &frame);
            // A unit whose Decode fails is not submitted and adds no picture; its code is still
            // recorded. A failed submission does add its picture, with the submission's code in
            // place of the decode result.
            if (!ns_util::rvcFailed(r) && viewer.complete) {
                r = codec.SubmitPicture();
                Picture p;
                p.params = codec.picParams();
                p.qmatrix = codec.qmatrix();
                p.shorts.assign(codec.shortSlices(), codec.shortSlices() + codec.sliceCount());
                p.longs.assign(codec.longSlices(), codec.longSlices() + codec.sliceCount());
                p.bitstream.assign(codec.bitstream(), codec.bitstream() + codec.bitstreamSize());
                p.surface = codec.GetSurfaceIndex();
                p.unit = int32_t(i);
                out.push_back(std::move(p));
            }
            if (codes) codes->push_back(r);
            // Called after the copies above, and also when decoding or submission failed, so that
            // each BeginPicture has its EndPicture.
            codec.EndPicture();
            // A picture the core hands out is given back before the next Decode.
            if (frame.plane[0]) core.ReleasePicture();
        }
        codec.parser = nullptr;
        return out;
    }

    FakeService service;
    gpu::IDirect3DSurface9* surfaces[ns_codec::kHwSurfaceCount] = {};
    // Declared after the service and the surface array, so it is destroyed before them.
    rvcCWinHwDecSpecificCodecAVC codec;
    static inline int32_t slept = 0;
};

// Turns a structure into its raw bytes. Comparing these with what the device received covers
// layout and reserved fields as well as the named members.
Bytes AsBytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

struct StreamCase {
    // Also the test's name, so it may hold letters, digits and underscores. A name containing
    // "weightp" makes the test demand at least one explicit weight.
    const char* name;
    std::vector<std::string> x264;
    gpu::UINT raw;  // the device's bitstream form
};

class DxvaStreams : public ::testing::TestWithParam<StreamCase> {};

// Compares three views of one stream: ffmpeg's header fields, the raw slice units cut out by
// EscapedUnits, and what the translator built and the fake device received. The views are matched
// by order alone: slice runs through the traced headers and raw units together across all
// pictures, so a slice lost or added in one view shifts the rest.
TEST_P(DxvaStreams, BuffersFollowTheStream) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    const StreamCase& c = GetParam();
    std::string err;
    // A fade, so that weighted prediction has weights to send.
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25,fade=in:0:12", 12, c.x264, &err);
    ASSERT_FALSE(stream.empty()) << err;
    test_support::temp_dir dir;
    test_support::write_file(dir.path() + "/s.264", stream);
    const std::vector<TraceBlock> trace = Trace(dir.path() + "/s.264");
    // Pointers into trace, which therefore must stay unchanged from here on.
    std::vector<const TraceBlock*> sps, pps, slices;
    for (const TraceBlock& b : trace) {
        if (b.kind == "Sequence Parameter Set") sps.push_back(&b);
        if (b.kind == "Picture Parameter Set") pps.push_back(&b);
        if (b.kind == "Slice Header") slices.push_back(&b);
    }
    ASSERT_FALSE(sps.empty());
    ASSERT_FALSE(pps.empty());

    ServiceScript script;
    // The device offers one configuration, so the device check has to settle on this case's
    // bitstream form.
    script.configs = {hw_test::Config(c.raw)};
    Rig rig(script);
    std::vector<int32_t> codes;
    const std::vector<Picture> pictures = rig.Run(stream, 176, 144, &codes);
    for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0) << i;
    ASSERT_EQ(pictures.size(), 12u);
    const auto& frames = rig.decoder()->frames;
    ASSERT_EQ(frames.size(), pictures.size());

    // The slice NAL units as the stream carries them, in order.
    std::vector<Bytes> sliceUnits;
    // The low five bits of the header byte are nal_unit_type: 1 is a slice of a non-IDR picture
    // and 5 a slice of an IDR picture. Their count must equal the traced headers' because one
    // index is used for both lists.
    for (const Bytes& u : EscapedUnits(stream))
        if (!u.empty() && ((u[0] & 31) == 1 || (u[0] & 31) == 5)) sliceUnits.push_back(u);
    ASSERT_EQ(sliceUnits.size(), slices.size());

    // The first SPS and PPS stand for the whole stream. This holds while the encoder repeats the
    // same sets at later IDR pictures.
    const TraceBlock& s = *sps[0];
    const TraceBlock& p = *pps[0];
    const bool cabac = p.Get("entropy_coding_mode_flag") == 1;
    std::map<int32_t, int32_t> surfaceFrameNum;  // surface -> frame_num of the picture it holds
    size_t slice = 0;
    int weighted = 0;
    for (size_t n = 0; n < pictures.size(); ++n) {
        SCOPED_TRACE("picture " + std::to_string(n));
        const Picture& pic = pictures[n];
        const rvcDxvaPicParamsH264& pp = pic.params;
        // The picture's first slice header. Picture-level fields are compared with this slice
        // alone.
        const TraceBlock& h = *slices[slice];
        // The four buffers the device received are the translator's.
        ASSERT_EQ(frames[n].surface, pic.surface);
        EXPECT_TRUE(frames[n].ended);
        EXPECT_TRUE(frames[n].statusQueried);
        // The keys are DXVA2's compressed buffer types: 0 picture parameters, 4 matrices, 6
        // bitstream. The fourth buffer is slice control, type 5; its entries are checked further
        // down through the translator's own arrays.
        EXPECT_EQ(frames[n].buffers.at(0), AsBytes(&pp, sizeof(pp)));
        EXPECT_EQ(frames[n].buffers.at(4), AsBytes(&pic.qmatrix, sizeof(pic.qmatrix)));
        EXPECT_EQ(frames[n].buffers.at(6), pic.bitstream);
        ASSERT_EQ(frames[n].descs.size(), 4u);
        // 176x144 is 11 by 9 macroblocks, 99 in all.
        EXPECT_EQ(frames[n].descs[0].NumMBsInBuffer, 99u);
        EXPECT_EQ(pp.CurrPic.bPicEntry, pic.surface);

        EXPECT_EQ(pp.wFrameWidthInMbsMinus1, s.Get("pic_width_in_mbs_minus1"));
        // Map units equal frame macroblock rows only when frame_mbs_only_flag is 1, which is
        // checked below. Here 144 / 16 - 1 = 8.
        EXPECT_EQ(pp.wFrameHeightInMbsMinus1, s.Get("pic_height_in_map_units_minus1"));
        EXPECT_EQ(pp.num_ref_frames, s.Get("max_num_ref_frames"));
        EXPECT_EQ(pp.log2_max_frame_num_minus4, s.Get("log2_max_frame_num_minus4"));
        EXPECT_EQ(pp.pic_order_cnt_type, s.Get("pic_order_cnt_type"));
        EXPECT_EQ(pp.direct_8x8_inference_flag, s.Get("direct_8x8_inference_flag"));
        EXPECT_EQ(pp.entropy_coding_mode_flag, p.Get("entropy_coding_mode_flag"));
        EXPECT_EQ(pp.pic_init_qp_minus26, p.Get("pic_init_qp_minus26"));
        EXPECT_EQ(pp.chroma_qp_index_offset, p.Get("chroma_qp_index_offset"));
        EXPECT_EQ(pp.deblocking_filter_control_present_flag, p.Get("deblocking_filter_control_present_flag"));
        EXPECT_EQ((pp.wBitFields >> ns_codec::dxvabits::weighted_pred_flag) & 1, p.Get("weighted_pred_flag"));
        // This flag sits in the optional tail of the PPS, and a PPS without it means 0.
        EXPECT_EQ((pp.wBitFields >> ns_codec::dxvabits::transform_8x8_mode_flag) & 1,
                  p.Get("transform_8x8_mode_flag", 0));
        EXPECT_EQ((pp.wBitFields >> ns_codec::dxvabits::frame_mbs_only_flag) & 1, 1);
        EXPECT_EQ(pp.frame_num, h.Get("frame_num"));
        EXPECT_EQ((pp.wBitFields >> ns_codec::dxvabits::IntraPicFlag) & 1, h.Get("slice_type") % 5 == 2 ? 1 : 0);
        EXPECT_EQ((pp.wBitFields >> ns_codec::dxvabits::RefPicFlag) & 1, h.Get("nal_ref_idc") != 0 ? 1 : 0);
        // The slice's own count applies when its override flag is set, otherwise the PPS default
        // does. The default is looked up under two spellings of the field name, and the first one
        // present wins.
        const int64_t l0 = h.Get("num_ref_idx_active_override_flag", 0) == 1
                               ? h.Get("num_ref_idx_l0_active_minus1")
                               : p.Get("num_ref_idx_default_active_minus1[0]", p.Get("num_ref_idx_l0_default_active_minus1"));
        if (h.Get("slice_type") % 5 != 2) {
            EXPECT_EQ(pp.num_ref_idx_l0_active_minus1, l0);
        }
        // An IDR picture refers to nothing before it. 0xFF marks an unused entry of the reference
        // list.
        if (h.Get("nal_unit_type") == 5) {
            for (const auto& e : pp.RefFrameList) EXPECT_EQ(e.bPicEntry, 0xFF);
            EXPECT_EQ(pp.CurrFieldOrderCnt[0], 0);
        }
        // Every reference names a surface holding a picture with its frame_num.
        for (int k = 0; k < 16; ++k) {
            // The low seven bits are the surface index and the top bit is a flag of its own, hence
            // the 0x7F masks below. 0xFF has to be tested first, since masked it would look like
            // surface 127.
            const uint8_t e = pp.RefFrameList[k].bPicEntry;
            if (e == 0xFF) continue;
            ASSERT_TRUE(surfaceFrameNum.count(e & 0x7F)) << k;
            EXPECT_EQ(surfaceFrameNum[e & 0x7F], pp.FrameNumList[k]) << k;
            // Each entry owns two bits, one per field, and a frame reference sets both. Entry 1
            // uses bits 2 and 3, so two references give 0xF.
            EXPECT_EQ((pp.UsedForReferenceFlags >> (2 * k)) & 3, 3u);
            // The surface being written must not be one that the picture reads from.
            EXPECT_NE(e & 0x7F, pic.surface);
        }

        // Slices: entries, start codes and the stream's own bytes.
        Bytes expect;
        // Configuration 2 sends the short slice entries; the other cases send the long ones.
        const size_t count = c.raw == 2 ? pic.shorts.size() : pic.longs.size();
        for (size_t i = 0; i < count; ++i, ++slice) {
            ASSERT_LT(slice, slices.size());
            const TraceBlock& sh = *slices[slice];
            // Taken before the start code is appended, so an entry's location points at its 00 00
            // 01 and its byte count includes those three bytes.
            const uint32_t location = uint32_t(expect.size());
            expect.insert(expect.end(), {0, 0, 1});
            expect.insert(expect.end(), sliceUnits[slice].begin(), sliceUnits[slice].end());
            const uint32_t bytes = uint32_t(sliceUnits[slice].size() + 3);
            if (c.raw == 2) {
                EXPECT_EQ(+pic.shorts[i].BSNALunitDataLocation, location);
                // The last short entry also counts the padding, which is known only after the
                // loop, so it is checked there. Long entries leave the padding out, the last one
                // included.
                if (i + 1 < count) {
                    EXPECT_EQ(+pic.shorts[i].SliceBytesInBuffer, bytes);
                }
                continue;
            }
            const rvcDxvaSliceH264Long& e = pic.longs[i];
            EXPECT_EQ(e.BSNALunitDataLocation, location);
            EXPECT_EQ(e.SliceBytesInBuffer, bytes);
            EXPECT_EQ(e.first_mb_in_slice, sh.Get("first_mb_in_slice"));
            // Reduced to 0 to 4, while the stream may carry the 5 to 9 form.
            EXPECT_EQ(e.slice_type, sh.Get("slice_type") % 5);
            EXPECT_EQ(e.slice_qp_delta, sh.Get("slice_qp_delta"));
            // Here and in the lines below, a field that the slice header leaves out has the
            // inferred value 0. For example, a CAVLC slice has no cabac_init_idc.
            EXPECT_EQ(e.disable_deblocking_filter_idc, sh.Get("disable_deblocking_filter_idc", 0));
            EXPECT_EQ(e.slice_alpha_c0_offset_div2, sh.Get("slice_alpha_c0_offset_div2", 0));
            EXPECT_EQ(e.slice_beta_offset_div2, sh.Get("slice_beta_offset_div2", 0));
            EXPECT_EQ(e.cabac_init_idc, sh.Get("cabac_init_idc", 0));
            EXPECT_EQ(e.luma_log2_weight_denom, sh.Get("luma_log2_weight_denom", 0));
            // CABAC slice data starts on a byte boundary, so the header's end is rounded up: 43
            // becomes 48. CAVLC data follows the header at once. The trace counts from the NAL
            // header byte and the entry from the byte after it, hence the 8 taken off, leaving 40
            // here.
            const int64_t end = cabac ? (sh.end + 7) / 8 * 8 : sh.end;
            EXPECT_EQ(e.BitOffsetToSliceData, end - 8);
            // The indices of Weights are list, reference, colour component, and then 0 for the
            // weight or 1 for the offset.
            if (sh.Get("luma_weight_l0_flag[0]", 0) == 1) {
                ++weighted;
                EXPECT_EQ(e.Weights[0][0][0][0], sh.Get("luma_weight_l0[0]"));
                EXPECT_EQ(e.Weights[0][0][0][1], sh.Get("luma_offset_l0[0]"));
            } else if (sh.Get("slice_type") % 5 == 0) {
                // A P slice without an explicit weight for reference 0 gets the neutral one, 1
                // shifted by the denominator: 32 for a denominator of 5, and 1 for 0.
                EXPECT_EQ(e.Weights[0][0][0][0], 1 << e.luma_log2_weight_denom);
            }
            // Slice 0's list 0 names positions of RefFrameList.
            if (i == 0 && sh.Get("slice_type") % 5 == 0) {
                for (int j = 0; j <= e.num_ref_idx_l0_active_minus1; ++j) {
                    ASSERT_LT(e.RefPicList[0][j].bPicEntry, 16) << j;
                    EXPECT_NE(pp.RefFrameList[e.RefPicList[0][j].bPicEntry].bPicEntry, 0xFF);
                }
                // P slices have no list 1, so its first entry must be marked unused.
                EXPECT_EQ(e.RefPicList[1][0].bPicEntry, 0xFF);
            }
        }
        // Rounds up to the next multiple of 128: 300 bytes become 384 with 84 zeros, and 256 stay
        // 256 with none.
        const size_t padded = (expect.size() + 127) / 128 * 128;
        const size_t zeros = padded - expect.size();
        expect.resize(padded, 0);
        EXPECT_EQ(pic.bitstream, expect);
        if (c.raw == 2) {
            // slice has already moved past the picture's last slice, hence the - 1.
            EXPECT_EQ(+pic.shorts.back().SliceBytesInBuffer, uint32_t(sliceUnits[slice - 1].size() + 3 + zeros));
        }
        // Recorded after the reference checks, so a picture cannot pass as its own reference. A
        // reused surface takes the frame_num of its new picture.
        surfaceFrameNum[pic.surface] = pp.frame_num;
    }
    // No slice of the stream is left over, so none was dropped from the pictures.
    EXPECT_EQ(slice, slices.size());
    // The weight comparison above is conditional, and a stream without explicit weights would pass
    // it untested.
    if (std::string(c.name).find("weightp") != std::string::npos) {
        EXPECT_GT(weighted, 0);
    }
}

// The first two cases use the same encoder options with long and short entries. The CABAC case
// needs the byte alignment of the slice data, and its keyint of 5 puts further IDR pictures into
// the 12 frames, so the reference list also has to empty in mid-stream.
INSTANTIATE_TEST_SUITE_P(
    X264, DxvaStreams,
    ::testing::Values(StreamCase{"cavlc_slices_long", {"--no-cabac", "--slices", "3", "--ref", "3", "--weightp", "0"}, 1},
                      StreamCase{"cavlc_slices_short", {"--no-cabac", "--slices", "3", "--ref", "3", "--weightp", "0"}, 2},
                      StreamCase{"cabac_long", {"--ref", "4", "--keyint", "5", "--weightp", "1"}, 1},
                      StreamCase{"cavlc_weightp_long", {"--no-cabac", "--ref", "2", "--weightp", "1"}, 1}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

// Where the bitstream buffer inserts 0x03 into a slice's bytes.
TEST(DxvaBuilder, EscapePositionsRows) {
    // A position is the index, in the unescaped unit, of the byte after which 03 goes. For 65 00
    // 00 00 7F position 2 gives 65 00 00 03 00 7F. After an insertion the count of zeros starts
    // again, so the run of five zeros in 65 00 00 00 00 00 80 is escaped at 2 and 4.
    struct Row {
        const char* what;
        Bytes unit;
        std::vector<int32_t> positions;
    };
    const Row rows[] = {
        {"00 00 00 becomes 00 00 03 00", {0x65, 0x00, 0x00, 0x00, 0x7F}, {2}},
        {"00 00 01 .. 03 each escaped", {0x41, 0, 0, 1, 0, 0, 2, 0, 0, 3, 9}, {2, 5, 8}},
        {"00 00 04 needs none", {0x65, 0x00, 0x00, 0x04, 0x11}, {}},
        {"a trailing 00 00 gets none", {0x65, 0x88, 0x00, 0x00}, {}},
        {"a zero run escapes every second pair", {0x65, 0, 0, 0, 0, 0, 0x80}, {2, 4}},
        {"the header byte may start a pair", {0x00, 0x00, 0x02, 0x55}, {1}},
        {"too short to hold a pair", {0x00, 0x00}, {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ns_codec::rvcDxvaEscapePositions(row.unit.data(), int32_t(row.unit.size())), row.positions)
            << row.what;
    // A null pointer gives no positions even with a length that is not zero.
    EXPECT_TRUE(ns_codec::rvcDxvaEscapePositions(nullptr, 5).empty());

    // On bytes rich in zeros: the escaped unit holds no start-code prefix
    // (00 00 00/01/02) and reads back, with every 03 after 00 00 dropped, as
    // the unit itself.
    uint32_t seed = 12345;
    // Units of 3 to 42 bytes from a generator with a fixed seed, so a failure comes back on the
    // next run with the same bytes.
    for (int n = 0; n < 200; ++n) {
        Bytes unit(size_t(3 + n % 40));
        for (uint8_t& b : unit) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t v = seed >> 16;
            // About two bytes in three are zero and the rest lie between 0 and 3, the values that
            // need an escape after two zeros.
            b = v % 3 == 0 ? uint8_t(v >> 8 & 3) : 0;
        }
        const std::vector<int32_t> at = ns_codec::rvcDxvaEscapePositions(unit.data(), int32_t(unit.size()));
        Bytes escaped;
        size_t next = 0;
        for (size_t k = 0; k < unit.size(); ++k) {
            escaped.push_back(unit[k]);
            // Relies on the positions being in ascending order: one that is out of order would
            // block those after it and show up in the checks below.
            if (next < at.size() && size_t(at[next]) == k) {
                escaped.push_back(3);
                ++next;
            }
        }
        // 00 00 03 is left out of the condition, since it is the escape itself.
        for (size_t k = 0; k + 2 < escaped.size(); ++k)
            ASSERT_FALSE(escaped[k] == 0 && escaped[k + 1] == 0 && escaped[k + 2] <= 2) << n << " at " << k;
        Bytes back;
        int zeros = 0;
        for (uint8_t b : escaped) {
            // The count restarts after a dropped 03, so that a 03 belonging to the data survives:
            // 00 00 03 is escaped to 00 00 03 03, where the first 03 goes and the second stays.
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            back.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        ASSERT_EQ(back, unit) << n;
    }
}

// --cqm jvt: the default matrices, written in the order they are coded.
TEST(DxvaBuilder, JvtMatricesInZigZagOrder) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 2, {"--no-cabac", "--cqm", "jvt"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    Rig rig;
    const std::vector<Picture> pictures = rig.Run(stream, 176, 144);
    ASSERT_EQ(pictures.size(), 2u);
    // The H.264 default lists. Of the six 4x4 lists the first three are intra and the last three
    // inter; of the two 8x8 lists 0 is intra and 1 inter.
    const uint8_t intra4[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
    const uint8_t inter4[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
    const uint8_t intra8[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
    const uint8_t inter8[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};
    for (const Picture& p : pictures) {
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(Bytes(p.qmatrix.bScalingLists4x4[i], p.qmatrix.bScalingLists4x4[i] + 16),
                      Bytes(i < 3 ? intra4 : inter4, (i < 3 ? intra4 : inter4) + 16))
                << i;
        EXPECT_EQ(Bytes(p.qmatrix.bScalingLists8x8[0], p.qmatrix.bScalingLists8x8[0] + 64), Bytes(intra8, intra8 + 64));
        EXPECT_EQ(Bytes(p.qmatrix.bScalingLists8x8[1], p.qmatrix.bScalingLists8x8[1] + 64), Bytes(inter8, inter8 + 64));
    }
    // Without matrices every byte is 16.
    const Bytes flat = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 1, {"--no-cabac"}, &err);
    Rig plain;
    const std::vector<Picture> flat_pictures = plain.Run(flat, 176, 144);
    ASSERT_EQ(flat_pictures.size(), 1u);
    // 224 bytes are the whole structure's lists: 6 x 16 for the 4x4 ones and 2 x 64 for the 8x8
    // ones.
    EXPECT_EQ(AsBytes(&flat_pictures[0].qmatrix, 224), Bytes(224, 16));
}

// Eleven slices grow both slice arrays to 11; a later picture of three keeps them.
TEST(DxvaBuilder, SliceArraysGrowAndNeverShrink) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    // 99 macroblocks at nine to a slice make 11 slices, one more than the arrays hold at the
    // start.
    const Bytes many = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 2, {"--no-cabac", "--slice-max-mbs", "9"}, &err);
    const Bytes few = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 2, {"--no-cabac", "--slices", "3"}, &err);
    ASSERT_FALSE(many.empty() || few.empty()) << err;
    Rig rig;
    EXPECT_EQ(rig.codec.sliceCapacity(), 10);
    ASSERT_EQ(rig.Run(many, 176, 144).size(), 2u);
    EXPECT_EQ(rig.codec.sliceCount(), 11);
    // The arrays grow to the number needed and not by a larger step.
    EXPECT_EQ(rig.codec.sliceCapacity(), 11);
    // The same translator is checked and opened again by this second Run, and the capacity has to
    // outlast that too.
    ASSERT_EQ(rig.Run(few, 176, 144).size(), 2u);
    EXPECT_EQ(rig.codec.sliceCount(), 3);
    EXPECT_EQ(rig.codec.sliceCapacity(), 11);
}

// An IDR picture takes surface 0 with an empty reference list; the next
// pictures take the lowest surface their references leave free; slices larger
// than a picture are refused; a device whose every surface is held gives
// 0xfcf7ffce.
TEST(DxvaBuilder, SurfacesAndDecodeOrder) {
    if (!dec_test::ToolsPresent()) VANTOR_SKIP_OR_FAIL() << "x264 or ffmpeg missing";
    std::string err;
    const Bytes stream = dec_test::MakeStream("testsrc2=size=176x144:rate=25", 4, {"--no-cabac", "--ref", "2", "--weightp", "0"}, &err);
    ASSERT_FALSE(stream.empty()) << err;
    Rig rig;
    const std::vector<Picture> pictures = rig.Run(stream, 176, 144);
    ASSERT_EQ(pictures.size(), 4u);
    EXPECT_EQ(pictures[0].surface, 0);
    EXPECT_EQ(pictures[0].params.CurrFieldOrderCnt[0], 0);
    EXPECT_EQ(pictures[1].surface, 1);
    EXPECT_EQ(pictures[1].params.RefFrameList[0].bPicEntry, 0);
    // 3 is one reference frame with both its fields; 0xF below is two of them.
    EXPECT_EQ(pictures[1].params.UsedForReferenceFlags, 3u);
    EXPECT_EQ(pictures[2].surface, 2);
    EXPECT_EQ(pictures[2].params.UsedForReferenceFlags, 0xFu);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pictures[size_t(i)].params.CurrFieldOrderCnt[0], i);
        // The feedback number starts at 0 and goes up by one per submitted picture, so after four
        // pictures the counter stands at 4.
        EXPECT_EQ(pictures[size_t(i)].params.StatusReportFeedbackNumber, uint32_t(i));
    }
    // With --ref 2 the fourth picture's references are on surfaces 1 and 2.
    EXPECT_EQ(pictures[3].surface, 0);
    EXPECT_EQ(rig.codec.decodeCounter(), 4u);

    // A picture whose slices need more bitstream than an NV12 picture of the
    // decoder's size holds is refused.
    Rig tiny;
    std::vector<int32_t> tinyCodes;
    // An NV12 picture of 16x16 takes 16 * 16 * 3 / 2 = 384 bytes, less than the first picture's
    // slices. The refusal comes while the slices are gathered, so Run returns no picture and
    // BeginFrame is not reached.
    EXPECT_TRUE(tiny.Run(stream, 16, 16, &tinyCodes).empty());
    ASSERT_FALSE(tinyCodes.empty());
    EXPECT_EQ(tinyCodes[0], C(0xfd31ff80));
    EXPECT_EQ(tiny.decoder()->beginCalls, 0);

    Rig full;
    // Twenty set bits, one for each surface the Rig made. The first picture then finds no free
    // target, although it needs no references.
    full.codec.ForceUsedSurfaces(0xFFFFF);
    std::vector<int32_t> codes;
    full.Run(stream, 176, 144, &codes);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0], C(0xfcf7ffce));
}

// ---------------------------------------------------------------- device check

TEST(DxvaBuilder, DeviceCheckRows) {
    // Each row changes the default script in one respect and gets a Rig of its own, so the code
    // returned can be tied to the step that was changed. In rows that fail, raw is not looked at.
    struct Row {
        const char* what;
        // A std::function and not a plain function pointer, because one of the rows captures the
        // GUID below.
        std::function<void(ServiceScript&)> change;
        int32_t code;
        gpu::UINT raw;  // the configuration chosen when the check passes
    };
    // A made-up profile, standing for a device that decodes something but not H.264.
    const gpu::GUID other{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const std::vector<Row> rows = {
        {"raw 1 only", [](ServiceScript&) {}, 0, 1},
        {"raw 2 preferred", [](ServiceScript& s) { s.configs = {hw_test::Config(1), hw_test::Config(2)}; }, 0, 2},
        {"encrypted skipped",
         [](ServiceScript& s) { s.configs = {hw_test::Config(2, true), hw_test::Config(1)}; }, 0, 1},
        {"first raw 1 kept",
         [](ServiceScript& s) { s.configs = {hw_test::Config(1), hw_test::Config(3), hw_test::Config(1)}; }, 0, 1},
        {"guids fail", [](ServiceScript& s) { s.failures["GetDecoderDeviceGuids"] = gpu::E_FAIL; }, C(0xff14ffce), 0},
        {"no guids", [](ServiceScript& s) { s.deviceGuids.clear(); }, C(0xff0fffce), 0},
        {"no H.264", [other](ServiceScript& s) { s.deviceGuids = {other}; }, C(0xff03ffce), 0},
        {"targets fail", [](ServiceScript& s) { s.failures["GetDecoderRenderTargets"] = gpu::E_FAIL; }, C(0xfedeffce), 0},
        {"no targets", [](ServiceScript& s) { s.renderTargets.clear(); }, C(0xfed9ffce), 0},
        {"no NV12", [](ServiceScript& s) { s.renderTargets = {gpu::D3DFMT_YUY2}; }, C(0xfecdffce), 0},
        {"configs fail", [](ServiceScript& s) { s.failures["GetDecoderConfigurations"] = gpu::E_FAIL; }, C(0xfea7ffce), 0},
        {"only encrypted", [](ServiceScript& s) { s.configs = {hw_test::Config(1, true)}; }, C(0xfe91ffce), 0},
        {"raw 3 only", [](ServiceScript& s) { s.configs = {hw_test::Config(3)}; }, C(0xfe91ffce), 0},
    };
    for (const Row& row : rows) {
        ServiceScript script;
        row.change(script);
        Rig rig(script);
        // The choice the passing rows pin down: raw 2 wins even when listed after raw 1, encrypted
        // configurations do not count, and raw 3 is not accepted.
        EXPECT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), row.code) << row.what;
        if (row.code == 0) {
            EXPECT_EQ(rig.codec.config().ConfigBitstreamRaw, row.raw) << row.what;
            EXPECT_EQ(rig.codec.GetRenderTargetFormat(), uint32_t(gpu::D3DFMT_NV12)) << row.what;
        }
    }
    {
        // An empty configuration list has its own code.
        ServiceScript script;
        Rig rig(script);
        // Cleared in the service itself, because the Rig was built from a copy of the local
        // script.
        rig.service.script.configs.clear();
        EXPECT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), C(0xfea2ffce));
    }
    Rig rig;
    // An API value the translator does not know has a code of its own, as it does for OpenDecoder
    // below.
    EXPECT_EQ(rig.codec.CheckSupport(0x30), C(0xff33ffff));
    // Decoder creation: the size and the chosen configuration reach the device.
    ASSERT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
    EXPECT_EQ(rig.codec.OpenDecoder(ns_codec::kHwApiDxva2, 640, 368), 0);
    EXPECT_EQ(rig.service.decoderDesc.SampleWidth, 640u);
    EXPECT_EQ(rig.service.decoderDesc.SampleHeight, 368u);
    EXPECT_EQ(rig.service.decoderConfig.ConfigBitstreamRaw, 1u);
    EXPECT_EQ(rig.codec.OpenDecoder(7, 640, 368), C(0xff91ffff));
    ServiceScript failing;
    failing.failures["CreateVideoDecoder"] = gpu::E_OUTOFMEMORY;
    Rig broken(failing);
    ASSERT_EQ(broken.codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
    // The device check passes here and the fault appears only when the decoder is created. The
    // device's own error is kept beside the result code.
    EXPECT_EQ(broken.codec.OpenDecoder(ns_codec::kHwApiDxva2, 640, 368), C(0xff75ffce));
    EXPECT_EQ(broken.codec.lastDeviceError(), gpu::E_OUTOFMEMORY);
}

// ---------------------------------------------------------------- submission

TEST(DxvaBuilder, BeginFrameRetriesPendingFourTimes) {
    // The script's count is how many BeginFrame calls answer pending. With 0 there is one call and
    // no wait, with 4 the fifth call succeeds after 40 ms, and with 5 the fifth call is still
    // pending and the translator gives up after the same 40 ms.
    for (int pending : {0, 4, 5}) {
        ServiceScript script;
        script.decoder.pendingBegins = pending;
        Rig rig(script);
        ASSERT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
        ASSERT_EQ(rig.codec.OpenDecoder(ns_codec::kHwApiDxva2, 176, 144), 0);
        // Nothing has been decoded, so this sends a picture without slices. It is enough to drive
        // the submission's calls.
        const int32_t r = rig.codec.SubmitPicture();
        EXPECT_EQ(rig.decoder()->beginCalls, std::min(pending + 1, 5)) << pending;
        // 10 ms are waited between attempts and not after the last, so the total stops at 40.
        EXPECT_EQ(Rig::slept, 10 * std::min(pending, 4)) << pending;
        if (pending < 5) {
            EXPECT_EQ(r, 0) << pending;
            EXPECT_EQ(rig.codec.submitFailures, 0);
        } else {
            EXPECT_EQ(r, C(0xfaaeffce));
            EXPECT_EQ(rig.codec.lastDeviceError(), gpu::E_PENDING);
            EXPECT_EQ(rig.decoder()->endCalls, 0);  // never begun
        }
    }
}

TEST(DxvaBuilder, SubmissionFailureRows) {
    struct Row {
        // The fake's key for the call that fails; a number after the colon is the buffer type.
        // Releasing has a code for each type, while both GetBuffer rows share one.
        const char* call;
        int32_t code;
        // A frame that was begun is ended even when a later step fails, hence 1, and 0 when
        // BeginFrame itself failed. A failing EndFrame is called once more in the clean-up, which
        // makes 2. The status query follows a successful EndFrame, so no second call is made.
        int32_t endCalls;  // EndFrame calls made
    };
    const Row rows[] = {
        {"BeginFrame", C(0xfaaeffce), 0},        {"GetBuffer:0", C(0xfb1cffef), 1},
        {"GetBuffer:6", C(0xfb1cffef), 1},       {"ReleaseBuffer:0", C(0xfaa1ffce), 1},
        {"ReleaseBuffer:4", C(0xfa92ffce), 1},   {"ReleaseBuffer:6", C(0xfa86ffce), 1},
        {"ReleaseBuffer:5", C(0xfa70ffce), 1},   {"Execute", C(0xfa6bffce), 1},
        {"EndFrame", C(0xfa69ffce), 2},          {"Status", C(0xfa54ffce), 1},
    };
    for (const Row& row : rows) {
        ServiceScript script;
        // The same error is put into each row, so lastDeviceError shows that the device's own
        // value came through.
        script.decoder.failures[row.call] = gpu::hr(0x887A0005);
        Rig rig(script);
        ASSERT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
        ASSERT_EQ(rig.codec.OpenDecoder(ns_codec::kHwApiDxva2, 176, 144), 0);
        EXPECT_EQ(rig.codec.SubmitPicture(), row.code) << row.call;
        EXPECT_EQ(rig.codec.lastDeviceError(), gpu::hr(0x887A0005)) << row.call;
        EXPECT_EQ(rig.decoder()->endCalls, row.endCalls) << row.call;
        EXPECT_EQ(rig.codec.submitFailures, 1) << row.call;
        // One failure is tolerated.
        EXPECT_EQ(rig.codec.usable, 1) << row.call;
    }
    // A buffer smaller than its data is released and refused.
    ServiceScript small;
    // Limits the picture parameter buffer, type 0. The frame has already begun by then, so it
    // still has to be ended.
    small.decoder.bufferSizes[0] = 1000;
    Rig rig(small);
    ASSERT_EQ(rig.codec.CheckSupport(ns_codec::kHwApiDxva2), 0);
    ASSERT_EQ(rig.codec.OpenDecoder(ns_codec::kHwApiDxva2, 176, 144), 0);
    EXPECT_EQ(rig.codec.SubmitPicture(), C(0xfb17ffed));
    EXPECT_EQ(rig.decoder()->endCalls, 1);
    // The second failure, however far from the first, makes the translator unusable.
    rig.service.script.decoder.bufferSizes.clear();
    // Two successes in between do not clear the failure count. The script is edited in the running
    // service, and the decoder already open follows the change.
    EXPECT_EQ(rig.codec.SubmitPicture(), 0);
    EXPECT_EQ(rig.codec.SubmitPicture(), 0);
    EXPECT_EQ(rig.codec.usable, 1);
    rig.service.script.decoder.failures["Execute"] = gpu::E_FAIL;
    EXPECT_EQ(rig.codec.SubmitPicture(), C(0xfa6bffce));
    EXPECT_EQ(rig.codec.submitFailures, 2);
    EXPECT_EQ(rig.codec.usable, 0);
}

}  // namespace
