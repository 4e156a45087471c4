// libFuzzer target for the light stream parse: the input is cut into NAL
// units at its start codes, each unescaped into an exact-size buffer, and
// the units are parsed as one access unit. Built and run by scripts/fuzz;
// not part of ctest.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/wrapper/lite_parse.h"
#include "codec/avc/wrapper/nal_unescape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> nals;
    size_t at = 0;
    while (at < size && nals.size() < 64) {
        std::vector<uint8_t> out(size - at);
        int32_t n = 0, consumed = 0;
        if (ns_base::ExtractNal(out.data(), data + at, &n, &consumed, int32_t(size - at), 2) != 0 || consumed <= 0)
            break;
        out.resize(size_t(n));
        if (!out.empty()) nals.push_back(out);
        at += size_t(consumed);
    }
    if (nals.empty()) return 0;
    std::vector<std::unique_ptr<ns_avc::rvcCBsReader>> readers;
    std::vector<std::unique_ptr<ns_avc::rvcCNalHdrParser>> headers;
    std::vector<ns_avc::rvcNalDesc> descs;
    for (auto& nal : nals) {
        readers.push_back(std::make_unique<ns_avc::rvcCBsReader>());
        readers.back()->Attach(nal.data(), int32_t(nal.size()));
        headers.push_back(std::make_unique<ns_avc::rvcCNalHdrParser>());
        descs.push_back({headers.back().get(), readers.back().get(), nullptr});
    }
    ns_codec::rvcCLiteParse parse(0);
    if (parse.Init() != 0) return 0;
    ns_codec::rvcHwStreamInfo info;
    parse.Parse(descs.data(), int32_t(descs.size()), &info);
    // The hardware path's copy-back test reads the unit's ROI region.
    volatile bool copy_back = ns_codec::rvcRegionAsksCopyBack(info.region);
    (void)copy_back;
    return 0;
}
