// The picture's overlay as each layer lays it out: the fill kind scaled
// into the layer on a block grid, the block-grid kind at its placement, the
// strength-based kind with a strength from the layer's width, and mode 1
// taken as placed.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>

#include "codec/avc/enc_wrapper/encode_config.h"

namespace ns_codec {

using ns_util::rvcResult;

namespace {

int32_t CeilDiv(int32_t v, int32_t d) { return d > 0 ? (v + d - 1) / d : 0; }
int32_t RoundUpEven(int32_t v) { return v + (v & 1); }

}  // namespace

int32_t rvcCEncodeConfig::MosaicBlockSize(int64_t area, int32_t width) {
    const int32_t m = area <= 57599 ? 40 : area <= 230399 ? 60 : area < 921600 ? 80 : 160;
    const int32_t q = (width + 4 * m) / (8 * m);
    if (q == 0) return 8;
    return q > 6 ? 48 : 8 * q;
}

bool rvcCEncodeConfig::OverlayChanged() const { return OverlayType() != prev_overlay_type_; }

rvcResult rvcCEncodeConfig::GrowOverlayGrid(rvcEncLayerOverlay* o, int32_t cols, int32_t rows) {
    o->grid_cols = cols;
    o->grid_rows = rows;
    const size_t need = static_cast<size_t>(std::max(0, cols)) * static_cast<size_t>(std::max(0, rows));
    if (need <= o->grid.size()) return 0;
    // The grid lives inside the configuration: an allocation failure ends
    // here as the configuration's code.
    try {
        o->grid.resize(need);
    } catch (const std::bad_alloc&) {
        o->grid = {};
        return Fail(0x3f8, ckind::grid_memory);
    }
    return 0;
}

rvcResult rvcCEncodeConfig::FillGrid(int32_t i, rvcEncLayerOverlay* o) {
    ns_util::rvcEncOverlay& src = *overlay_;
    const rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    src.fill[0] = 255;
    src.fill[1] = 128;
    src.fill[2] = 128;
    std::copy(std::begin(src.fill), std::end(src.fill), std::begin(o->fill));
    // The overlay's own size scaled as the source is into the layer.
    const int32_t scale = ScaleFactor16(src.source_width, src.source_height, st.visible_width, st.visible_height);
    auto scaled = [scale](int32_t v) {
        return RoundUpEven(static_cast<int32_t>((int64_t(v) * scale + 32768) / 65536));
    };
    src.width = scaled(src.source_width);
    src.height = scaled(src.source_height);
    const int32_t block = st.visible_width < 640 ? 8 : 16;
    o->block_width = o->block_height = block;
    if (rvcResult r = GrowOverlayGrid(o, CeilDiv(src.width, block), CeilDiv(src.height, block))) return r;
    o->placement = ns_util::rvcEncRect{};
    o->fill_on = 1;
    return 0;
}

rvcResult rvcCEncodeConfig::MosaicGrid(int32_t i, rvcEncLayerOverlay* o) {
    const ns_util::rvcEncOverlay& src = *overlay_;
    const rvcEncLayerState& st = state_[static_cast<size_t>(i)];
    o->placement = ns_util::rvcEncRect{src.x, src.y, src.width, src.height};
    const int32_t block = MosaicBlockSize(int64_t(st.visible_width) * st.visible_height, src.width);
    o->block_width = o->block_height = block;
    return GrowOverlayGrid(o, CeilDiv(src.width, block), CeilDiv(src.height, block));
}

rvcResult rvcCEncodeConfig::DeriveOverlayRegions() {
    for (size_t k = 0; k < state_.size(); ++k) {
        // The picture's regions of interest serve the layers when timing is by the clock.
        state_[k].tools.derived.regions_usable = sequence_.side_record_set && !fixed_timing_ ? 1 : 0;
        overlay_of_[k] = nullptr;
    }
    if (overlay_ == nullptr) return 0;
    const ns_util::rvcEncOverlay& src = *overlay_;
    for (int32_t i = 0; i < layer_count() && i < kMaxLayers; ++i) {
        rvcEncLayerState& st = state_[static_cast<size_t>(i)];
        rvcEncLayerOverlay& o = overlays_[static_cast<size_t>(i)];
        std::copy(std::begin(src.extra), std::end(src.extra), std::begin(o.extra));
        o.fill_on = 0;
        if (src.mode == 1) {
            o.placement = ns_util::rvcEncRect{src.x, src.y, src.width, src.height};
            o.grid_cols = o.grid_rows = 0;
            o.strength = 0;
        } else if (src.type == 2) {
            if (rvcResult r = FillGrid(i, &o)) return r;
        } else if (src.type == 1) {
            if (rvcResult r = MosaicGrid(i, &o)) return r;
        } else {
            o.placement = ns_util::rvcEncRect{src.x, src.y, src.width, src.height};
            o.grid_cols = o.grid_rows = -1;
            // Wider layers and stronger inputs relative to the overlay's own
            // width soften it; layers up to 480 wide get up to 2 more.
            const double w = st.visible_width;
            const double weighted = std::max(0.0, double(src.strength) * w);
            // An overlay without a width of its own takes no strength from its input.
            const double share = src.source_width > 0 ? weighted / src.source_width
                                 : weighted > 0       ? std::numeric_limits<double>::infinity()
                                                      : 0.0;
            const double small = w > 480 ? 0.0 : 2.0 - w / 240.0;
            const double v = std::floor(2.0 - share + small + 0.5);
            o.strength = v > 0 ? static_cast<int32_t>(v) : 0;
        }
        overlay_of_[static_cast<size_t>(i)] = &o;
        st.tools.derived.regions_usable = 1;
    }
    return 0;
}

}  // namespace ns_codec
