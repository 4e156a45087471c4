// The background-extraction kernels written out plainly in C++: keying by
// thresholds and by the fitted length table, the caller's border fill, and
// compositing (with and without spill removal) into I420.
#pragma once

#include <cstdint>
#include <vector>

namespace vmk_test {

struct param_set {
    float p[11];
    int32_t n;
};
static_assert(sizeof(param_set) == 48);

struct extra_info {
    int32_t w[7];
};
static_assert(sizeof(extra_info) == 28);

struct rgb_view {
    const uint8_t* r;
    const uint8_t* g;
    const uint8_t* b;
    int pitch;
};

// The alpha map of a width x height picture: 4 rows above, 16 columns left.
struct alpha_map {
    int pitch = 0;
    int rows = 0;
    std::vector<uint8_t> bytes;
    void make(int width, int height);
    uint8_t& at(int x, int y) { return bytes[static_cast<std::size_t>((y + 4) * pitch + 16 + x)]; }
};

// Keying over the launched area (whole 16 x 16 blocks); `table` null selects
// the thresholds, else the fitted table. Flags: one per block, row-major.
void reference_key(const rgb_view& in, int width, int height, const param_set& ps, const uint32_t* table,
                   alpha_map& map, std::vector<uint8_t>& flags);
// What the caller does between the runs: copy the edge values into the border.
void fill_border(alpha_map& map, int width, int height);
// Compositing into I420 planes (y pitch, uv pitch); `extra` null: no spill removal.
void reference_composite(const rgb_view& in, const rgb_view& bg, alpha_map& map, int width, int height,
                         const extra_info* extra, uint8_t* y, int pitch_y, uint8_t* u, uint8_t* v, int pitch_uv);
// The spill removal of one colour.
void remove_spill(int& r, int& g, int& b, const extra_info& e);

}  // namespace vmk_test
