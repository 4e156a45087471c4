// The direct-bitstream path: x264 access units handed in through Control
// 0x70000010 (one buffer with 3- or 4-byte start codes, or a NAL table with
// and without start codes; SEI, delimiters and several PPS) come out with
// the slices byte-identical, one PPS, 4-byte start codes, and ffmpeg decodes
// them to the original's framemd5.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/enc_wrapper/enc_repack.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "tests/support/child_process.h"

namespace {

using Nal = std::vector<uint8_t>;

std::vector<Nal> Cut(const std::vector<uint8_t>& s) {
    std::vector<Nal> out;
    size_t i = 0, start = std::string::npos;
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && s[end - 1] == 0) --end;
                out.emplace_back(s.begin() + long(start), s.begin() + long(end));
            }
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) out.emplace_back(s.begin() + long(start), s.end());
    return out;
}

// Access units: each begins at an access-unit delimiter.
std::vector<std::vector<Nal>> Units(const std::vector<Nal>& nals) {
    std::vector<std::vector<Nal>> out;
    for (const Nal& n : nals) {
        if ((n[0] & 0x1F) == 9 || out.empty()) out.emplace_back();
        out.back().push_back(n);
    }
    return out;
}

std::vector<uint8_t> X264Stream(int w, int h, int frames, const std::string& extra = "") {
    char tmpl[] = "/tmp/enc_direct_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string out = dir + "/x.264";
    test_support::run_options quiet;
    quiet.capture_err = true;
    test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast",
                               "-x264-params", "aud=1:keyint=4:min-keyint=4:scenecut=0" + extra, "-f", "h264", out},
                              quiet);
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    test_support::run_program({"rm", "-rf", dir});
    return bytes;
}

enum class Shape { buffer_mixed, buffer_short, table_with_codes, table_bare };

TEST(EncoderDirectBitstream, X264UnitsRepackedKeepSlicesAndPictures) {
    const int w = 176, h = 144, frames = 9;
    const std::vector<uint8_t> original = X264Stream(w, h, frames);
    ASSERT_FALSE(original.empty());
    const std::vector<std::string> original_md5 = enc_front_test::FrameMd5OfStream(original);
    ASSERT_EQ(original_md5.size(), size_t(frames));
    const auto units = Units(Cut(original));
    ASSERT_EQ(units.size(), size_t(frames));
    // A PPS with id 1 (CAVLC, like the stream's) the slices never use goes in front of the real one.
    const Nal unused_pps = {0x68, 0x53, 0x8F, 0x20};
    for (Shape shape : {Shape::buffer_mixed, Shape::buffer_short, Shape::table_with_codes, Shape::table_bare}) {
        ns_codec::rvcCEncoderWrapper enc(0);
        ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        s.get().connect_mode = 0x0302;  // point to point, link variant 3
        s.layer(0).codec_mode = 3;
        ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
        std::vector<uint8_t> repacked;
        int idrs = 0;
        for (size_t u = 0; u < units.size(); ++u) {
            std::vector<Nal> nals;
            for (const Nal& n : units[u]) {
                if ((n[0] & 0x1F) == 8) nals.push_back(unused_pps);
                nals.push_back(n);
            }
            // The input in its shape.
            std::vector<uint8_t> buffer;
            std::vector<std::vector<uint8_t>> entries;
            for (size_t k = 0; k < nals.size(); ++k) {
                const bool four = shape == Shape::buffer_mixed ? k % 2 == 0 : false;
                std::vector<uint8_t> code = four ? std::vector<uint8_t>{0, 0, 0, 1} : std::vector<uint8_t>{0, 0, 1};
                buffer.insert(buffer.end(), code.begin(), code.end());
                buffer.insert(buffer.end(), nals[k].begin(), nals[k].end());
                std::vector<uint8_t> e;
                if (shape == Shape::table_with_codes) e = k % 2 ? std::vector<uint8_t>{0, 0, 1} : std::vector<uint8_t>{0, 0, 0, 1};
                e.insert(e.end(), nals[k].begin(), nals[k].end());
                entries.push_back(e);
            }
            ns_util::rvcDecodeSideInput side;
            std::vector<ns_util::rvcNalEntry> table(entries.size());
            for (size_t k = 0; k < entries.size(); ++k) {
                table[k].data = entries[k].data();
                table[k].length = table[k].length2 = uint32_t(entries[k].size());
                table[k].side = &side;
            }
            ns_util::rvcAccessUnit unit;
            if (shape == Shape::buffer_mixed || shape == Shape::buffer_short) {
                unit.kind = 0;
                unit.single.data = buffer.data();
                unit.single.length = unit.single.length2 = uint32_t(buffer.size());
                unit.side = &side;
            } else {
                unit.kind = 2;
                unit.list.entries = table.data();
                unit.list.count = unit.list.count2 = uint32_t(table.size());
            }
            const ns_util::rvcAccessUnit* up = &unit;
            struct {
                int32_t slot;
                const ns_util::rvcAccessUnit** unit;
            } arg{0, &up};
            ASSERT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
            ns_util::rvcEncodeOutput out;
            ASSERT_EQ(enc.Encode(nullptr, &out), 0) << u << " shape " << int(shape);
            ASSERT_EQ(out.produced, 1);
            const ns_util::rvcEncAccessUnit& a = out.units[0];
            // Slices byte-identical, one PPS (the one with id 0), no SEI or delimiter, 4-byte codes.
            std::vector<Nal> got;
            for (uint32_t k = 0; k < a.nal_count; ++k) {
                const auto& e = a.nals[k];
                EXPECT_EQ(e.data[-4], 0);
                EXPECT_EQ(e.data[-3], 0);
                EXPECT_EQ(e.data[-2], 0);
                EXPECT_EQ(e.data[-1], 1);
                got.emplace_back(e.data, e.data + e.length);
            }
            std::vector<Nal> expect;
            for (const Nal& n : units[u]) {
                const int t = n[0] & 0x1F;
                if (t != 6 && t != 9) expect.push_back(n);
            }
            EXPECT_EQ(got, expect) << "unit " << u;
            idrs += a.side->idr;
            repacked.insert(repacked.end(), a.data, a.data + a.filled);
        }
        EXPECT_EQ(idrs, 3);
        std::string err;
        enc_front_test::DecodeStrict(repacked, &err);
        EXPECT_TRUE(err.empty()) << err;
        EXPECT_EQ(enc_front_test::FrameMd5OfStream(repacked), original_md5) << int(shape);
    }
}

// A unit as one Annex-B buffer with 4-byte start codes.
std::vector<uint8_t> Joined(const std::vector<Nal>& nals) {
    std::vector<uint8_t> out;
    for (const Nal& n : nals) {
        const uint8_t code[4] = {0, 0, 0, 1};
        out.insert(out.end(), code, code + 4);
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// The parse-only decoder reports, for each unit, which PPS its slices use,
// the picture id (the unit's own number for intra pictures, else that of
// the picture list 0 starts with), the last idr_pic_id and the slice count;
// the session takes all of them from it: the PPS kept, the picture
// information's id and flag, the slice count reported to the configuration,
// and the idr_pic_id of the next IDR it codes itself. trace_headers of the
// input is the oracle.
TEST(EncoderDirectBitstream, TheDecoderReportsWhatTheSessionRepacks) {
    const int w = 176, h = 144, frames = 13;
    // Three slices; IDRs at 0, 4, 8 and 12.
    const std::vector<uint8_t> original = X264Stream(w, h, frames, ":slices=3");
    ASSERT_FALSE(original.empty());
    const std::string trace = enc_front_test::TraceHeaders(original);
    const std::vector<int> idr_ids = enc_front_test::FieldValuesOf(trace, "idr_pic_id");
    ASSERT_EQ(idr_ids.size(), 12u);  // three slices of four IDRs
    const auto units = Units(Cut(original));
    ASSERT_EQ(units.size(), size_t(frames));
    // Two PPS the slices never use (ids 1 and 2) around the real one (id 0) in the IDR units.
    const Nal pps1 = {0x68, 0x53, 0x8F, 0x20};
    const Nal pps2 = {0x68, 0x73, 0x8F, 0x20};
    auto with_extra_pps = [&](const std::vector<Nal>& unit) {
        std::vector<Nal> out;
        for (const Nal& n : unit) {
            if ((n[0] & 0x1F) == 8) out.push_back(pps1);
            out.push_back(n);
            if ((n[0] & 0x1F) == 8) out.push_back(pps2);
        }
        return out;
    };
    auto number_of = [](size_t u) { return uint16_t(100 + 7 * u); };

    // The decoder alone.
    {
        ns_util::rvcIDecoder* raw = nullptr;
        ASSERT_EQ(ns_util::rvcCreateDecoderInterface(&raw, 0), 0);
        std::unique_ptr<ns_util::rvcIDecoder> dec(raw);
        ASSERT_EQ(dec->Init(nullptr, 2, nullptr), 0);
        for (size_t u = 0; u < units.size(); ++u) {
            const std::vector<uint8_t> bytes = Joined(with_extra_pps(units[u]));
            ns_util::rvcDecodeSideInput side;
            const uint16_t number = number_of(u);
            std::memcpy(side.words, &number, 2);
            ns_util::rvcAccessUnit unit;
            unit.kind = 0;
            unit.single = {bytes.data(), uint32_t(bytes.size()), uint32_t(bytes.size())};
            unit.side = &side;
            ns_util::rvcDecodeInput in;
            in.au = &unit;
            ns_util::rvcVppPicDesc picture;
            picture.format = ns_util::VIDEOFMT_I420;
            ASSERT_EQ(dec->DecodeEx(&in, &picture), 0) << u;
            ns_avc::rvcPictureProps info;
            ASSERT_EQ(dec->Control(ns_avc::decctl::picture_info, &info, nullptr), 0);
            const bool idr = u % 4 == 0;
            EXPECT_EQ(info.pictureKind, idr ? 2 : 0) << u;
            EXPECT_EQ(info.sliceCount, 3u) << u;
            EXPECT_EQ(info.ppsIndex, 1u) << u;  // ids seen since the SPS: 1, 0, 2
            EXPECT_EQ(int(info.idrPicId), idr_ids[3 * (u / 4)]) << u;
            EXPECT_EQ(uint16_t(info.pictureId), idr ? number : number_of(u - 1)) << u;
            ASSERT_NE(info.sps, nullptr);
            EXPECT_EQ(info.sps->WidthInMbs(), w / 16);
            EXPECT_EQ(info.gapsAllowed, 0u);
        }
    }

    // The session: every unit (the last an IDR), then a picture coded in software.
    ns_codec::rvcCEncoderWrapper enc(0);
    ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, w, h);
    s.get().connect_mode = 0x0302;
    s.layer(0).codec_mode = 3;
    ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
    std::vector<uint8_t> repacked;
    for (size_t u = 0; u < units.size(); ++u) {
        const std::vector<Nal> nals = with_extra_pps(units[u]);
        // As a NAL table this time.
        ns_util::rvcDecodeSideInput side;
        std::vector<ns_util::rvcNalEntry> table(nals.size());
        for (size_t k = 0; k < nals.size(); ++k) {
            table[k].data = nals[k].data();
            table[k].length = table[k].length2 = uint32_t(nals[k].size());
            table[k].side = &side;
        }
        ns_util::rvcAccessUnit unit;
        unit.kind = 2;
        unit.list.entries = table.data();
        unit.list.count = unit.list.count2 = uint32_t(table.size());
        const ns_util::rvcAccessUnit* up = &unit;
        struct {
            int32_t slot;
            const ns_util::rvcAccessUnit** unit;
        } arg{0, &up};
        ASSERT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(enc.Encode(nullptr, &out), 0) << u;
        ASSERT_EQ(out.produced, 1);
        const ns_util::rvcEncAccessUnit& a = out.units[0];
        // The real PPS alone, the slices as they were.
        std::vector<Nal> got, want;
        for (uint32_t k = 0; k < a.nal_count; ++k) got.emplace_back(a.nals[k].data, a.nals[k].data + a.nals[k].length);
        for (const Nal& n : units[u])
            if ((n[0] & 0x1F) != 9 && (n[0] & 0x1F) != 6) want.push_back(n);
        EXPECT_EQ(got, want) << u;
        // The picture's number is the encoder's own counter; intra pictures name themselves,
        // the others the picture before them.
        const bool idr = u % 4 == 0;
        EXPECT_EQ(a.side->idr, idr ? 1 : 0) << u;
        EXPECT_EQ(a.side->picture_id, idr ? a.side->picture_number : uint16_t(a.side->picture_number - 1)) << u;
        int32_t reported = 0;
        ASSERT_EQ(enc.Control(ns_codec::ectl::layer_value, &reported, nullptr), 0);
        EXPECT_EQ(reported, 3) << u;  // the slice count
        repacked.insert(repacked.end(), a.data, a.data + a.filled);
    }
    std::string err;
    enc_front_test::DecodeStrict(repacked, &err);
    EXPECT_TRUE(err.empty()) << err;
    // The last unit was an IDR: the next IDR, coded in software, follows its idr_pic_id.
    std::vector<uint8_t> frame(size_t(w * h * 3 / 2), 80);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    ns_util::rvcEncodeOutput out;
    ASSERT_EQ(enc.Encode(&in.desc, &out), 0);
    ASSERT_EQ(out.produced, 1);
    ASSERT_EQ(out.units[0].side->idr, 1);
    const std::vector<uint8_t> own(out.units[0].data, out.units[0].data + out.units[0].filled);
    const std::vector<int> own_ids = enc_front_test::FieldValuesOf(enc_front_test::TraceHeaders(own), "idr_pic_id");
    ASSERT_FALSE(own_ids.empty());
    EXPECT_EQ(own_ids[0], std::max(2, idr_ids.back() + 1));
}

TEST(EncoderDirectBitstream, BadUnitsAreRefusedAndTheEncoderStaysUsable) {
    ns_codec::rvcCEncoderWrapper enc(0);
    ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
    ns_codec::rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    s.get().connect_mode = 0x0302;
    s.layer(0).codec_mode = 3;
    ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
    uint8_t two[2] = {0, 0};
    ns_util::rvcNalEntry zero_entry;
    zero_entry.data = two;
    zero_entry.length = 0;
    struct Case {
        const char* what;
        ns_util::rvcAccessUnit unit;
    };
    std::vector<Case> cases(3);
    cases[0].what = "empty buffer";
    cases[0].unit.kind = 0;
    cases[0].unit.single = {two, 0, 0};
    cases[1].what = "zero-length entry";
    cases[1].unit.kind = 2;
    cases[1].unit.list = {&zero_entry, 1, 1};
    cases[2].what = "no entries";
    cases[2].unit.kind = 2;
    cases[2].unit.list = {&zero_entry, 0, 0};
    for (const Case& c : cases) {
        const ns_util::rvcAccessUnit* up = &c.unit;
        struct {
            int32_t slot;
            const ns_util::rvcAccessUnit** unit;
        } arg{0, &up};
        EXPECT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), -64) << c.what;
        EXPECT_EQ(enc.config()->direct_input(), nullptr) << c.what;
    }
    // A 2-byte buffer passes the checks and yields an empty unit.
    ns_util::rvcAccessUnit tiny;
    tiny.kind = 0;
    tiny.single = {two, 2, 2};
    const ns_util::rvcAccessUnit* up = &tiny;
    struct {
        int32_t slot;
        const ns_util::rvcAccessUnit** unit;
    } arg{0, &up};
    ASSERT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
    ns_util::rvcEncodeOutput out;
    EXPECT_EQ(enc.Encode(nullptr, &out), 0);
    EXPECT_EQ(out.units[0].filled, 0u);
    // The parse-only decoder reads each unit: a PPS it refuses (CABAC in a Baseline stream)
    // fails the picture with nothing written; the same unit without it is re-packed.
    const auto x264 = Units(Cut(X264Stream(64, 64, 1)));
    ASSERT_EQ(x264.size(), 1u);
    for (const bool bad : {true, false}) {
        std::vector<uint8_t> buffer;
        for (const Nal& n : x264[0]) {
            const Nal cabac_pps = {0x68, 0x5E, 0x3C, 0x80};
            const uint8_t code[4] = {0, 0, 0, 1};
            if (bad && (n[0] & 0x1F) == 8) {
                buffer.insert(buffer.end(), code, code + 4);
                buffer.insert(buffer.end(), cabac_pps.begin(), cabac_pps.end());
            }
            buffer.insert(buffer.end(), code, code + 4);
            buffer.insert(buffer.end(), n.begin(), n.end());
        }
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single = {buffer.data(), uint32_t(buffer.size()), uint32_t(buffer.size())};
        const ns_util::rvcAccessUnit* bp = &unit;
        arg.unit = &bp;
        ASSERT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
        ns_util::rvcEncodeOutput o;
        if (bad) {
            EXPECT_NE(enc.Encode(nullptr, &o), 0);
            EXPECT_EQ(o.units[0].filled, 0u);
        } else {
            ASSERT_EQ(enc.Encode(nullptr, &o), 0);
            ASSERT_EQ(o.produced, 1);
            ASSERT_NE(o.units[0].side, nullptr);
            EXPECT_EQ(o.units[0].side->idr, 1);
            EXPECT_EQ(o.units[0].side->intra_kind, 2);
        }
    }
    arg.unit = &up;
    // Without a direct input the layer is coded in software again.
    std::vector<uint8_t> frame(64 * 64 * 3 / 2, 50);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    int32_t fixed = 1;
    ASSERT_EQ(enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
    ASSERT_EQ(enc.Encode(&in.desc, &out), 0);
    ASSERT_EQ(out.produced, 1);
    EXPECT_EQ(out.units[0].side->idr, 1);  // a path change starts with an IDR
}

}  // namespace

namespace {

std::vector<uint8_t> X264WithParams(int w, int h, int frames, const std::string& params) {
    char tmpl[] = "/tmp/enc_sps_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string out = dir + "/x.264";
    test_support::run_options quiet;
    quiet.capture_err = true;
    test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                               "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30",
                               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast",
                               "-x264-params", params, "-f", "h264", out},
                              quiet);
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    test_support::run_program({"rm", "-rf", dir});
    return bytes;
}

// "name = value" of every field trace_headers prints for the stream's SPS units.
std::vector<std::string> SpsFields(const std::string& trace) {
    std::vector<std::string> out;
    bool in_sps = false;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t end = trace.find('\n', pos);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(pos, end - pos);
        pos = end + 1;
        const size_t bracket = line.find("] ");
        if (bracket == std::string::npos) continue;
        const std::string body = line.substr(bracket + 2);
        const size_t eq = body.rfind(" = ");
        if (eq == std::string::npos) {
            in_sps = body.find("Sequence Parameter Set") != std::string::npos;
            continue;
        }
        if (!in_sps) continue;
        // offset, name, bits = value: keep the name and the value.
        char name[128] = {};
        if (std::sscanf(body.c_str(), "%*d %127s", name) != 1) continue;
        out.push_back(std::string(name) + body.substr(eq));
    }
    return out;
}

TEST(EncoderDirectBitstream, RewrittenSequenceHeadersDecodeAlike) {
    struct Row {
        const char* what;
        int w, h;
        const char* params;
    };
    // Baseline with picture order type 2 and cropping; High with 8x8 transforms, CABAC and a
    // range; several reference frames with picture order type 0 and a full-range signal.
    const Row rows[] = {
        {"baseline, cropped", 320, 184, "profile=baseline:keyint=4:bframes=0"},
        {"high, 8x8, cabac", 320, 176, "profile=high:keyint=6:8x8dct=1:ref=3:colorprim=bt709:transfer=bt709"},
        {"main, poc type 0, full range", 176, 144, "profile=main:bframes=0:ref=2:fullrange=on:keyint=5"},
    };
    for (const Row& r : rows) {
        const std::vector<uint8_t> stream = X264WithParams(r.w, r.h, 8, r.params);
        ASSERT_FALSE(stream.empty()) << r.what;
        std::vector<uint8_t> rewritten;
        int sps_count = 0;
        for (const Nal& n : Cut(stream)) {
            Nal unit = n;
            if ((n[0] & 0x1F) == 7) {
                ASSERT_EQ(ns_codec::rvcRewriteSps(n.data(), uint32_t(n.size()), &unit), 0) << r.what;
                ++sps_count;
            }
            const uint8_t code[4] = {0, 0, 0, 1};
            rewritten.insert(rewritten.end(), code, code + 4);
            rewritten.insert(rewritten.end(), unit.begin(), unit.end());
        }
        ASSERT_GE(sps_count, 1) << r.what;
        // ffmpeg reads the same sequence parameters and decodes the same pictures.
        const std::vector<std::string> want = SpsFields(enc_front_test::TraceHeaders(stream));
        ASSERT_FALSE(want.empty()) << r.what;
        EXPECT_EQ(SpsFields(enc_front_test::TraceHeaders(rewritten)), want) << r.what;
        EXPECT_EQ(enc_front_test::FrameMd5OfStream(rewritten), enc_front_test::FrameMd5OfStream(stream)) << r.what;
    }
    // Units the parser cannot read are refused.
    std::vector<uint8_t> out;
    const uint8_t short_sps[2] = {0x67, 0x42};
    EXPECT_NE(ns_codec::rvcRewriteSps(short_sps, 2, &out), 0);
    EXPECT_NE(ns_codec::rvcRewriteSps(short_sps, 1, &out), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace

namespace {

struct LogSink : ns_util::rvcIEventCallBack {
    int32_t OnEvent(int32_t type, void* data) override {
        if (type == ns_util::rvcEventTypeText) lines.push_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        return 0;
    }
    std::vector<std::string> lines;
};

// A front door whose 64x64 layer takes the caller's access units.
struct DirectRig {
    DirectRig() {
        ns_util::rvcEncoderInitParam params;
        params.event_callback = &sink;
        EXPECT_EQ(enc.Init(&params, 1, nullptr), 0);
        enc_front_test::PointToPoint(&settings, 64, 64);
        settings.get().connect_mode = 0x0302;
        settings.layer(0).codec_mode = 3;
        EXPECT_EQ(enc.SetParam(1, &settings.get()), 0);
    }
    ~DirectRig() { enc.Uninit(); }
    ns_util::rvcResult Encode(const ns_util::rvcAccessUnit& unit, ns_util::rvcEncodeOutput* out) {
        const ns_util::rvcAccessUnit* up = &unit;
        struct {
            int32_t slot;
            const ns_util::rvcAccessUnit** unit;
        } arg{0, &up};
        EXPECT_EQ(enc.Control(ns_codec::ectl::direct_input, &arg, nullptr), 0);
        return enc.Encode(nullptr, out);
    }
    LogSink sink;
    ns_codec::rvcCEncoderWrapper enc{0};
    ns_codec::rvcEncSettingsStore settings;
};

// x264's one-picture access unit (4-byte start codes), with a CABAC PPS the
// Baseline stream's parse-only decoder refuses, or with its PPS twice.
std::vector<uint8_t> X264Unit(const std::vector<Nal>& nals, bool refused_pps, bool second_pps) {
    std::vector<uint8_t> buffer;
    const uint8_t code[4] = {0, 0, 0, 1};
    for (const Nal& n : nals) {
        const int type = n[0] & 0x1F;
        if (refused_pps && type == 8) {
            const Nal cabac_pps = {0x68, 0x5E, 0x3C, 0x80};
            buffer.insert(buffer.end(), code, code + 4);
            buffer.insert(buffer.end(), cabac_pps.begin(), cabac_pps.end());
        }
        buffer.insert(buffer.end(), code, code + 4);
        buffer.insert(buffer.end(), n.begin(), n.end());
        if (second_pps && type == 8) {
            buffer.insert(buffer.end(), code, code + 4);
            buffer.insert(buffer.end(), n.begin(), n.end());
        }
    }
    return buffer;
}

int CountType(const ns_util::rvcEncAccessUnit& u, int type) {
    int n = 0;
    for (uint32_t i = 0; i < u.nal_count; ++i) n += (u.nals[i].data[0] & 0x1F) == type ? 1 : 0;
    return n;
}

// A refused unit is logged with its result, the picture type and the layer's
// size while the error log is armed: the second refusal in a row is not,
// and a re-packed IDR arms the log again.
TEST(EncoderDirectBitstream, RefusedUnitsAreLoggedOnceUntilAnIdrRearmsTheLog) {
    const auto x264 = Units(Cut(X264Stream(64, 64, 1)));
    ASSERT_EQ(x264.size(), 1u);
    const std::vector<uint8_t> bad = X264Unit(x264[0], true, false);
    const std::vector<uint8_t> good = X264Unit(x264[0], false, false);
    DirectRig rig;
    struct Step {
        const std::vector<uint8_t>* bytes;
        size_t lines_after;
    };
    // The first picture is a good one: the session then stays (a failed
    // first picture leaves the settings pending, and the next one makes a
    // new session with a fresh log).
    const Step steps[] = {{&good, 0}, {&bad, 1}, {&bad, 1}, {&good, 1}, {&bad, 2}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        const uint32_t n = uint32_t(steps[i].bytes->size());
        unit.single = {steps[i].bytes->data(), n, n};
        ns_util::rvcEncodeOutput out;
        const ns_util::rvcResult r = rig.Encode(unit, &out);
        EXPECT_EQ(r == 0, steps[i].bytes == &good) << i;
        size_t logged = 0;
        for (const std::string& l : rig.sink.lines) {
            if (l.rfind("[DirectBs]=", 0) != 0) continue;
            ++logged;
            // A negative result, a picture type, then the layer's width and height.
            EXPECT_EQ(l.rfind("[DirectBs]=-", 0), 0u) << l;
            EXPECT_EQ(l.substr(l.size() - 6), ",64,64") << l;
        }
        EXPECT_EQ(logged, steps[i].lines_after) << i;
    }
}

// The unit's side block learns the picture number and temporal id 0 (its
// layer byte is the caller's); of two PPS units one stays unless the layer
// keeps them all.
TEST(EncoderDirectBitstream, TheSideBlockAndTheKeptPpsUnits) {
    const auto x264 = Units(Cut(X264Stream(64, 64, 1)));
    ASSERT_EQ(x264.size(), 1u);
    const std::vector<uint8_t> twice = X264Unit(x264[0], false, true);
    struct Row {
        int32_t keep_all;
        int pps_out;
    };
    for (const Row row : {Row{0, 1}, Row{1, 2}}) {
        DirectRig rig;
        ns_util::rvcDecodeSideInput block;
        std::memset(block.words, 0xEE, sizeof block.words);
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single = {twice.data(), uint32_t(twice.size()), uint32_t(twice.size())};
        unit.side = &block;
        ns_util::rvcEncodeOutput out;
        // The first picture sets the layer up; the second is looked at.
        ASSERT_EQ(rig.Encode(unit, &out), 0);
        rig.enc.config()->layer_state(0).keep_all_pps = row.keep_all;
        ASSERT_EQ(rig.Encode(unit, &out), 0);
        ASSERT_EQ(out.produced, 1);
        EXPECT_EQ(CountType(out.units[0], 8), row.pps_out) << row.keep_all;
        EXPECT_EQ(CountType(out.units[0], 5), 1) << row.keep_all;
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.words);
        uint16_t number = 0;
        std::memcpy(&number, bytes, 2);
        EXPECT_EQ(number, out.units[0].side->picture_number);
        EXPECT_EQ(bytes[2], 0xEE);
        EXPECT_EQ(bytes[3], 0);
        EXPECT_EQ(bytes[4], 0xEE);
    }
}

}  // namespace

namespace {

// The idr_pic_id this encoder codes after a caller's IDR unit follows the
// unit's by one and is never 0 or 1: 65534 -> 65535, 0 -> 2, 1 -> 2, 5 -> 6.
// The units come from this encoder itself, its core told the idr_pic_id to
// write. (A unit with idr_pic_id 65535 takes a 33-bit code the parse-only
// decoder's reader does not take, so it is refused before the re-pack.)
TEST(EncoderDirectBitstream, TheNextIdrPicIdFollowsTheUnitsAndIsNeverBelowTwo) {
    struct Row {
        int32_t unit_id;
        int expected;
    };
    const Row rows[] = {{65534, 65535}, {0, 2}, {1, 2}, {5, 6}};
    const int32_t w = 64, h = 64;
    std::vector<uint8_t> frame(size_t(w * h * 3 / 2), 70);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), w, h, ns_util::VIDEOFMT_I420);
    for (const Row& row : rows) {
        // The caller's IDR unit.
        ns_codec::rvcCEncoderWrapper source(0);
        ASSERT_EQ(source.Init(nullptr, 1, nullptr), 0);
        ns_codec::rvcEncSettingsStore s;
        enc_front_test::PointToPoint(&s, w, h);
        ASSERT_EQ(source.SetParam(1, &s.get()), 0);
        int32_t fixed = 1;
        ASSERT_EQ(source.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        ns_util::rvcEncodeOutput out;
        ASSERT_EQ(source.Encode(&in.desc, &out), 0);
        ASSERT_NE(source.session()->core(), nullptr);
        ASSERT_EQ(source.session()->core()->Control(ns_avc::enc_control::kIdrPicId, &row.unit_id, nullptr), 0);
        int32_t request[2] = {0, 0};
        ASSERT_EQ(source.SetParam(4, request), 0);
        ASSERT_EQ(source.Encode(&in.desc, &out), 0);
        ASSERT_EQ(out.produced, 1);
        ASSERT_EQ(out.units[0].side->idr, 1);
        const std::vector<uint8_t> idr_unit(out.units[0].data, out.units[0].data + out.units[0].filled);
        const std::vector<int> unit_ids =
            enc_front_test::FieldValuesOf(enc_front_test::TraceHeaders(idr_unit), "idr_pic_id");
        ASSERT_FALSE(unit_ids.empty());
        ASSERT_EQ(unit_ids[0], row.unit_id);
        source.Uninit();

        // Re-packed by a second encoder, whose next picture is coded in software.
        DirectRig rig;
        ASSERT_EQ(rig.enc.Control(ns_codec::ectl::encoder_switch, &fixed, nullptr), 0);
        ns_util::rvcAccessUnit unit;
        unit.kind = 0;
        unit.single = {idr_unit.data(), uint32_t(idr_unit.size()), uint32_t(idr_unit.size())};
        ASSERT_EQ(rig.Encode(unit, &out), 0) << row.unit_id;
        ASSERT_EQ(out.produced, 1);
        ASSERT_EQ(out.units[0].side->idr, 1);
        ASSERT_EQ(rig.enc.Encode(&in.desc, &out), 0);
        ASSERT_EQ(out.produced, 1);
        ASSERT_EQ(out.units[0].side->idr, 1);  // a path change starts with an IDR
        const std::vector<uint8_t> own(out.units[0].data, out.units[0].data + out.units[0].filled);
        const std::vector<int> own_ids = enc_front_test::FieldValuesOf(enc_front_test::TraceHeaders(own), "idr_pic_id");
        ASSERT_FALSE(own_ids.empty());
        EXPECT_EQ(own_ids[0], row.expected) << row.unit_id;
    }
}

}  // namespace
