#include "codec/enc_core/enc_nal_output.h"

#include <cstddef>

#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

ns_util::rvcResult rvcPackAnnexB(const rvcCBsWriter& writer, std::vector<uint8_t>* out, int32_t firstMark) {
    if (out == nullptr) return enc_core_error::kNullArgument;
    if (writer.Overflowed()) return enc_core_error::kOverflow;
    ns_base::BitstreamBuffer buffer;
    if (ns_util::rvcResult r = writer.GetBuffer(&buffer)) return r;
    uint32_t start = firstMark > 0 ? writer.Marks()[firstMark - 1] / 8 : 0;
    for (int32_t m = firstMark; m < writer.MarkCount(); ++m) {
        const uint32_t end = writer.Marks()[m] / 8;
        if (end <= start) continue;
        const uint32_t len = end - start;
        // Worst case: one emulation-prevention byte per two payload bytes.
        std::vector<uint8_t> packed(static_cast<size_t>(len) * 3 / 2 + 8);
        uint32_t outLen = 0;
        if (ns_util::rvcResult r = ns_base::PackSingleNal(packed.data(), static_cast<uint32_t>(packed.size()),
                                                          buffer.data + start, &outLen, static_cast<int32_t>(len)))
            return r;
        out->insert(out->end(), packed.begin(), packed.begin() + outLen);
        start = end;
    }
    return 0;
}

}  // namespace ns_avc
