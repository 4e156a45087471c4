// libFuzzer target for CABAC slice data: well-formed parameter sets and a
// well-formed slice header (I, or P after a good IDR; any cabac_init_idc
// 0..3; any slice QP, also out of range), then the input's bytes as the
// slice data, cut anywhere; then a good IDR picture. The slice may fail,
// but only with a result: no read past its NAL unit (every unit is an
// exact-size heap copy under AddressSanitizer), and the IDR after it must
// decode (else the target traps). Built and run by scripts/fuzz; not part of
// ctest. With slice input the core learns that the faulty picture is over
// only from the IDR's slice, which then fails in its place: there a second
// IDR must decode.
//
// Input: flags (bit 0 P slice, bits 1-2 cabac_init_idc, bit 3 four
// threads, bit 4 slice input, bit 5 two references), slice QP, width and
// height in macroblocks, then the slice data.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/annexb_units.h"
#include "codec/avc/decoder/decoder_core.h"
#include "tests/codec/decoder/cabac_craft_support.h"

namespace {

// Decodes one access unit; whether it succeeded and gave a picture.
bool Decode(ns_avc::rvcIDecoderCore* core, const std::vector<std::vector<uint8_t>>& au) {
    ns_avc::rvcCNalDescSet set(au);
    ns_util::rvcVppPicDesc frame;
    const ns_util::rvcResult r = core->Decode(set.descs(), set.count(), &frame);
    if (ns_util::rvcFailed(r) || !frame.plane[0]) return false;
    volatile uint8_t sink = frame.plane[0][0];
    sink = frame.plane[2][(frame.height / 2 - 1) * frame.stride[2] + frame.width / 2 - 1];
    (void)sink;
    core->ReleasePicture();
    return true;
}

std::vector<uint8_t> GoodIdr(int w, int h, int idrPicId) {
    std::vector<dec_test::CabacCraftMb> mbs(static_cast<size_t>(w * h));
    for (size_t i = 0; i < mbs.size(); ++i) {
        mbs[i].pcm = i % 3 == 1;
        mbs[i].qpDelta = static_cast<int32_t>(i % 5) - 2;
        for (size_t k = 0; k < mbs[i].samples.size(); ++k) mbs[i].samples[k] = static_cast<uint8_t>(k * 7 + i);
    }
    return dec_test::CabacCraftIntraPicture(w, h, 30, idrPicId, mbs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t flags = data[0];
    const int w = 1 + data[2] % 8, h = 1 + data[3] % 6;
    dec_test::CabacCraftSlice slice;
    slice.idr = !(flags & 1);
    slice.cabacInitIdc = (flags >> 1) & 3;
    slice.sliceQp = data[1] % 56;
    slice.idrPicId = 1;
    slice.refCount = (flags & 0x20) ? 2 : 1;

    std::unique_ptr<ns_avc::rvcIDecoderCore> core(ns_avc::rvcCreateDecoderCore(0, 0));
    if (!core) return 0;
    ns_avc::rvcDecoderCoreSettings settings;
    settings.threadRequest = (flags & 8) ? 4 : 1;
    settings.sliceInput = (flags >> 4) & 1;
    core->SetOutputInfo(&settings);

    std::vector<uint8_t> stream = dec_test::CabacCraftParameterSets(w, h, false);
    if (!slice.idr) {
        const std::vector<uint8_t> first = GoodIdr(w, h, 0);
        stream.insert(stream.end(), first.begin(), first.end());
    }
    const std::vector<uint8_t> faulty = dec_test::CabacCraftRawSlice(w, h, slice, data + 4, size - 4);
    const std::vector<uint8_t> next = GoodIdr(w, h, 2), again = GoodIdr(w, h, 3);
    if (faulty.empty() || next.empty() || again.empty()) return 0;
    stream.insert(stream.end(), faulty.begin(), faulty.end());
    stream.insert(stream.end(), next.begin(), next.end());
    stream.insert(stream.end(), again.begin(), again.end());

    auto aus = ns_avc::rvcGroupAccessUnits(ns_avc::rvcSplitAnnexB(stream.data(), stream.size()));
    for (size_t i = 0; i < aus.size(); ++i) {
        const bool ok = Decode(core.get(), aus[i]);
        // The last two access units are good IDR pictures: the first of them
        // decodes whatever came before (but for slice input), the second always.
        const bool mustDecode = i + 1 == aus.size() || (i + 2 == aus.size() && !settings.sliceInput);
        if (mustDecode && !ok) __builtin_trap();
    }
    return 0;
}
