// libFuzzer target for the NAL header, SPS, PPS and slice-header parsers over
// a sequence of NAL units (Annex-B start codes, emulation prevention removed).
// Each unit is parsed from an exact-size heap copy, so any read past its end
// is a sanitizer report. Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "codec/base/sps.h"

namespace {

using namespace ns_avc;

std::vector<std::vector<uint8_t>> Split(const uint8_t* s, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> cur;
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = s[i];
        if (zeros >= 2 && b == 1) {
            // A start code: the two zeros belong to it.
            cur.resize(cur.size() - 2);
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            zeros = 0;
            continue;
        }
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        cur.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

void Check(const rvcCBsReader& r, ns_util::rvcResult res) {
    // A parse that reports success never went past its unit.
    if (res == 0 && r.Failed()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rvcCParamSetStore store;
    for (const auto& nal : Split(data, size)) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[nal.size()]);
        std::copy(nal.begin(), nal.end(), copy.get());
        rvcCBsReader reader(copy.get(), int32_t(nal.size()), nullptr);
        rvcCNalHdrParser header;
        header.SetSyntaxMode(nal.size() & 1 ? 2 : 1);
        if (header.Process(&reader) != 0) continue;
        switch (header.nal_unit_type) {
        case 7: {
            auto sps = std::make_shared<rvcCSpsParser>();
            sps->CopyHeader(header);
            const auto res = sps->Process(&reader);
            Check(reader, res);
            if (res == 0) {
                if (sps->WidthInMbs() * int64_t(sps->HeightInMbs()) > 139264) std::abort();
                if (sps->CroppedWidth() <= 0 || sps->CroppedHeight() <= 0) std::abort();
                store.StoreSps(sps->seq_parameter_set_id, sps);
            }
            const auto sizer = rvcCSpsSizeParser::Create(nullptr);
            const rvcCSpsSizeParser::SizeInfo* info = nullptr;
            if (sizer->GetSize(copy.get(), int32_t(nal.size()), &info) != res) std::abort();
            break;
        }
        case 8: {
            auto pps = std::make_shared<rvcCPpsParser>(0, &store);
            pps->CopyHeader(header);
            pps->SetSyntaxMode(header.syntaxMode);
            const auto res = pps->Process(&reader);
            Check(reader, res);
            if (res == 0) store.StorePps(pps->pic_parameter_set_id, pps);
            break;
        }
        case 1:
        case 5: {
            rvcCSliceHdrParser slice(0, &store);
            slice.CopyHeader(header);
            const auto res = slice.Process(&reader);
            Check(reader, res);
            if (res == 0 && (!slice.sps || !slice.pps)) std::abort();
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
