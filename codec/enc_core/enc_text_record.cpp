#include "codec/enc_core/enc_text_record.h"

#include <cstring>

namespace ns_avc {

void rvcFillTextPlaneRecord(const rvcScTextBlock& analysis, const uint8_t* recon, int64_t stride, int32_t size,
                            bool usable, rvcTextWritePlaneRecord* rec) {
    *rec = rvcTextWritePlaneRecord{};
    const uint32_t all = (1u << size) - 1u;
    const uint32_t mask = analysis.direction < 2 ? analysis.flat_mask & all : 0u;
    if (mask != 0) {
        rec->lineMode = analysis.direction;
        rec->lineMask = static_cast<uint16_t>(mask);
        rec->lineCount = analysis.flat_count;
        rec->firstLine = analysis.first_flat;
        rec->flatLines = analysis.no_ramp;
        rec->shareNeighbour = analysis.all_predicted;
        rec->oneColour = analysis.single_value;
        rec->lineColourCount = analysis.line_value_count;
        std::memcpy(rec->lineColourPos, analysis.line_value_map, sizeof rec->lineColourPos);
        // The analysis' deltas are from the neighbour's sample where it
        // predicts, else from 0 (so they are the values); without the
        // neighbour, every line after the first is coded from the one before.
        int32_t prev = -1;
        for (int32_t i = 0; i < size; ++i) {
            if (!(mask & (1u << i))) continue;
            const int16_t value = analysis.line_delta[i];
            rec->lineValues[i] = usable || prev < 0 ? value : static_cast<int16_t>(value - analysis.line_delta[prev]);
            rec->lineGradients[i] = analysis.ramp_delta[i];
            prev = i;
        }
    }
    if (mask == all) return;
    // The other lines: the bitmap form when they hold exactly two colours,
    // the palette form otherwise.
    const bool columns = rec->lineMode == 1;
    uint8_t colours[2] = {0, 0};
    int32_t count = 0;
    for (int32_t line = 0; line < size && count <= 2; ++line) {
        if (mask & (1u << line)) continue;
        for (int32_t k = 0; k < size && count <= 2; ++k) {
            const uint8_t v = columns ? recon[k * stride + line] : recon[line * stride + k];
            if ((count > 0 && v == colours[0]) || (count > 1 && v == colours[1])) continue;
            if (count < 2) colours[count] = v;
            ++count;
        }
    }
    if (count == 2) {
        rec->paletteSize = 2;
        rec->twoColours[0] = colours[0];
        rec->twoColours[1] = colours[1];
    }
}

}  // namespace ns_avc
