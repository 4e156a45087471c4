// libFuzzer target for the decoder's front door: the first byte chooses the
// unit shape (Annex B kind 0 or 1, NAL array, one NAL unit per call), the
// profile (0 or the screen profile 4), a settings record and the work mode
// (bits 4-5: 1 decode as the host does, 2 parse only, 3 transcode on the
// screen profile, with an output size and an output unit asked for after
// every unit); the rest is a byte stream cut into access units at its start
// codes and fed through rvcCreateDecoderInterface and DecodeEx. Built and run
// by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/avc/transcoder/sc_transcoder_core.h"
#include "codec/util/decoder_api.h"

namespace {

class HeapBuffers : public ns_util::rvcIBufferCallBack {
public:
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        *pointer = std::aligned_alloc(32, (size_t(size) + 31) & ~size_t(31));
        *external = 0;
        return *pointer ? 0 : -16;
    }
    ns_util::rvcResult AddRef(void*) override { return 0; }
    ns_util::rvcResult Release(void* pointer) override {
        std::free(pointer);
        return 0;
    }
};

// NAL units of the stream (escaped, without start codes), exact-size copies.
std::vector<std::vector<uint8_t>> Cut(const uint8_t* s, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    auto at = [&](size_t k) { return k + 2 < n && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    while (i < n && !at(i)) ++i;
    while (i < n) {
        i += 3;
        size_t j = i;
        while (j < n && !at(j)) ++j;
        out.emplace_back(s + i, s + j);
        i = j;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const int shape = flags & 3;
    const int32_t modes[4] = {1, 2, 3, 1};
    const int32_t work_mode = modes[(flags >> 4) & 3];
    const int32_t profile = (flags & 4) || work_mode == 3 ? 4 : 0;
    HeapBuffers buffers;
    ns_util::rvcIDecoder* raw = nullptr;
    if (ns_util::rvcCreateDecoderInterface(&raw, profile) != 0) return 0;
    std::unique_ptr<ns_util::rvcIDecoder> decoder(raw);
    ns_util::rvcDecoderInitParam init;
    init.buffer_callback = &buffers;
    if (decoder->Init(&init, work_mode, nullptr) != 0) return 0;
    ns_util::rvcDecodeSettings settings;
    settings.connect_mode = profile == 0 || work_mode == 3 ? 0x300 : 2;
    settings.postproc_level = profile == 0 ? 2 : 0;
    settings.postproc_flag = work_mode == 1 ? (flags >> 3) & 1 : 0;
    settings.decode_input_mode = shape == 3 && work_mode != 3 ? 1 : 0;
    decoder->SetParam(7, &settings);
    if (work_mode == 3) {
        // The transcoder's output: bits 6-7 pick its size (the input centred in it).
        const int32_t sizes[4][2] = {{64, 48}, {96, 64}, {48, 32}, {160, 96}};
        ns_avc::rvcTrcSizeParams size;
        size.width = sizes[flags >> 6][0];
        size.height = sizes[flags >> 6][1];
        decoder->SetParam(11, &size);
    }
    const auto nals = Cut(data + 1, size - 1);
    // Units: a new one after every slice (types 1 and 5).
    std::vector<std::vector<std::vector<uint8_t>>> units(1);
    for (const auto& nal : nals) {
        units.back().push_back(nal);
        if (!nal.empty() && ((nal[0] & 31) == 1 || (nal[0] & 31) == 5)) units.emplace_back();
    }
    for (const auto& unit : units) {
        ns_util::rvcDecodedSideInfo side;
        ns_util::rvcVppPicDesc out;
        auto decode = [&](ns_util::rvcAccessUnit& desc) {
            out = ns_util::rvcVppPicDesc{};
            out.format = ns_util::VIDEOFMT_I420;
            out.ext = &side;
            out.extSize = sizeof(side);
            ns_util::rvcDecodeInput input;
            input.au = &desc;
            if (decoder->DecodeEx(&input, &out) == 0 && out.plane[0]) {
                volatile uint8_t sink = out.plane[0][0];
                sink = out.plane[2][((out.cropHeight + 1) / 2 - 1) * out.stride[2] + (out.cropWidth + 1) / 2 - 1];
                (void)sink;
                buffers.Release(out.plane[0]);
            }
            if (work_mode == 3) {
                ns_avc::rvcTrcOutput result;
                ns_avc::rvcTrcRequest request;
                request.output = &result;
                if (decoder->SetParam(14, &request) == 0 && result.data != nullptr && result.length > 0) {
                    volatile uint8_t last = result.data[result.length - 1];
                    (void)last;
                }
            }
        };
        if (shape <= 1) {
            std::vector<uint8_t> bytes;
            for (const auto& nal : unit) {
                bytes.insert(bytes.end(), {0, 0, 1});
                bytes.insert(bytes.end(), nal.begin(), nal.end());
            }
            std::vector<uint8_t> exact(bytes);
            ns_util::rvcAccessUnit desc{};
            desc.kind = shape;
            desc.single.data = exact.empty() ? nullptr : exact.data();
            desc.single.length = desc.single.length2 = uint32_t(exact.size());
            decode(desc);
        } else {
            std::vector<ns_util::rvcNalEntry> entries(unit.size());
            for (size_t i = 0; i < unit.size(); ++i) {
                entries[i].data = unit[i].empty() ? nullptr : unit[i].data();
                entries[i].length = uint32_t(unit[i].size());
            }
            ns_util::rvcAccessUnit desc{};
            desc.kind = 2;
            if (shape == 2) {
                desc.list.entries = entries.data();
                desc.list.count = desc.list.count2 = uint32_t(entries.size());
                if (!entries.empty()) decode(desc);
            } else {
                for (auto& e : entries) {
                    desc.list.entries = &e;
                    desc.list.count = desc.list.count2 = 1;
                    decode(desc);
                }
            }
        }
    }
    return 0;
}
