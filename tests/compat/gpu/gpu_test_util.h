// Helpers of the software device's tests: an owning pointer, a device with
// its context, the test programs (a pass-through vertex program, sampling
// and colour pixel programs, an inverting compute program) and read-back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"
#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"

namespace gputest {

using namespace compat::gpu;

template <class T>
class com {
public:
    com() = default;
    ~com() { reset(); }
    com(const com&) = delete;
    com& operator=(const com&) = delete;
    com(com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    com& operator=(com&& o) noexcept {
        reset();
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

struct vertex {
    float pos[4];
    float color[4];
    float tex[2];
};
static_assert(sizeof(vertex) == 40);

// Registers "test.vs.pass" (positions already in clip space), "test.ps.sample"
// (t0 through s0 at TEXCOORD), "test.ps.color" (COLOR), "test.ps.sample_color"
// (the product), "test.ps.opaque_color" (COLOR with alpha 1, declared opaque)
// and "test.cs.invert" (u0 = 1 - t0 per texel, 8 x 8 groups).
void register_test_programs();

struct device_set {
    com<ID3D11Device> device;
    com<ID3D11DeviceContext> context;
    com<ID3D11VertexShader> vs;
    com<ID3D11InputLayout> layout;
    com<ID3D11RasterizerState> rasterizer;  // no culling, scissor as asked
    bool make(bool scissor = false);
    com<ID3D11PixelShader> pixel_shader(const char* name);
    com<ID3D11Buffer> vertices(const vertex* v, size_t n);
};

// A render target texture of w x h in `format` (bound also as a shader resource).
com<ID3D11Texture2D> make_target(ID3D11Device* device, UINT w, UINT h, DXGI_FORMAT format);
// Level `level` of a texture, rows tightly packed (through a staging copy).
std::vector<uint8_t> read_back(device_set& d, ID3D11Texture2D* texture, UINT level = 0);

// Runs "test.cs.invert" from `in` into `out` over gx x gy groups; false when
// the program cannot be made.
bool dispatch_invert(device_set& d, ID3D11ShaderResourceView* in, ID3D11UnorderedAccessView* out, UINT gx, UINT gy);

// Pixel rectangle (x0, y0)-(x1, y1) of a w x h target as a strip in clip space.
void quad(vertex out[4], float x0, float y0, float x1, float y1, UINT w, UINT h, float u0 = 0, float v0 = 0,
          float u1 = 1, float v1 = 1, const float color[4] = nullptr);

}  // namespace gputest
