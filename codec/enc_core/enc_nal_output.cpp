#include "codec/enc_core/enc_nal_output.h"

#include <algorithm>
#include <cstddef>

#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

ns_util::rvcResult rvcPackAnnexB(const rvcCBsWriter& writer, std::vector<uint8_t>* out, int32_t firstMark) {
    if (out == nullptr) return enc_core_error::kNullArgument;
    if (writer.Overflowed()) return enc_core_error::kOverflow;
    ns_base::BitstreamBuffer buffer;
    if (ns_util::rvcResult r = writer.GetBuffer(&buffer)) return r;
    const int32_t count = writer.MarkCount() - firstMark;
    if (count <= 0) return 0;
    // The marks from firstMark on, counted from the end of the mark before it.
    const uint32_t startBits = firstMark > 0 ? writer.Marks()[firstMark - 1] / 8 * 8 : 0;
    std::vector<uint32_t> marks(writer.Marks() + firstMark, writer.Marks() + writer.MarkCount());
    for (uint32_t& m : marks) m = m > startBits ? m - startBits : 0;
    const uint32_t bytes = *std::max_element(marks.begin(), marks.end()) / 8;
    // Worst case: one emulation-prevention byte per two payload bytes, and a
    // start code per NAL unit.
    const size_t at = out->size();
    out->resize(at + static_cast<size_t>(bytes) * 3 / 2 + 4u * static_cast<size_t>(count) + 8);
    uint32_t outLen = 0;
    const ns_util::rvcResult r = ns_base::PackNalsByMarks(
        marks.data(), count, out->data() + at, static_cast<uint32_t>(out->size() - at), buffer.data + startBits / 8,
        buffer.size - startBits / 8, &outLen, nullptr);
    out->resize(r == 0 ? at + outLen : at);
    return r;
}

}  // namespace ns_avc
