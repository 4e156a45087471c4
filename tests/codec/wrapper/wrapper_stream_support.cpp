/*
 * Cuts H.264 byte streams into NAL units and access units, joins them again, and runs them through
 * the decoder interface to collect what comes out. In a full run the stream is cut and grouped,
 * each unit is passed to DecodeEx in the form the chosen Shape asks for, and each returned picture
 * is hashed and then released. Picture memory comes from a reference-counted provider guarded by
 * one lock, which must outlive the decoder using it. Separately, ffmpeg can decode the same stream
 * to give reference digests.
 */
#include "tests/codec/wrapper/wrapper_stream_support.h"

#include "codec/avc/sideinfo/side_info.h"
#include "codec/util/aligned_memory.h"
#include "tests/codec/decoder/decoder_stream_support.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"
#include "tests/support/framemd5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace wrap_test {

// Returns the NAL units without start codes and with their escape bytes still in place; bytes
// ahead of the first start code are skipped. For 00 00 00 01 67 AA 00 00 00 01 68 the first code
// is found at offset 1 and the next at 7; the zero at 6 is trimmed, which leaves 67 AA and 68.
std::vector<Nal> CutNals(const std::vector<uint8_t>& s) {
    std::vector<Nal> out;
    size_t i = 0;
    const size_t n = s.size();
    auto start_code_at = [&](size_t k) { return k + 2 < n && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    while (i < n && !start_code_at(i)) ++i;
    while (i < n) {
        i += 3;
        size_t j = i;
        while (j < n && !start_code_at(j)) ++j;
        // An H.264 NAL unit never ends in a zero byte, so the trimming cannot eat into its
        // payload.
        size_t end = j;
        while (end > i && s[end - 1] == 0) --end;  // a 4-byte start code's zero, trailing zeros
        // Two start codes in a row give nothing to store. Dropping the empty unit lets GroupUnits
        // read nal[0] without a check.
        if (end > i) out.emplace_back(s.begin() + long(i), s.begin() + long(end));
        i = j;
    }
    return out;
}

// Once a slice has been seen, a new unit starts at the next non-slice NAL or at a slice that
// begins a new picture. Types 7 8 5 1 1, with each slice starting at macroblock 0, become {7 8 5}
// {1} {1}; further slices of the same picture stay in its unit.
std::vector<std::vector<Nal>> GroupUnits(const std::vector<Nal>& nals) {
    std::vector<std::vector<Nal>> units;
    bool after_slice = false;
    for (const Nal& nal : nals) {
        const int type = nal[0] & 31;
        const bool slice = type == 1 || type == 5;
        // The slice header opens with first_mb_in_slice in Exp-Golomb code, where a single 1 bit
        // means 0, so the top bit of the byte after the NAL header is enough.
        const bool first_mb_zero = slice && nal.size() > 1 && (nal[1] & 0x80) != 0;
        if (units.empty() || (after_slice && (!slice || first_mb_zero))) units.emplace_back();
        units.back().push_back(nal);
        after_slice = slice;
    }
    return units;
}

// Failures are recorded with EXPECT and an empty NAL is returned, because gtest's fatal assertions
// cannot be used in a function that returns a value.
Nal RoiMaskSei(const int32_t (&area)[4], uint8_t kind) {
    std::unique_ptr<ns_base::rvcCPacketUnitExtWriter> writer(
        ns_base::rvcCPacketUnitExtWriter::Create(nullptr, nullptr, nullptr));
    EXPECT_NE(writer, nullptr);
    if (!writer) return {};
    ns_base::rvcRoiMaskInfo mask;  // grid -1 x -1: no mask data
    for (int i = 0; i < 4; ++i) mask.maskArea[i] = area[i];
    mask.maskKind = kind;
    // The writer gets only the address, so mask has to stay in place until InsertSideInfoNal has
    // run.
    writer->roi->maskInfo = &mask;
    std::vector<uint8_t> buffer(512, 0);
    int32_t length = 0;
    EXPECT_EQ(writer->InsertSideInfoNal(2, buffer.data(), &length, int32_t(buffer.size())), 0);
    EXPECT_GT(length, 4);
    if (length <= 4) return {};
    return Nal(buffer.begin() + 4, buffer.begin() + length);  // behind its 4-byte start code
}

// Undoes CutNals for one unit. The first NAL gets a 4-byte start code unless short_codes is set,
// and later ones get 3 bytes: {67} {68} becomes 00 00 00 01 67 00 00 01 68. trailing_zeros must
// not be negative, since it is converted to size_t.
std::vector<uint8_t> Join(const std::vector<Nal>& unit, bool short_codes, int trailing_zeros) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < unit.size(); ++i) {
        if (i == 0 && !short_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit[i].begin(), unit[i].end());
    }
    out.insert(out.end(), size_t(trailing_zeros), 0);
    return out;
}

// Frees whatever is still held, whatever its count, so no decoder may use these buffers
// afterwards.
HeapBuffers::~HeapBuffers() {
    for (auto& [p, n] : refs_) ns_util::rvcAlignedFree(p);
}

ns_util::rvcResult HeapBuffers::Alloc(void** pointer, int32_t* external, int32_t size, int32_t) {
    void* p = ns_util::rvcAlignedMalloc(size_t(size), 0);
    if (!p) return -16;
    std::lock_guard<std::mutex> hold(lock_);
    // The caller starts with one reference. The map is keyed by this exact address, so AddRef and
    // Release refuse a pointer into the middle of a buffer with -64.
    refs_[p] = 1;
    *pointer = p;
    if (external) *external = 0;
    return 0;
}

ns_util::rvcResult HeapBuffers::AddRef(void* pointer) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = refs_.find(pointer);
    if (it == refs_.end()) return -64;
    ++it->second;
    return 0;
}

ns_util::rvcResult HeapBuffers::Release(void* pointer) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = refs_.find(pointer);
    if (it == refs_.end()) return -64;
    if (--it->second == 0) {
        // The entry is erased under the same lock hold as the free. Another thread's Alloc may be
        // given this address at once, but it cannot record it until the old entry is gone.
        ns_util::rvcAlignedFree(pointer);
        refs_.erase(it);
    }
    return 0;
}

int32_t HeapBuffers::live() const {
    std::lock_guard<std::mutex> hold(lock_);
    // Counts buffers, not references: one buffer held three times counts as 1.
    return int32_t(refs_.size());
}

int32_t TextSink::OnEvent(int32_t type, void* data) {
    // The type is checked before the cast because data is read as a text event only for that type;
    // other events are accepted and ignored.
    if (type == ns_util::rvcEventTypeText && data)
        lines.emplace_back(static_cast<const ns_util::rvcVppEventText*>(data)->text);
    return 0;
}

std::vector<std::string> FfmpegFrameMd5As(const std::vector<uint8_t>& stream, const std::string& pix_fmt,
                                          std::string* err) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in.264", out = dir.path() + "/out.md5";
    test_support::write_file(in, stream);
    test_support::run_options quiet;
    quiet.capture_err = true;
    // With passthrough ffmpeg neither repeats nor drops frames to hold a rate, so the digests line
    // up with the decoded pictures. err is written only when ffmpeg exits with a non-zero status.
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                                             "1", "-i", in, "-fps_mode", "passthrough", "-f", "framemd5", "-pix_fmt",
                                             pix_fmt, out},
                                            quiet);
    if (r.status != 0) {
        *err = "ffmpeg framemd5: " + r.err;
        return {};
    }
    const auto bytes = test_support::read_file(out);
    return test_support::framemd5_digests(std::string(bytes.begin(), bytes.end()));
}

std::unique_ptr<ns_util::rvcIDecoder> OpenDecoder(int32_t profile, ns_util::rvcIBufferCallBack* buffers,
                                                  int32_t work_mode, ns_util::rvcIEventCallBack* events) {
    ns_util::rvcIDecoder* raw = nullptr;
    const ns_util::rvcResult created = ns_util::rvcCreateDecoderInterface(&raw, profile);
    if (created != 0) {
        ADD_FAILURE() << "rvcCreateDecoderInterface(profile " << profile << "): " << created;
        return nullptr;
    }
    // Ownership is taken before Init, so a failed Init still destroys the decoder on the way out.
    std::unique_ptr<ns_util::rvcIDecoder> decoder(raw);
    ns_util::rvcDecoderInitParam init;
    init.buffer_callback = buffers;
    init.event_callback = events;
    const ns_util::rvcResult initialised = decoder->Init(&init, work_mode, nullptr);
    if (initialised != 0) {
        ADD_FAILURE() << "Init(work mode " << work_mode << "): " << initialised;
        return nullptr;
    }
    return decoder;
}

ns_util::rvcResult DecodeBytes(ns_util::rvcIDecoder* decoder, const std::vector<uint8_t>& bytes,
                               ns_util::rvcVppPicDesc* out) {
    ns_util::rvcAccessUnit unit{};
    // Kind 0 goes with the single contiguous buffer, start codes included; RunWrapper uses kind 2
    // for a list of separate NALs.
    unit.kind = 0;
    unit.single.data = bytes.data();
    unit.single.length = uint32_t(bytes.size());
    unit.single.length2 = uint32_t(bytes.size());
    ns_util::rvcDecodeInput input;
    input.au = &unit;
    return decoder->DecodeEx(&input, out);
}

// codes gets one entry per DecodeEx call, md5 and sides one per picture. With one_nal a unit of
// four NALs adds four codes, however few pictures it yields. If the decoder cannot be opened or
// configured, the run comes back empty.
WrapperRun RunWrapper(const std::vector<uint8_t>& stream, Shape shape, int32_t profile, int32_t work_mode) {
    WrapperRun run;
    // Declared before the decoder so that it is destroyed after it, on the early returns as well.
    HeapBuffers buffers;
    std::unique_ptr<ns_util::rvcIDecoder> decoder = OpenDecoder(profile, &buffers, work_mode);
    if (!decoder) return run;
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = ns_util::CONNECT_POINT_TO_DEVICE;
    settings.postproc_level = profile == 0 ? 2 : 0;
    settings.decode_input_mode = shape == Shape::one_nal ? 1 : 0;
    if (decoder->SetParam(7, &settings) != 0) return run;

    const auto units = GroupUnits(CutNals(stream));
    auto collect = [&](ns_util::rvcResult r, ns_util::rvcVppPicDesc& out, ns_util::rvcDecodedSideInfo& side) {
        run.codes.push_back(r);
        if (r == 0 && out.plane[0] != nullptr) {
            // The digest is taken first, because the release may free the picture's memory.
            run.md5.push_back(dec_test::PictureMd5(out));
            run.sides.push_back(side);
            buffers.Release(out.plane[0]);
        }
    };
    for (const auto& unit : units) {
        ns_util::rvcDecodedSideInfo side;
        ns_util::rvcVppPicDesc out;
        // Resets the descriptor before each call. Otherwise a call that returns no picture could
        // leave the previous plane[0] in place, and collect would hash and release it a second
        // time.
        auto fresh = [&] {
            out = ns_util::rvcVppPicDesc{};
            out.format = ns_util::VIDEOFMT_I420;
            out.ext = &side;
            out.extSize = sizeof(side);
        };
        if (shape == Shape::nal_array || shape == Shape::one_nal) {
            std::vector<ns_util::rvcNalEntry> entries(unit.size());
            for (size_t i = 0; i < unit.size(); ++i) {
                entries[i].data = unit[i].data();
                entries[i].length = entries[i].length2 = uint32_t(unit[i].size());
            }
            ns_util::rvcAccessUnit desc{};
            desc.kind = 2;
            ns_util::rvcDecodeInput input;
            // input keeps pointing at desc, so changing desc.list below is enough to hand over the
            // next NAL.
            input.au = &desc;
            if (shape == Shape::nal_array) {
                desc.list.entries = entries.data();
                desc.list.count = desc.list.count2 = uint32_t(entries.size());
                fresh();
                collect(decoder->DecodeEx(&input, &out), out, side);
            } else {
                for (auto& e : entries) {
                    desc.list.entries = &e;
                    desc.list.count = desc.list.count2 = 1;
                    fresh();
                    collect(decoder->DecodeEx(&input, &out), out, side);
                }
            }
        } else {
            const auto bytes = Join(unit, shape == Shape::annexb3, shape == Shape::annexb_zeros ? 5 : 0);
            fresh();
            collect(DecodeBytes(decoder.get(), bytes, &out), out, side);
        }
    }
    decoder.reset();
    return run;
}

}  // namespace wrap_test
