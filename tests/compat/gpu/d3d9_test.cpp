// The Direct3D 9 / 9Ex face of the software device: adapters and
// capabilities from scripted profiles, creation rules, locks, dirty areas and
// UpdateTexture, FOURCC surface layouts and their conversion by StretchRect
// (against libyuv), the drawing of pre-transformed quads (the half-pixel
// rule, Direct3D 9 channel rules, fixed-function stage 0, blending, shader
// models), scripted device states, and Present into the window.
#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>

#include <cstring>
#include <random>

#include "compat/gpu/d3d9.h"
#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"
#include "compat/window/backend.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_registry.h"
#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace compat::gpu;
using gputest::com;
namespace win = compat::win;

constexpr const char* kClass = "GpuD3d9Test";
// Leaves every message to the default handling; the tests need a window only as a device's target
// and as something to read pixels back from.
win::lresult proc(win::hwnd w, uint32_t m, win::wparam wp, win::lparam lp) { return win::def_window_proc(w, m, wp, lp); }

// Pixel programs of these tests: the inputs are position, diffuse, t0..t3.
void ps_sample0(const shader_env& env, const float4* in, float4& out) { out = env.sample(0, 0, in[2].x, in[2].y); }
// Returns the constant at index 2, the register that the constants test fills with
// SetPixelShaderConstantF. The two numbers must stay in step.
void ps_constant(const shader_env& env, const float4*, float4& out) { out = env.constant(0, 2); }
// Writes the pixel's position as a colour. Dividing by 255 turns a whole coordinate into the same
// channel byte, so pixel (5, 2) comes out with red 5 and green 2. This holds for coordinates up to
// 255.
void ps_position(const shader_env&, const float4* in, float4& out) {
    out = {in[0].x / 255.0f, in[0].y / 255.0f, 0, 1};
}

// Registers the three pixel programs through one descriptor that is altered between calls, so a
// field that is not assigned again keeps its value from the program before.
void register_programs() {
    program_desc d;
    d.stage = program_stage::pixel;
    d.name = "test9.ps2.sample0";
    d.pixel = &ps_sample0;
    // Model 2 lets this program be created on a profile with ps_major 2, where a 0x0300 program is
    // refused.
    d.shader_model = 0x0200;
    register_program(d);
    d.name = "test9.ps3.constant";
    d.pixel = &ps_constant;
    d.shader_model = 0x0300;
    register_program(d);
    d.name = "test9.ps3.position";
    d.pixel = &ps_position;
    // The shader model is still 0x0300 from the descriptor's previous use.
    register_program(d);
}

// The first adapter drives both monitors and the second drives monitor 1 as well, which gives
// three ordinals: 0 and 1 are the first adapter, 2 is the second. The second adapter is the weak
// one, so rows with ordinal 2 show what a missing capability changes.
machine_model two_adapters() {
    machine_model m = default_machine_model();
    m.adapters.resize(2);
    m.adapters[0].description = u"First Adapter";
    m.adapters[0].vendor = 0x10DE;
    m.adapters[0].device = 0x1234;
    // ExDeviceStates names this adapter by the same LUID when it scripts an event for one adapter
    // only.
    m.adapters[0].luid = {0x111, 0};
    m.adapters[0].monitors = {0, 1};
    m.adapters[1].description = u"Second Adapter";
    m.adapters[1].vendor = 0x8086;
    m.adapters[1].device = 0x5678;
    m.adapters[1].luid = {0x222, 1};
    m.adapters[1].monitors = {1};
    m.adapters[1].d3d9.ps_major = 2;
    // Power-of-two sizes are required here without the conditional exception, so the capability
    // table expects POW2 set and NONPOW2CONDITIONAL clear.
    m.adapters[1].d3d9.pow2 = true;
    m.adapters[1].d3d9.dynamic_textures = false;
    m.adapters[1].d3d9.hardware_tnl = false;
    m.adapters[1].d3d9.max_texture_width = m.adapters[1].d3d9.max_texture_height = 2048;
    // Both formats stay available on the first adapter, so the same CheckDeviceFormat query
    // succeeds for ordinal 0 and fails for ordinal 2.
    m.adapters[1].d3d9.refused_formats = {D3DFMT_A8L8, kFourccNV12};
    return m;
}

// The monitors sit side by side and differ in width, 1920 against 3200 - 1920 = 1280, so the
// display mode's width tells which monitor an ordinal belongs to.
win::display_model two_monitors() {
    win::display_model d;
    d.monitors.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, "one"});
    d.monitors.push_back({{1920, 0, 3200, 720}, {1920, 0, 3200, 720}, 96, "two"});
    return d;
}

// Gives each test its own 32 x 24 window and a helper that creates a plain or an Ex device on it.
// The backend, window class and pixel programs are set up once for the whole suite.
class D3d9 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The backend is chosen first because the class registration and the windows that follow
        // depend on it.
        win::select_backend(win::backend_choice::headless);
        win::register_class({kClass, 0, &proc, 0});
        register_programs();
    }
    void SetUp() override {
        // The popup style has no frame, so the client area is the full 32 x 24. Device creation
        // without a size takes these numbers, and the last test reads the corner pixel (31, 23).
        window_ = win::create_window(0, kClass, u"d3d9", win::WS_POPUP | win::WS_VISIBLE, 0, 0, 32, 24, nullptr,
                                     nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // A test that stops early at a fatal assertion can leave the window marked as occluded.
        // The mark is taken off while the handle still names a window.
        set_window_occluded(window_, false);
        win::destroy_window(window_);
    }

    // Returns either kind of device through the base interface, so that tests can share their
    // code; Ex methods are reached with QueryInterface. A width and height of 0 leave the back
    // buffer to take the window's client size. Without a result pointer, a failed creation is a
    // test failure; with one, the caller judges the code itself.
    com<IDirect3DDevice9> device(bool ex, UINT adapter = 0, HRESULT* result = nullptr, UINT w = 0, UINT h = 0) {
        com<IDirect3DDevice9> d;
        D3DPRESENT_PARAMETERS p;
        p.Windowed = 1;
        p.hDeviceWindow = window_;
        p.BackBufferWidth = w;
        p.BackBufferHeight = h;
        p.Flags = 1;  // lockable back buffer, for reading back
        HRESULT r;
        if (ex) {
            com<IDirect3D9Ex> d3d;
            EXPECT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.put()), D3D_OK);
            // CreateDeviceEx needs a pointer of the derived type, so the device arrives here first
            // and its reference is then handed to d. After a failure this stays null, and d is
            // empty.
            IDirect3DDevice9Ex* e = nullptr;
            r = d3d->CreateDeviceEx(adapter, D3DDEVTYPE_HAL, window_, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, nullptr,
                                    &e);
            *d.put() = e;
        } else {
            com<IDirect3D9> d3d;
            *d3d.put() = Direct3DCreate9(D3D_SDK_VERSION);
            EXPECT_TRUE(d3d);
            r = d3d->CreateDevice(adapter, D3DDEVTYPE_HAL, window_, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, d.put());
        }
        if (result) *result = r;
        else EXPECT_EQ(r, D3D_OK);
        return d;
    }

    win::hwnd window_ = nullptr;
};

// Reads a lockable A8R8G8B8 / X8R8G8B8 surface as 0xAARRGGBB words.
std::vector<uint32_t> read_surface(IDirect3DSurface9* s) {
    // The surface must have four bytes per pixel, because the row copy below takes Width * 4 bytes
    // whatever the format is.
    D3DSURFACE_DESC d;
    EXPECT_EQ(s->GetDesc(&d), D3D_OK);
    D3DLOCKED_RECT l;
    EXPECT_EQ(s->LockRect(&l, nullptr, D3DLOCK_READONLY), D3D_OK);
    // The rows are packed without the pitch's padding, so callers find pixel (x, y) at y * Width +
    // x.
    std::vector<uint32_t> out(size_t{d.Width} * d.Height);
    for (UINT y = 0; y < d.Height; ++y)
        std::memcpy(out.data() + size_t{y} * d.Width, static_cast<uint8_t*>(l.pBits) + size_t(y) * size_t(l.Pitch),
                    size_t{d.Width} * 4);
    s->UnlockRect();
    return out;
}

// The member order is the one the vertex format prescribes: position with rhw, then diffuse, then
// one pair of texture coordinates. That makes 16 + 4 + 8 = 28 bytes without padding, and
// sizeof(quad_vertex) serves as the stride in every draw. A new member needs a matching flag in
// kQuadFvf.
struct quad_vertex {
    float x, y, z, rhw;
    DWORD diffuse;
    float u, v;
};
// XYZRHW marks the positions as already transformed, so x and y are target pixels and no transform
// has to be set up.
constexpr DWORD kQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// The quad of a picture: pixels [l, r) x [t, b), shifted by half a pixel.
void make_quad(quad_vertex q[4], float l, float t, float r, float b, DWORD diffuse = 0xFFFFFFFF, float u0 = 0,
               float v0 = 0, float u1 = 1, float v1 = 1) {
    // Direct3D 9 has pixel centres at whole coordinates. A quad for pixels 0 to 11 therefore runs
    // from -0.5 to 11.5, and the centre of pixel 0 gets u = 0.5 / 12, the middle of texel 0. The
    // vertices go top left, top right, bottom left, bottom right, as a two-triangle strip needs.
    // All four share the same rhw, so texture coordinates are interpolated linearly.
    q[0] = {l - 0.5f, t - 0.5f, 0.5f, 2.0f, diffuse, u0, v0};
    q[1] = {r - 0.5f, t - 0.5f, 0.5f, 2.0f, diffuse, u1, v0};
    q[2] = {l - 0.5f, b - 0.5f, 0.5f, 2.0f, diffuse, u0, v1};
    q[3] = {r - 0.5f, b - 0.5f, 0.5f, 2.0f, diffuse, u1, v1};
}

// Fills a DEFAULT texture from tightly packed pixels, w * h * bpp bytes in all. A DEFAULT texture
// that is not dynamic refuses a lock, so the bytes go into a SYSTEMMEM twin first and
// UpdateTexture carries them over. The twin is new and therefore dirty as a whole, which makes
// that one call copy every pixel.
com<IDirect3DTexture9> filled_texture(IDirect3DDevice9* d, UINT w, UINT h, D3DFORMAT f, const std::vector<uint8_t>& bytes,
                                      UINT bpp) {
    com<IDirect3DTexture9> sys, tex;
    EXPECT_EQ(d->CreateTexture(w, h, 1, 0, f, D3DPOOL_SYSTEMMEM, sys.put(), nullptr), D3D_OK);
    EXPECT_EQ(d->CreateTexture(w, h, 1, 0, f, D3DPOOL_DEFAULT, tex.put(), nullptr), D3D_OK);
    D3DLOCKED_RECT l;
    EXPECT_EQ(sys->LockRect(0, &l, nullptr, 0), D3D_OK);
    for (UINT y = 0; y < h; ++y)
        std::memcpy(static_cast<uint8_t*>(l.pBits) + size_t(y) * size_t(l.Pitch), bytes.data() + size_t{y} * w * bpp,
                    size_t{w} * bpp);
    sys->UnlockRect(0);
    EXPECT_EQ(d->UpdateTexture(sys.get(), tex.get()), D3D_OK);
    return tex;
}

TEST_F(D3d9, AdaptersIdentifiersAndCapabilitiesComeFromTheModel) {
    win::scoped_display_model display(two_monitors());
    scoped_machine_model model(two_adapters());
    com<IDirect3D9Ex> d3d;
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.put()), D3D_OK);
    ASSERT_EQ(d3d->GetAdapterCount(), 3u);  // one ordinal per driven monitor

    // One expected line for each ordinal. Rows 0 and 1 share an adapter and differ in the monitor;
    // rows 1 and 2 share a monitor and differ in the adapter.
    struct row {
        UINT ordinal;
        const char* description;
        DWORD vendor;
        uint32_t luid_low;
        // The monitor handle compared as a number: entry 0 of the display model answers 1, and
        // entry 1 answers 2.
        uintptr_t monitor;
        UINT width;
        DWORD ps;
        // The first mask lists bits that must all be present, the second bits that must all be
        // absent. A bit in neither mask is not checked, as with SQUAREONLY in row 1.
        DWORD texture_caps_set, texture_caps_clear;
        bool dynamic, tnl;
        DWORD max;
    } rows[] = {
        {0, "First Adapter", 0x10DE, 0x111, 1, 1920, D3DPS_VERSION(3, 0), 0,
         D3DPTEXTURECAPS_POW2 | D3DPTEXTURECAPS_SQUAREONLY, true, true, 8192},
        {1, "First Adapter", 0x10DE, 0x111, 2, 1280, D3DPS_VERSION(3, 0), 0, D3DPTEXTURECAPS_POW2, true, true, 8192},
        {2, "Second Adapter", 0x8086, 0x222, 2, 1280, D3DPS_VERSION(2, 0), D3DPTEXTURECAPS_POW2,
         D3DPTEXTURECAPS_NONPOW2CONDITIONAL, false, false, 2048},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ordinal);
        D3DADAPTER_IDENTIFIER9 id;
        ASSERT_EQ(d3d->GetAdapterIdentifier(r.ordinal, 0, &id), D3D_OK);
        EXPECT_STREQ(id.Description, r.description);
        EXPECT_EQ(id.VendorId, r.vendor);
        LUID luid;
        ASSERT_EQ(d3d->GetAdapterLUID(r.ordinal, &luid), D3D_OK);
        EXPECT_EQ(luid.LowPart, r.luid_low);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(d3d->GetAdapterMonitor(r.ordinal)), r.monitor);
        D3DDISPLAYMODE mode;
        ASSERT_EQ(d3d->GetAdapterDisplayMode(r.ordinal, &mode), D3D_OK);
        EXPECT_EQ(mode.Width, r.width);
        EXPECT_EQ(mode.Format, D3DFMT_X8R8G8B8);
        D3DCAPS9 caps;
        ASSERT_EQ(d3d->GetDeviceCaps(r.ordinal, D3DDEVTYPE_HAL, &caps), D3D_OK);
        EXPECT_EQ(caps.PixelShaderVersion, r.ps);
        // Comparing with the mask itself demands every listed bit; a test for non-zero would pass
        // with just one of them.
        EXPECT_EQ(caps.TextureCaps & r.texture_caps_set, r.texture_caps_set);
        EXPECT_EQ(caps.TextureCaps & r.texture_caps_clear, 0u);
        EXPECT_EQ((caps.Caps2 & D3DCAPS2_DYNAMICTEXTURES) != 0, r.dynamic);
        EXPECT_EQ((caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0, r.tnl);
        EXPECT_EQ(caps.MaxTextureWidth, r.max);
    }
    D3DADAPTER_IDENTIFIER9 id;
    // The ordinals are 0 to 2, so 3 is the first one out of range. GetAdapterMonitor has no result
    // code and reports the same mistake as null.
    EXPECT_EQ(d3d->GetAdapterIdentifier(3, 0, &id), D3DERR_INVALIDCALL);
    EXPECT_EQ(d3d->GetAdapterMonitor(3), nullptr);
    D3DCAPS9 caps;
    EXPECT_EQ(d3d->GetDeviceCaps(0, D3DDEVTYPE_REF, &caps), D3DERR_NOTAVAILABLE);

    struct format_row {
        UINT ordinal;
        DWORD usage;
        D3DRESOURCETYPE type;
        // Kept as a DWORD because FOURCC codes are not enumerators of D3DFORMAT; the cast happens
        // at the call.
        DWORD format;
        HRESULT expected;
    } formats[] = {
        {0, 0, D3DRTYPE_TEXTURE, D3DFMT_L8, D3D_OK},
        {0, 0, D3DRTYPE_TEXTURE, D3DFMT_A8L8, D3D_OK},
        {2, 0, D3DRTYPE_TEXTURE, D3DFMT_A8L8, D3DERR_NOTAVAILABLE},
        {0, D3DUSAGE_DYNAMIC, D3DRTYPE_TEXTURE, D3DFMT_L8, D3D_OK},
        {2, D3DUSAGE_DYNAMIC, D3DRTYPE_TEXTURE, D3DFMT_L8, D3DERR_NOTAVAILABLE},
        {0, D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3D_OK},
        {0, D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, D3DFMT_L8, D3DERR_NOTAVAILABLE},
        {0, 0, D3DRTYPE_SURFACE, kFourccNV12, D3D_OK},
        {2, 0, D3DRTYPE_SURFACE, kFourccNV12, D3DERR_NOTAVAILABLE},
        {2, 0, D3DRTYPE_SURFACE, kFourccIMC3, D3D_OK},
        {0, 0, D3DRTYPE_TEXTURE, kFourccI420, D3DERR_NOTAVAILABLE},
        {0, 0, D3DRTYPE_TEXTURE, MAKEFOURCC('A', 'B', 'C', 'D'), D3DERR_NOTAVAILABLE},
    };
    // The rows pair up to isolate one cause. L8 is fine as a texture but not as a render target,
    // and a dynamic L8 texture fails only on the adapter without dynamic textures. NV12 is refused
    // on ordinal 2 by its list while IMC3 still passes there. I420 is refused as a texture,
    // although a plain surface may have that format.
    for (const format_row& f : formats) {
        SCOPED_TRACE(f.format);
        EXPECT_EQ(d3d->CheckDeviceFormat(f.ordinal, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, f.usage, f.type,
                                         static_cast<D3DFORMAT>(f.format)),
                  f.expected);
    }
}

// The Ex entry point can be missing while the plain one works, and then both can be missing. Each
// stage installs its own machine model.
TEST_F(D3d9, ModulesCanBeAbsent) {
    machine_model m = default_machine_model();
    m.d3d9ex_absent = true;
    {
        // The inner block takes this model away again before the second one is installed.
        scoped_machine_model model(m);
        com<IDirect3D9Ex> ex;
        EXPECT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, ex.put()), D3DERR_NOTAVAILABLE);
        EXPECT_FALSE(ex);
        com<IDirect3D9> plain;
        *plain.put() = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_TRUE(plain);
        // The plain object does not answer for the Ex interface.
        void* q = nullptr;
        EXPECT_EQ(plain->QueryInterface(IID_IDirect3D9Ex, &q), E_NOINTERFACE);
    }
    // Direct3DCreate9 returns a pointer and no result code, so an absent module can show only as
    // null.
    m.d3d9_absent = true;
    scoped_machine_model model(m);
    EXPECT_EQ(Direct3DCreate9(D3D_SDK_VERSION), nullptr);
}

TEST_F(D3d9, DeviceCreationRules) {
    win::scoped_display_model display(two_monitors());
    scoped_machine_model model(two_adapters());
    com<IDirect3D9> d3d;
    *d3d.put() = Direct3DCreate9(D3D_SDK_VERSION);
    // A row says how the device is asked for and which code must come back. Ordinal 2 refuses
    // hardware vertex processing because its profile has no hardware transform, yet accepts
    // software processing. Exactly one of the two processing flags must be given: neither and both
    // are INVALIDCALL. Full screen and an L8 back buffer are NOTAVAILABLE, while a missing window
    // and ordinal 3 are INVALIDCALL.
    struct row {
        UINT ordinal;
        D3DDEVTYPE type;
        DWORD behavior;
        BOOL windowed;
        bool window;
        D3DFORMAT format;
        HRESULT expected;
    } rows[] = {
        {0, D3DDEVTYPE_HAL, D3DCREATE_HARDWARE_VERTEXPROCESSING, 1, true, D3DFMT_UNKNOWN, D3D_OK},
        {2, D3DDEVTYPE_HAL, D3DCREATE_HARDWARE_VERTEXPROCESSING, 1, true, D3DFMT_UNKNOWN, D3DERR_INVALIDCALL},
        {2, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 1, true, D3DFMT_A8R8G8B8, D3D_OK},
        {0, D3DDEVTYPE_REF, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 1, true, D3DFMT_UNKNOWN, D3DERR_NOTAVAILABLE},
        {0, D3DDEVTYPE_HAL, 0, 1, true, D3DFMT_UNKNOWN, D3DERR_INVALIDCALL},
        {0, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING, 1, true,
         D3DFMT_UNKNOWN, D3DERR_INVALIDCALL},
        {0, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 0, true, D3DFMT_UNKNOWN, D3DERR_NOTAVAILABLE},
        {0, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 1, false, D3DFMT_UNKNOWN, D3DERR_INVALIDCALL},
        {0, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 1, true, D3DFMT_L8, D3DERR_NOTAVAILABLE},
        {3, D3DDEVTYPE_HAL, D3DCREATE_SOFTWARE_VERTEXPROCESSING, 1, true, D3DFMT_UNKNOWN, D3DERR_INVALIDCALL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ordinal << " " << r.behavior << " " << r.format);
        // A fresh structure for each row, because a successful creation writes the chosen size and
        // format back into it. Reusing it would hand one row's results to the next as a request.
        D3DPRESENT_PARAMETERS p;
        p.Windowed = r.windowed;
        p.BackBufferFormat = r.format;
        com<IDirect3DDevice9> d;
        EXPECT_EQ(d3d->CreateDevice(r.ordinal, r.type, r.window ? window_ : nullptr, r.behavior, &p, d.put()),
                  r.expected);
        // The out pointer must be filled exactly when the call succeeds, so a failed creation may
        // not leave a half-made device behind.
        EXPECT_EQ(d.get() != nullptr, r.expected == D3D_OK);
        if (r.expected == D3D_OK) {
            // The back buffer takes the client area and the display format.
            EXPECT_EQ(p.BackBufferWidth, 32u);
            EXPECT_EQ(p.BackBufferHeight, 24u);
            EXPECT_NE(p.BackBufferFormat, D3DFMT_UNKNOWN);
        }
    }
    machine_model m = two_adapters();
    // The arguments below would be accepted without this rule, so the error can come only from it.
    // d3d was created before the model was installed, which shows that faults are looked up at the
    // time of the call.
    m.faults = {{"IDirect3D9::CreateDevice", D3DERR_OUTOFVIDEOMEMORY, false, 1}};
    scoped_machine_model faulty(m);
    D3DPRESENT_PARAMETERS p;
    com<IDirect3DDevice9> d;
    EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, window_, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &p, d.put()),
              D3DERR_OUTOFVIDEOMEMORY);
}

TEST_F(D3d9, TextureCreationFollowsTheProfile) {
    // The first four flags go into the adapter's profile, the rest into the device and the
    // CreateTexture call. The conditional flag relaxes the power-of-two rule only for a texture
    // with one level and no generated mipmaps: 1000 x 500 passes with levels 1 and fails with
    // levels 0, which asks for the full chain. A 4 x 4 texture has the levels 4, 2 and 1, so
    // asking for four is an error.
    struct row {
        const char* what;
        bool pow2, conditional, square, dynamic;
        bool ex;
        UINT w, h, levels;
        DWORD usage;
        D3DPOOL pool;
        D3DFORMAT format;
        HRESULT expected;
    } rows[] = {
        {"any size", false, false, false, true, false, 1000, 500, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8, D3D_OK},
        {"pow2 refuses 1000", true, false, false, true, false, 1000, 500, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"pow2 takes 1024x512", true, false, false, true, false, 1024, 512, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8, D3D_OK},
        {"conditional, one level", true, true, false, true, false, 1000, 500, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8, D3D_OK},
        {"conditional, mipmapped", true, true, false, true, false, 1000, 500, 0, 0, D3DPOOL_DEFAULT, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"conditional, autogen", true, true, false, true, false, 1000, 500, 1, D3DUSAGE_AUTOGENMIPMAP,
         D3DPOOL_DEFAULT, D3DFMT_A8R8G8B8, D3DERR_INVALIDCALL},
        {"square only", true, false, true, true, false, 1024, 512, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"square only, square", true, false, true, true, false, 1024, 1024, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8, D3D_OK},
        {"dynamic", false, false, false, true, false, 64, 64, 1, D3DUSAGE_DYNAMIC, D3DPOOL_DEFAULT, D3DFMT_L8, D3D_OK},
        {"dynamic without caps", false, false, false, false, false, 64, 64, 1, D3DUSAGE_DYNAMIC, D3DPOOL_DEFAULT,
         D3DFMT_L8, D3DERR_INVALIDCALL},
        {"managed on 9", false, false, false, true, false, 64, 64, 1, 0, D3DPOOL_MANAGED, D3DFMT_L8, D3D_OK},
        {"managed on 9Ex", false, false, false, true, true, 64, 64, 1, 0, D3DPOOL_MANAGED, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"render target in system memory", false, false, false, true, false, 64, 64, 1, D3DUSAGE_RENDERTARGET,
         D3DPOOL_SYSTEMMEM, D3DFMT_A8R8G8B8, D3DERR_INVALIDCALL},
        {"render target L8", false, false, false, true, false, 64, 64, 1, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT,
         D3DFMT_L8, D3DERR_INVALIDCALL},
        {"larger than the maximum", false, false, false, true, false, 4097, 16, 1, 0, D3DPOOL_DEFAULT, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"too many levels", false, false, false, true, false, 4, 4, 4, 0, D3DPOOL_DEFAULT, D3DFMT_L8,
         D3DERR_INVALIDCALL},
        {"FOURCC texture", false, false, false, true, false, 64, 64, 1, 0, D3DPOOL_DEFAULT,
         static_cast<D3DFORMAT>(kFourccI420), D3DERR_INVALIDCALL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        machine_model m = default_machine_model();
        m.adapters[0].d3d9.pow2 = r.pow2;
        m.adapters[0].d3d9.nonpow2_conditional = r.conditional;
        m.adapters[0].d3d9.square_only = r.square;
        m.adapters[0].d3d9.dynamic_textures = r.dynamic;
        // The limit makes 4097 the first refused width; the other rows stay well below it.
        m.adapters[0].d3d9.max_texture_width = m.adapters[0].d3d9.max_texture_height = 4096;
        scoped_machine_model model(m);
        // The device is created inside the loop, after the model is installed, so that it belongs
        // to the row's profile.
        auto d = device(r.ex);
        ASSERT_TRUE(d);
        com<IDirect3DTexture9> t;
        EXPECT_EQ(d->CreateTexture(r.w, r.h, r.levels, r.usage, r.format, r.pool, t.put(), nullptr), r.expected);
        // The texture pointer must agree with the code, filled on success and null on every
        // refusal.
        EXPECT_EQ(t.get() != nullptr, r.expected == D3D_OK);
    }
}

// Follows the dirty rectangles of a system-memory texture through locks, AddDirtyRect and
// UpdateTexture. What was copied is checked twice: by the recorded rectangles, and by drawing the
// destination and reading its pixels.
TEST_F(D3d9, LocksDirtyAreasAndUpdateTexture) {
    auto d = device(false);
    com<IDirect3DTexture9> sys, tex, dyn;
    ASSERT_EQ(d->CreateTexture(16, 8, 1, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, sys.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->CreateTexture(16, 8, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, tex.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->CreateTexture(16, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_L8, D3DPOOL_DEFAULT, dyn.put(), nullptr), D3D_OK);

    D3DLOCKED_RECT l;
    // A video-memory texture that is not dynamic cannot be locked; DISCARD needs DYNAMIC.
    EXPECT_EQ(tex->LockRect(0, &l, nullptr, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(sys->LockRect(0, &l, nullptr, D3DLOCK_DISCARD), D3DERR_INVALIDCALL);
    // Dynamic and DEFAULT together are what DISCARD needs. The lock also stays open for the next
    // check.
    ASSERT_EQ(dyn->LockRect(0, &l, nullptr, D3DLOCK_DISCARD), D3D_OK);
    EXPECT_NE(l.pBits, nullptr);
    EXPECT_EQ(dyn->LockRect(0, &l, nullptr, 0), D3DERR_INVALIDCALL);  // already locked
    EXPECT_EQ(dyn->UnlockRect(0), D3D_OK);
    // Unlocking is not idempotent: the lock was already given back one line earlier.
    EXPECT_EQ(dyn->UnlockRect(0), D3DERR_INVALIDCALL);
    // The right edge 17 lies one past the 16-pixel width. The rectangle is refused, not clipped.
    const RECT outside{10, 2, 17, 4};
    EXPECT_EQ(sys->LockRect(0, &l, &outside, 0), D3DERR_INVALIDCALL);

    // A new texture is dirty as a whole.
    ASSERT_EQ(d->UpdateTexture(sys.get(), tex.get()), D3D_OK);
    // Reports the areas the latest UpdateTexture copied into this texture. Both corners of the
    // single rectangle match the full 16 x 8 size.
    auto rects = d3d9_updated_rects(tex.get());
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].right, 16);
    EXPECT_EQ(rects[0].bottom, 8);
    // Nothing dirty: nothing copied.
    ASSERT_EQ(d->UpdateTexture(sys.get(), tex.get()), D3D_OK);
    EXPECT_TRUE(d3d9_updated_rects(tex.get()).empty());

    // A locked rectangle becomes dirty and its pointer starts at its corner;
    // NO_DIRTY_UPDATE with AddDirtyRect marks only what was added.
    const RECT a{2, 1, 6, 3};
    ASSERT_EQ(sys->LockRect(0, &l, &a, 0), D3D_OK);
    // pBits already points at column 2 of row 1, so the fill counts from zero: 2 rows (3 - 1) of 4
    // bytes (6 - 2), stepping by the full pitch.
    for (int y = 0; y < 2; ++y) std::memset(static_cast<uint8_t*>(l.pBits) + y * l.Pitch, 0x40, 4);
    sys->UnlockRect(0);
    // This lock covers the whole texture and would mark everything dirty. With the flag it marks
    // nothing, so row 7 is written to the source without being scheduled for the copy.
    ASSERT_EQ(sys->LockRect(0, &l, nullptr, D3DLOCK_NO_DIRTY_UPDATE), D3D_OK);
    std::memset(static_cast<uint8_t*>(l.pBits) + 6 * l.Pitch + 10, 0x80, 3);  // row 6, columns 10..12
    std::memset(static_cast<uint8_t*>(l.pBits) + 7 * l.Pitch, 0x99, 16);      // row 7: not marked
    sys->UnlockRect(0);
    // Columns 10 to 12 of row 6, as the right and bottom edges are exclusive. It matches the three
    // bytes of 0x80 written above.
    const RECT b{10, 6, 13, 7};
    ASSERT_EQ(sys->AddDirtyRect(&b), D3D_OK);
    ASSERT_EQ(d->UpdateTexture(sys.get(), tex.get()), D3D_OK);
    rects = d3d9_updated_rects(tex.get());
    // The two areas stay separate and in the order they were marked. They are not merged into one
    // bounding box, which would have carried unmarked pixels along.
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].left, 2);
    EXPECT_EQ(rects[1].left, 10);

    // Read the destination back through a drawing: the unmarked row stayed 0.
    com<IDirect3DSurface9> target;
    // The destination texture cannot be locked, so its contents are drawn one to one onto a
    // lockable render target of the same size.
    ASSERT_EQ(d->CreateRenderTarget(16, 8, D3DFMT_X8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->SetRenderTarget(0, target.get()), D3D_OK);
    quad_vertex q[4];
    make_quad(q, 0, 0, 16, 8);
    d->SetTexture(0, tex.get());
    // Selects the first colour argument, by default the texture, so the L8 value reaches red,
    // green and blue unchanged and the low byte is enough to compare.
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    d->SetFVF(kQuadFvf);
    ASSERT_EQ(d->BeginScene(), D3D_OK);
    ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(quad_vertex)), D3D_OK);
    ASSERT_EQ(d->EndScene(), D3D_OK);
    d->SetTexture(0, nullptr);
    const auto px = read_surface(target.get());
    // Column 2 of row 1 is the first pixel of area a, and column 6 is the first one past its right
    // edge. Column 12 of row 6 is the last pixel of area b.
    EXPECT_EQ(px[1 * 16 + 2] & 0xFF, 0x40u);
    EXPECT_EQ(px[1 * 16 + 6] & 0xFF, 0x00u);
    EXPECT_EQ(px[6 * 16 + 12] & 0xFF, 0x80u);
    EXPECT_EQ(px[7 * 16 + 0] & 0xFF, 0x00u);

    // Mismatched pairs are refused.
    com<IDirect3DTexture9> other;
    // Only the width differs from the source, 8 against 16, and that is enough for a refusal.
    ASSERT_EQ(d->CreateTexture(8, 8, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, other.put(), nullptr), D3D_OK);
    EXPECT_EQ(d->UpdateTexture(sys.get(), other.get()), D3DERR_INVALIDCALL);
    // The textures match here, but the direction is wrong: the source has to be in system memory
    // and the destination in the DEFAULT pool.
    EXPECT_EQ(d->UpdateTexture(tex.get(), sys.get()), D3DERR_INVALIDCALL);

    // A scripted lock that hands out no bits (S_FALSE from the fault rule).
    machine_model m = default_machine_model();
    m.faults = {{"IDirect3DTexture9::LockRect", S_FALSE, false, 1}};
    scoped_machine_model model(m);
    // The call reports success and still gives a null pointer, so a caller that checks only the
    // result code would write through null.
    ASSERT_EQ(dyn->LockRect(0, &l, nullptr, D3DLOCK_DISCARD), D3D_OK);
    EXPECT_EQ(l.pBits, nullptr);
    dyn->UnlockRect(0);
}

// On an Ex device the shared-handle argument of a SYSTEMMEM texture can carry a pointer to the
// caller's own pixels. The texture then works on that memory directly.
TEST_F(D3d9, SystemMemoryTexturesOverTheCallersPixels) {
    auto d = device(true);
    // 8 x 4 pixels of 4 bytes make 128 bytes. The vector is declared before the texture and so
    // outlives it, which matters because the texture keeps using this memory.
    std::vector<uint8_t> pixels(8 * 4 * 4, 0x5A);
    void* p = pixels.data();
    com<IDirect3DTexture9> t;
    ASSERT_EQ(d->CreateTexture(8, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, t.put(), &p), D3D_OK);
    D3DLOCKED_RECT l;
    ASSERT_EQ(t->LockRect(0, &l, nullptr, D3DLOCK_READONLY), D3D_OK);
    // The same address comes back, so nothing was copied, and the pitch is exactly 8 * 4 = 32
    // bytes because the caller's rows have no padding.
    EXPECT_EQ(l.pBits, pixels.data());
    EXPECT_EQ(l.Pitch, 32);
    t->UnlockRect(0);
    com<IDirect3DTexture9> u;
    // Each of the three refusals changes one condition: the DEFAULT pool, a second level, and a
    // plain device.
    EXPECT_EQ(d->CreateTexture(8, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, u.put(), &p), D3DERR_INVALIDCALL);
    EXPECT_EQ(d->CreateTexture(8, 4, 2, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, u.put(), &p), D3DERR_INVALIDCALL);
    auto plain = device(false);
    EXPECT_EQ(plain->CreateTexture(8, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, u.put(), &p), D3DERR_INVALIDCALL);
}

// 9Ex DEFAULT textures made with a handle out get a process-unique shared
// handle; a plain device, or a handle to open, is refused.
TEST_F(D3d9, ExDefaultTexturesHandOutSharedHandles) {
    auto d = device(true);
    // Null on entry asks for a handle to be written; the two calls below must give different ones.
    HANDLE first = nullptr, second = nullptr;
    com<IDirect3DTexture9> a, b, c;
    ASSERT_EQ(d->CreateTexture(8, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, a.put(), &first),
              D3D_OK);
    ASSERT_EQ(d->CreateTexture(8, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, b.put(), &second),
              D3D_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // first is no longer null, so this call means opening an existing share instead of creating
    // one.
    EXPECT_EQ(d->CreateTexture(8, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, c.put(), &first),
              D3DERR_INVALIDCALL);
    HANDLE none = nullptr;
    auto plain = device(false);
    EXPECT_EQ(plain->CreateTexture(8, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, c.put(), &none),
              D3DERR_INVALIDCALL);
    // The refused call must not have written a handle.
    EXPECT_EQ(none, nullptr);
}

// Plane positions for a 100 x 50 surface: pitch 128 (the row rounded up to
// 64 bytes); chroma planes of the IMC layouts on 16-row boundaries: the
// first at row 64, IMC1/IMC3's second at row 64 + 32 (not at row
// align16(75) = 80, where it would overlap the first one's 25 rows).
TEST(D3d9Fourcc, LayoutsOfThePlanarFormats) {
    // The offsets follow from the pitch of 128. I420 has 128 * 50 = 6400 bytes of luma, then two
    // planes of 64 * 25 = 1600, so 8000 and 9600. IMC1 puts its planes at 64 * 128 = 8192 and 96 *
    // 128 = 12288 and ends 25 * 128 = 3200 bytes later, at 15488. IMC2 and IMC4 hold both planes
    // side by side in each 128-byte row, 64 apart, and end at 8192 + 3200 = 11392.
    struct row {
        DWORD f;
        size_t u, v;
        uint32_t chroma_pitch;
        size_t bytes;
    } rows[] = {
        {kFourccI420, 6400, 8000, 64, 9600},
        {kFourccIYUV, 6400, 8000, 64, 9600},
        {kFourccYV12, 8000, 6400, 64, 9600},
        {kFourccNV12, 6400, 6400, 128, 9600},
        {kFourccIMC1, 12288, 8192, 128, 15488},
        {kFourccIMC3, 8192, 12288, 128, 15488},
        {kFourccIMC2, 8192 + 64, 8192, 128, 11392},
        {kFourccIMC4, 8192, 8192 + 64, 128, 11392},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.f);
        // NV12 reports the same offset for U and V because both share one interleaved plane; V is
        // the second byte of each pair.
        const auto l = describe_fourcc(r.f, 100, 50);
        EXPECT_EQ(l.pitch, 128u);
        EXPECT_EQ(l.u_offset, r.u);
        EXPECT_EQ(l.v_offset, r.v);
        EXPECT_EQ(l.chroma_pitch, r.chroma_pitch);
        EXPECT_EQ(l.bytes, r.bytes);
    }
    // Packed formats take two bytes per pixel: 100 * 2 = 200, rounded up to 256. The list includes
    // the aliases, which must give the same layout as the format they stand for.
    for (DWORD f : {DWORD(D3DFMT_YUY2), kFourccYUYV, kFourccYUNV, kFourccV422, DWORD(D3DFMT_UYVY), kFourccY422,
                    kFourccUYNV, kFourccHDYC}) {
        const auto l = describe_fourcc(f, 100, 50);
        EXPECT_TRUE(l.packed);
        EXPECT_EQ(l.pitch, 256u);
        EXPECT_EQ(l.bytes, 256u * 50);
    }
    // A size of 0 bytes is how the function says that there is no layout; it has no separate error
    // code.
    EXPECT_EQ(describe_fourcc(kFourccI420, 101, 50).bytes, 0u);  // odd sizes have no 4:2:0 layout
    EXPECT_EQ(describe_fourcc(D3DFMT_YUY2, 101, 50).bytes, 0u);
    // An odd height is fine for a packed format, since chroma is halved only across a row. An odd
    // width would split a pixel pair.
    EXPECT_EQ(describe_fourcc(D3DFMT_YUY2, 100, 51).bytes, 256u * 51);
    EXPECT_EQ(describe_fourcc(MAKEFOURCC('X', 'X', 'X', 'X'), 100, 50).bytes, 0u);
    // Aliases fold into one code, so that later comparisons need to know only that one.
    EXPECT_EQ(canonical_fourcc(kFourccHDYC), DWORD(D3DFMT_UYVY));
    EXPECT_EQ(canonical_fourcc(kFourccIYUV), kFourccI420);
}

TEST_F(D3d9, StretchRectConvertsFourccSurfacesAsLibyuv) {
    // Both sizes are even, as 4:2:0 requires, and the width is no multiple of 64, so a conversion
    // that ignored the pitch would read padding.
    constexpr int W = 20, H = 10;
    // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    std::vector<uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    for (auto& b : y) b = static_cast<uint8_t>(rng());
    for (auto& b : u) b = static_cast<uint8_t>(rng());
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> expected(W * H * 4);
    // The reference is computed from plain I420 planes once; libyuv's ARGB lies in memory as blue,
    // green, red, alpha.
    ASSERT_EQ(libyuv::I420ToARGB(y.data(), W, u.data(), W / 2, v.data(), W / 2, expected.data(), W * 4, W, H), 0);
    // The packed surfaces get the same chroma on both rows of a block, so one
    // expectation serves every layout.
    auto d = device(false, 0, nullptr, W, H);
    com<IDirect3DSurface9> target;
    ASSERT_EQ(d->CreateRenderTarget(W, H, D3DFMT_X8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    for (DWORD f : {kFourccI420, kFourccYV12, kFourccNV12, kFourccIMC1, kFourccIMC2, kFourccIMC3, kFourccIMC4,
                    DWORD(D3DFMT_YUY2), DWORD(D3DFMT_UYVY)}) {
        SCOPED_TRACE(f);
        const bool packed = f == D3DFMT_YUY2 || f == D3DFMT_UYVY;
        com<IDirect3DSurface9> s;
        ASSERT_EQ(d->CreateOffscreenPlainSurface(W, H, static_cast<D3DFORMAT>(f), D3DPOOL_DEFAULT, s.put(), nullptr),
                  D3D_OK);
        D3DLOCKED_RECT l;
        ASSERT_EQ(s->LockRect(&l, nullptr, 0), D3D_OK);
        auto* base = static_cast<uint8_t*>(l.pBits);
        const auto layout = describe_fourcc(f, W, H);
        // The lock and the layout description must agree on the pitch, because the writes below
        // take the pitch from the lock and the plane offsets from the description.
        ASSERT_EQ(static_cast<uint32_t>(l.Pitch), layout.pitch);
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                // One chroma sample serves a 2 x 2 block. For r = 3 and c = 5 the index is 1 * 10
                // + 2 = 12.
                const uint8_t Y = y[r * W + c], U = u[(r / 2) * (W / 2) + c / 2], V = v[(r / 2) * (W / 2) + c / 2];
                if (packed) {
                    // Two pixels share a group of four bytes, which starts at the even column: c =
                    // 5 gives (5 & ~1) * 2 = 8.
                    uint8_t* g = base + r * l.Pitch + (c & ~1) * 2;
                    // YUY2 stores Y0 U Y1 V, so luma goes to byte 0 or 2; UYVY shifts it to byte 1
                    // or 3. U and V are written by both pixels of the pair with the same value.
                    if (f == D3DFMT_YUY2) g[(c & 1) * 2] = Y, g[1] = U, g[3] = V;
                    else g[(c & 1) * 2 + 1] = Y, g[0] = U, g[2] = V;
                    continue;
                }
                base[r * l.Pitch + c] = Y;
                if (layout.interleaved) {
                    // The even column is the byte offset of the U and V pair, since each pair
                    // covers two pixels and takes two bytes.
                    base[layout.u_offset + (r / 2) * layout.chroma_pitch + (c & ~1)] = U;
                    base[layout.u_offset + (r / 2) * layout.chroma_pitch + (c & ~1) + 1] = V;
                } else {
                    // Separate planes need no case for each format: the order of U and V and the
                    // IMC spacing are already in the two offsets and the chroma pitch.
                    base[layout.u_offset + (r / 2) * layout.chroma_pitch + c / 2] = U;
                    base[layout.v_offset + (r / 2) * layout.chroma_pitch + c / 2] = V;
                }
            }
        s->UnlockRect();
        ASSERT_EQ(d->StretchRect(s.get(), nullptr, target.get(), nullptr, D3DTEXF_NONE), D3D_OK);
        const auto px = read_surface(target.get());
        int worst = 0;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                // Packed rows carry their own chroma: compare against the block's rows alike.
                for (int k = 0; k < 3; ++k) {
                    // k runs over blue, green and red, from the low byte up, which is the byte
                    // order of the reference. Alpha is left out because the target is X8R8G8B8.
                    const int got = (px[r * W + c] >> (8 * k)) & 0xFF;
                    const int want = expected[(r * W + c) * 4 + k];
                    worst = std::max(worst, std::abs(got - want));
                }
            }
        // Only the largest difference is kept, and it must be 0: the conversion has to match
        // libyuv bit for bit, not just closely.
        EXPECT_EQ(worst, 0);
    }
    // Into a FOURCC surface, or from system memory: refused.
    com<IDirect3DSurface9> yuv, sys;
    // These two surfaces serve the refused directions: one has a FOURCC format as the destination,
    // the other is an ordinary RGB source in the wrong pool.
    ASSERT_EQ(d->CreateOffscreenPlainSurface(W, H, D3DFMT_YUY2, D3DPOOL_DEFAULT, yuv.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->CreateOffscreenPlainSurface(W, H, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, sys.put(), nullptr), D3D_OK);
    EXPECT_EQ(d->StretchRect(target.get(), nullptr, yuv.get(), nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
    EXPECT_EQ(d->StretchRect(sys.get(), nullptr, target.get(), nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
    com<IDirect3DSurface9> odd;
    // 21 is odd, so no 4:2:0 layout exists and creation fails instead of rounding the size.
    EXPECT_EQ(d->CreateOffscreenPlainSurface(21, 10, static_cast<D3DFORMAT>(kFourccI420), D3DPOOL_DEFAULT, odd.put(),
                                             nullptr),
              D3DERR_INVALIDCALL);
}

TEST_F(D3d9, RefusedFourccSurfacesFailCreation) {
    machine_model m = default_machine_model();
    // I420 and IYUV name the same layout and both are listed. YV12 has the same planes in the
    // other order and is not listed, so it must still be created.
    m.adapters[0].d3d9.refused_formats = {kFourccI420, kFourccIYUV};
    scoped_machine_model model(m);
    auto d = device(false);
    for (DWORD f : {kFourccI420, kFourccIYUV, kFourccYV12}) {
        com<IDirect3DSurface9> s;
        EXPECT_EQ(d->CreateOffscreenPlainSurface(64, 32, static_cast<D3DFORMAT>(f), D3DPOOL_DEFAULT, s.put(), nullptr),
                  f == kFourccYV12 ? D3D_OK : D3DERR_INVALIDCALL);
    }
}

// Draws random textures one to one in five formats and compares every pixel exactly. A quad off by
// half a pixel would blend neighbouring texels, and random data makes that visible.
TEST_F(D3d9, QuadsFollowTheHalfPixelRuleAndTheChannelRules) {
    constexpr UINT W = 12, H = 6;
    auto d = device(false, 0, nullptr, W, H);
    com<IDirect3DSurface9> target;
    ASSERT_EQ(d->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->SetRenderTarget(0, target.get()), D3D_OK);
    com<IDirect3DPixelShader9> ps;
    const auto code = program_code("test9.ps2.sample0", program_stage::pixel);
    // The program's bytes go in where compiled shader code would; the device finds the registered
    // function from them.
    ASSERT_EQ(d->CreatePixelShader(reinterpret_cast<const DWORD*>(code.data()), ps.put()), D3D_OK);
    std::mt19937 rng(3);

    struct row {
        D3DFORMAT format;
        UINT bpp;
    } rows[] = {{D3DFMT_A8R8G8B8, 4}, {D3DFMT_X8R8G8B8, 4}, {D3DFMT_L8, 1}, {D3DFMT_A8L8, 2}, {D3DFMT_R5G6B5, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.format);
        std::vector<uint8_t> bytes(W * H * r.bpp);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        auto tex = filled_texture(d.get(), W, H, r.format, bytes, r.bpp);
        // Linear filtering at 1:1 must still give the texels themselves.
        d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
        // Linear filtering is what makes the test strict: the sample point has to hit the texel
        // centre exactly for the neighbours to weigh nothing. Clamping keeps the edge pixels from
        // mixing in the opposite side.
        d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
        d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
        d->SetPixelShader(ps.get());
        d->SetTexture(0, tex.get());
        d->SetFVF(kQuadFvf);
        quad_vertex q[4];
        make_quad(q, 0, 0, W, H);
        ASSERT_EQ(d->BeginScene(), D3D_OK);
        ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(quad_vertex)), D3D_OK);
        ASSERT_EQ(d->EndScene(), D3D_OK);
        const auto px = read_surface(target.get());
        for (UINT i = 0; i < W * H; ++i) {
            const uint8_t* t = &bytes[i * r.bpp];
            uint32_t want = 0;
            // Channels that a format lacks are filled by the Direct3D 9 rules: missing alpha reads
            // as 255, and luminance is repeated in red, green and blue. Multiplying by 0x010101
            // does the repeating, so 0x40 becomes 0x404040.
            switch (r.format) {
                case D3DFMT_A8R8G8B8: std::memcpy(&want, t, 4); break;
                case D3DFMT_X8R8G8B8: std::memcpy(&want, t, 4), want |= 0xFF000000u; break;
                case D3DFMT_L8: want = 0xFF000000u | t[0] * 0x010101u; break;
                case D3DFMT_A8L8: want = (uint32_t{t[1]} << 24) | t[0] * 0x010101u; break;
                default: {
                    const uint32_t v = t[0] | (uint32_t{t[1]} << 8);
                    // Scales a 5 or 6 bit value to 8 bits with rounding, in whole numbers. For x =
                    // 16 and max = 31 it is (8160 + 31) / 62 = 132, where the exact value is
                    // 131.6.
                    auto e = [](uint32_t x, uint32_t max) { return (x * 255 * 2 + max) / (2 * max); };
                    want = 0xFF000000u | (e(v >> 11, 31) << 16) | (e((v >> 5) & 63, 63) << 8) | e(v & 31, 31);
                }
            }
            ASSERT_EQ(px[i], want) << "pixel " << i;
        }
    }
    d->SetPixelShader(nullptr);
    d->SetTexture(0, nullptr);
}

// An AUTOGENMIPMAP render target shows one level; minified draws read its
// generated chain (2 x 2 box means), rebuilt after every change of level 0.
TEST_F(D3d9, GeneratedMipChainsFollowLevelZero) {
    constexpr UINT S = 8;
    auto d = device(false, 0, nullptr, S, S);
    com<IDirect3DTexture9> bad;
    // With generated mipmaps the caller may ask for 0 levels or 1, not for a chain of 2. The
    // second refusal has a valid count and fails on the R5G6B5 format.
    EXPECT_EQ(d->CreateTexture(S, S, 2, D3DUSAGE_RENDERTARGET | D3DUSAGE_AUTOGENMIPMAP, D3DFMT_A8R8G8B8,
                               D3DPOOL_DEFAULT, bad.put(), nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(d->CreateTexture(S, S, 0, D3DUSAGE_AUTOGENMIPMAP, D3DFMT_R5G6B5, D3DPOOL_DEFAULT, bad.put(), nullptr),
              D3DERR_INVALIDCALL);
    com<IDirect3DTexture9> chain;
    ASSERT_EQ(d->CreateTexture(S, S, 0, D3DUSAGE_RENDERTARGET | D3DUSAGE_AUTOGENMIPMAP, D3DFMT_A8R8G8B8,
                               D3DPOOL_DEFAULT, chain.put(), nullptr),
              D3D_OK);
    // The chain exists but is hidden: creation asked for 0 levels, the full chain, and the texture
    // still reports one.
    EXPECT_EQ(chain->GetLevelCount(), 1u);
    com<IDirect3DSurface9> level0, target;
    ASSERT_EQ(chain->GetSurfaceLevel(0, level0.put()), D3D_OK);
    // A single pixel as the target makes the draw shrink eight texels to one in each direction,
    // which selects level log2(8) = 3, the 1 x 1 top.
    ASSERT_EQ(d->CreateRenderTarget(1, 1, D3DFMT_A8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    com<IDirect3DPixelShader9> ps;
    const auto code = program_code("test9.ps2.sample0", program_stage::pixel);
    ASSERT_EQ(d->CreatePixelShader(reinterpret_cast<const DWORD*>(code.data()), ps.put()), D3D_OK);
    // Two fills of level 0 (left half and right half in two colours), each
    // drawn 8:1 onto one pixel: the top level's mean each time.
    const struct {
        // The mean is taken for each channel: (0x20 + 0x60) / 2 = 0x40, (0x40 + 0x80) / 2 = 0x60,
        // (0x60 + 0xA0) / 2 = 0x80. Black and white give 127.5, hence 0x80.
        D3DCOLOR left, right, mean;
    } rows[] = {{0xFF000000u, 0xFFFFFFFFu, 0xFF808080u}, {0xFF204060u, 0xFF6080A0u, 0xFF406080u}};
    for (const auto& r : rows) {
        const RECT left{0, 0, S / 2, S}, right{S / 2, 0, S, S};
        // The fill goes through the surface of level 0, not through the texture, and must still
        // count as a change. If it did not, the second row would read the first row's mean again.
        ASSERT_EQ(d->ColorFill(level0.get(), &left, r.left), D3D_OK);
        ASSERT_EQ(d->ColorFill(level0.get(), &right, r.right), D3D_OK);
        ASSERT_EQ(d->SetRenderTarget(0, target.get()), D3D_OK);
        for (auto state : {D3DSAMP_MAGFILTER, D3DSAMP_MINFILTER, D3DSAMP_MIPFILTER})
            d->SetSamplerState(0, state, D3DTEXF_LINEAR);
        d->SetPixelShader(ps.get());
        d->SetTexture(0, chain.get());
        d->SetFVF(kQuadFvf);
        quad_vertex q[4];
        make_quad(q, 0, 0, 1, 1);
        ASSERT_EQ(d->BeginScene(), D3D_OK);
        ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(quad_vertex)), D3D_OK);
        ASSERT_EQ(d->EndScene(), D3D_OK);
        const auto px = read_surface(target.get());
        // Each channel may be off by one, because a mean such as 127.5 can be rounded either way,
        // and rounding happens at each level.
        for (int k = 0; k < 32; k += 8)
            EXPECT_NEAR(int((px[0] >> k) & 0xFF), int((r.mean >> k) & 0xFF), 1) << std::hex << px[0];
        d->SetTexture(0, nullptr);
    }
    d->SetPixelShader(nullptr);
}

// Runs the draw without a pixel shader, so that texture stage 0 combines texture and diffuse
// colour, then adds alpha blending, culling and the scissor on the same target.
TEST_F(D3d9, FixedFunctionStageAndBlending) {
    constexpr UINT W = 8, H = 4;
    auto d = device(false, 0, nullptr, W, H);
    com<IDirect3DSurface9> target;
    ASSERT_EQ(d->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->SetRenderTarget(0, target.get()), D3D_OK);
    std::vector<uint8_t> texel(W * H * 4);
    // The bytes are blue 200, green 100, red 50 and alpha 255, which read as the word 0xFF3264C8
    // in the table.
    for (UINT i = 0; i < W * H; ++i) texel[4 * i] = 200, texel[4 * i + 1] = 100, texel[4 * i + 2] = 50, texel[4 * i + 3] = 255;
    auto tex = filled_texture(d.get(), W, H, D3DFMT_A8R8G8B8, texel, 4);
    d->SetTexture(0, tex.get());
    d->SetFVF(kQuadFvf);
    quad_vertex q[4];

    // A row sets the stage operations, the diffuse colour and the blending, and gives the pixel
    // expected everywhere. Blending with alpha 128 over opaque black gives red 50 * 128 / 255 = 25
    // (0x19). Alpha is blended with the same factors: 128 * 128 / 255 + 255 * 127 / 255 = 191
    // (0xBF).
    struct row {
        const char* what;
        DWORD colorop, alphaop;
        DWORD diffuse;
        bool blend;
        uint32_t background, expected;
    } rows[] = {
        {"select texture", D3DTOP_SELECTARG1, D3DTOP_SELECTARG1, 0x80FF0000, false, 0, 0xFF3264C8},
        {"modulate by white", D3DTOP_MODULATE, D3DTOP_MODULATE, 0xFFFFFFFF, false, 0, 0xFF3264C8},
        // 100 x 128 / 255 = 50.2 and alpha 128.
        {"modulate by half", D3DTOP_MODULATE, D3DTOP_MODULATE, 0x80808080, false, 0, 0x80193264},
        // Alpha 128 over opaque black: half the texture; alpha a * a + (1 - a).
        {"blend alpha 128", D3DTOP_SELECTARG1, D3DTOP_SELECTARG2, 0x80FFFFFF, true, 0xFF000000, 0xBF193264},
        {"blend alpha 0", D3DTOP_SELECTARG1, D3DTOP_SELECTARG2, 0x00FFFFFF, true, 0xFF102030, 0xFF102030},
        {"diffuse only", D3DTOP_DISABLE, D3DTOP_DISABLE, 0xFF0A0B0C, false, 0, 0xFF0A0B0C},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clearing first puts the row's background under the quad; for the blended rows it is the
        // second input.
        ASSERT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, r.background, 0, 0), D3D_OK);
        // Every state that a row depends on is set again, so no row inherits anything from the one
        // before it. A disabled stage 0 passes the diffuse colour through.
        d->SetTextureStageState(0, D3DTSS_COLOROP, r.colorop);
        d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
        d->SetTextureStageState(0, D3DTSS_ALPHAOP, r.alphaop);
        d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        d->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
        d->SetRenderState(D3DRS_ALPHABLENDENABLE, r.blend);
        d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        make_quad(q, 0, 0, W, H, r.diffuse);
        ASSERT_EQ(d->BeginScene(), D3D_OK);
        ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(quad_vertex)), D3D_OK);
        ASSERT_EQ(d->EndScene(), D3D_OK);
        const auto px = read_surface(target.get());
        for (UINT i = 0; i < W * H; ++i) {
            for (int k = 0; k < 32; k += 8)
                ASSERT_NEAR(int((px[i] >> k) & 0xFF), int((r.expected >> k) & 0xFF), 1) << "pixel " << i;
        }
    }
    // Counter-clockwise triangles are culled by default; a scissor clips.
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, 0);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_DISABLE);
    ASSERT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 0, 0), D3D_OK);
    make_quad(q, 0, 0, W, H, 0xFFFFFFFF);
    // Top left, bottom left, top right runs counter-clockwise on a target whose y axis points
    // down. The triangle covers pixel 0, so that pixel stays black only if culling removed it.
    quad_vertex ccw[3] = {q[0], q[2], q[1]};
    ASSERT_EQ(d->BeginScene(), D3D_OK);
    ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, ccw, sizeof(quad_vertex)), D3D_OK);
    EXPECT_EQ(read_surface(target.get())[0], 0xFF000000u);
    // The right and bottom edges are exclusive, so the white quad may reach only columns 2 to 4
    // and rows 1 and 2.
    const RECT scissor{2, 1, 5, 3};
    d->SetScissorRect(&scissor);
    d->SetRenderState(D3DRS_SCISSORTESTENABLE, 1);
    ASSERT_EQ(d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, q, sizeof(quad_vertex)), D3D_OK);
    ASSERT_EQ(d->EndScene(), D3D_OK);
    const auto px = read_surface(target.get());
    for (int y = 0; y < int(H); ++y)
        for (int x = 0; x < int(W); ++x)
            EXPECT_EQ(px[size_t(y) * W + size_t(x)] == 0xFFFFFFFFu, x >= 2 && x < 5 && y >= 1 && y < 3) << x << "," << y;
    d->SetTexture(0, nullptr);
}

TEST_F(D3d9, VertexBuffersShaderModelsConstantsAndPixelPositions) {
    constexpr UINT W = 6, H = 3;
    machine_model m = default_machine_model();
    // Lowers only the pixel shader version; the block below gets a device with this profile, and
    // the rest of the test uses the default one.
    m.adapters[0].d3d9.ps_major = 2;
    {
        scoped_machine_model model(m);
        auto d2 = device(false);
        com<IDirect3DPixelShader9> ps;
        auto c3 = program_code("test9.ps3.constant", program_stage::pixel);
        // The program itself is registered and intact, so the refusal comes from its model 3 on a
        // model 2 device.
        EXPECT_EQ(d2->CreatePixelShader(reinterpret_cast<const DWORD*>(c3.data()), ps.put()), D3DERR_INVALIDCALL);
        auto c2 = program_code("test9.ps2.sample0", program_stage::pixel);
        EXPECT_EQ(d2->CreatePixelShader(reinterpret_cast<const DWORD*>(c2.data()), ps.put()), D3D_OK);
        c2.back() ^= 1;  // damaged checksum
        EXPECT_EQ(d2->CreatePixelShader(reinterpret_cast<const DWORD*>(c2.data()), ps.put()), D3DERR_INVALIDCALL);
    }
    auto d = device(false, 0, nullptr, W, H);
    com<IDirect3DSurface9> target;
    ASSERT_EQ(d->CreateRenderTarget(W, H, D3DFMT_A8R8G8B8, 0, 0, 1, target.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->SetRenderTarget(0, target.get()), D3D_OK);
    com<IDirect3DPixelShader9> constant, position;
    auto cc = program_code("test9.ps3.constant", program_stage::pixel);
    auto cp = program_code("test9.ps3.position", program_stage::pixel);
    ASSERT_EQ(d->CreatePixelShader(reinterpret_cast<const DWORD*>(cc.data()), constant.put()), D3D_OK);
    ASSERT_EQ(d->CreatePixelShader(reinterpret_cast<const DWORD*>(cp.data()), position.put()), D3D_OK);
    // In the target these become 1.0 = 0xFF, 0.5 = 0x80 and 0.25 = 0x40, which gives the
    // 0xFFFF8040 expected further down.
    const float c2[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    ASSERT_EQ(d->SetPixelShaderConstantF(2, c2, 1), D3D_OK);
    // Two vectors from register 255 would also need register 256. The call is refused as a whole
    // range.
    EXPECT_EQ(d->SetPixelShaderConstantF(255, c2, 2), D3DERR_INVALIDCALL);

    com<IDirect3DVertexBuffer9> vb;
    // Room for exactly the four vertices of one quad, which the draw past the end relies on.
    ASSERT_EQ(d->CreateVertexBuffer(4 * sizeof(quad_vertex), D3DUSAGE_WRITEONLY, kQuadFvf, D3DPOOL_DEFAULT, vb.put(),
                                    nullptr),
              D3D_OK);
    void* p = nullptr;
    // An offset and size of 0 lock the whole buffer, so make_quad can write its vertices straight
    // into it.
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
    make_quad(static_cast<quad_vertex*>(p), 0, 0, W, H);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    d->SetStreamSource(0, vb.get(), 0, sizeof(quad_vertex));
    d->SetFVF(kQuadFvf);
    EXPECT_EQ(d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3DERR_INVALIDCALL);  // outside a scene
    ASSERT_EQ(d->BeginScene(), D3D_OK);
    // Scenes do not nest; the refused call leaves the first scene open, and the draws below still
    // run in it.
    EXPECT_EQ(d->BeginScene(), D3DERR_INVALIDCALL);
    d->SetPixelShader(constant.get());
    ASSERT_EQ(d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
    // Index 7 is pixel (1, 1) in rows of 6, a pixel inside the quad.
    EXPECT_EQ(read_surface(target.get())[7], 0xFFFF8040u);
    // Two triangles of a strip need four vertices. Starting at 1 they would be 1 to 4, and the
    // last one in the buffer is 3.
    EXPECT_EQ(d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 1, 2), D3DERR_INVALIDCALL);  // past the buffer's end
    d->SetPixelShader(position.get());
    ASSERT_EQ(d->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
    ASSERT_EQ(d->EndScene(), D3D_OK);
    const auto px = read_surface(target.get());
    // The first pixel sees position (0, 0). Half a pixel of offset would show here as a non-zero
    // channel.
    EXPECT_EQ(px[0], 0xFF000000u);
    EXPECT_EQ(px[2 * W + 5], 0xFF050200u);  // the pixel (5, 2) sees its own integer position
    d->SetPixelShader(nullptr);
    d->SetStreamSource(0, nullptr, 0, 0);
}

// Takes a plain device through its life cycle: working, lost, ready for a reset, working again,
// and finally hung. The order matters, since each check depends on the state the previous event
// left.
TEST_F(D3d9, PlainDeviceLossAndReset) {
    auto d = device(false);
    EXPECT_EQ(d->TestCooperativeLevel(), D3D_OK);
    EXPECT_EQ(d->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    script_d3d9_devices(d3d9_event::lose);
    EXPECT_EQ(d->TestCooperativeLevel(), D3DERR_DEVICELOST);
    EXPECT_EQ(d->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
    // Drawing calls still succeed while lost.
    EXPECT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 0, 0), D3D_OK);
    D3DPRESENT_PARAMETERS p;
    p.hDeviceWindow = window_;
    p.BackBufferWidth = 40;
    p.BackBufferHeight = 20;
    // While the device is lost even valid parameters cannot reset it. The script must first allow
    // it, and then the cooperative level changes from DEVICELOST to DEVICENOTRESET.
    EXPECT_EQ(d->Reset(&p), D3DERR_DEVICELOST);
    script_d3d9_devices(d3d9_event::allow_reset);
    EXPECT_EQ(d->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
    {
        // A DEFAULT-pool resource still held blocks the reset.
        com<IDirect3DTexture9> t;
        ASSERT_EQ(d->CreateTexture(4, 4, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, t.put(), nullptr), D3D_OK);
        // The parameters are the ones that succeed below, so the held texture is the cause.
        // Leaving the block releases it and the back buffer reference.
        EXPECT_EQ(d->Reset(&p), D3DERR_INVALIDCALL);
        com<IDirect3DSurface9> bb;
        ASSERT_EQ(d->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, bb.put()), D3D_OK);
    }
    com<IDirect3DTexture9> sys;  // system memory does not
    ASSERT_EQ(d->CreateTexture(4, 4, 1, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, sys.put(), nullptr), D3D_OK);
    ASSERT_EQ(d->Reset(&p), D3D_OK);
    EXPECT_EQ(d->TestCooperativeLevel(), D3D_OK);
    com<IDirect3DSurface9> bb;
    ASSERT_EQ(d->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, bb.put()), D3D_OK);
    D3DSURFACE_DESC desc;
    bb->GetDesc(&desc);
    // The back buffer has the width from the reset, 40, and not the window's 32.
    EXPECT_EQ(desc.Width, 40u);
    EXPECT_EQ(d->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    // A hang on a plain device reads as a loss that no reset mends.
    script_d3d9_devices(d3d9_event::hang);
    EXPECT_EQ(d->TestCooperativeLevel(), D3DERR_DEVICELOST);
    // Drops the back buffer first, so that a held DEFAULT resource cannot be the reason for the
    // refusal and the code shows the hang itself.
    bb.reset();
    EXPECT_EQ(d->Reset(&p), D3DERR_DEVICELOST);
}

// Ex devices report their condition through CheckDeviceState and PresentEx. Two devices on
// different adapters show which events stay with one adapter.
TEST_F(D3d9, ExDeviceStates) {
    win::scoped_display_model display(two_monitors());
    scoped_machine_model model(two_adapters());
    auto d = device(true, 0);
    com<IDirect3DDevice9Ex> ex;
    ASSERT_EQ(d->QueryInterface(IID_IDirect3DDevice9Ex, reinterpret_cast<void**>(ex.put())), S_OK);
    // Ordinal 2 and not 1, because ordinal 1 is the first adapter again on its other monitor.
    auto other = device(true, 2);  // the second adapter's device
    com<IDirect3DDevice9Ex> other_ex;
    ASSERT_EQ(other->QueryInterface(IID_IDirect3DDevice9Ex, reinterpret_cast<void**>(other_ex.put())), S_OK);
    EXPECT_EQ(ex->CheckDeviceState(window_), D3D_OK);
    // 9Ex devices are not lost.
    script_d3d9_devices(d3d9_event::lose);
    EXPECT_EQ(ex->CheckDeviceState(window_), D3D_OK);
    set_window_occluded(window_, true);
    // Occlusion follows the window and ends as soon as the mark is taken off; no reset is needed.
    EXPECT_EQ(ex->CheckDeviceState(window_), S_PRESENT_OCCLUDED);
    EXPECT_EQ(ex->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_PRESENT_OCCLUDED);
    set_window_occluded(window_, false);
    EXPECT_EQ(ex->CheckDeviceState(window_), D3D_OK);
    const LUID first{0x111, 0};
    // The LUID limits the event to devices of the first adapter, so the other one must still
    // answer D3D_OK.
    script_d3d9_devices(d3d9_event::change_mode, &first);
    EXPECT_EQ(other_ex->CheckDeviceState(window_), D3D_OK);
    EXPECT_EQ(ex->CheckDeviceState(window_), S_PRESENT_MODE_CHANGED);
    // The mode change is still reported after CheckDeviceState has returned it. It stays until
    // ResetEx clears it.
    EXPECT_EQ(ex->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_PRESENT_MODE_CHANGED);
    {
        // 9Ex resets with resources alive.
        com<IDirect3DTexture9> t;
        ASSERT_EQ(d->CreateTexture(4, 4, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, t.put(), nullptr), D3D_OK);
        D3DPRESENT_PARAMETERS p;
        p.hDeviceWindow = window_;
        EXPECT_EQ(ex->ResetEx(&p, nullptr), D3D_OK);
    }
    EXPECT_EQ(ex->CheckDeviceState(window_), D3D_OK);
    // A hang on one adapter leaves the other alone.
    script_d3d9_devices(d3d9_event::hang, &first);
    EXPECT_EQ(ex->CheckDeviceState(window_), D3DERR_DEVICEHUNG);
    EXPECT_EQ(ex->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), D3DERR_DEVICEHUNG);
    D3DPRESENT_PARAMETERS p;
    // Unlike a mode change, a hang survives ResetEx, so this step has to come after the checks
    // that need a working first device.
    EXPECT_EQ(ex->ResetEx(&p, nullptr), D3DERR_DEVICEHUNG);
    EXPECT_EQ(other_ex->CheckDeviceState(window_), D3D_OK);
    // A null LUID addresses no single adapter, so the event reaches the second adapter's device
    // too.
    script_d3d9_devices(d3d9_event::remove, nullptr);
    EXPECT_EQ(other_ex->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), D3DERR_DEVICEREMOVED);
}

TEST_F(D3d9, FaultsReachTheCallsAndPresentShowsTheBackBuffer) {
    auto d = device(false);
    machine_model m = default_machine_model();
    // The rules name a call by interface and method. The flag decides how the failure arrives:
    // with false the call returns the code, with true it throws driver_fault.
    m.faults = {{"IDirect3DDevice9::Clear", D3DERR_INVALIDCALL, false, 1},
                {"IDirect3DDevice9::Present", E_FAIL, true, 1}};
    {
        scoped_machine_model model(m);
        EXPECT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 0, 0), D3DERR_INVALIDCALL);
        EXPECT_THROW(d->Present(nullptr, nullptr, nullptr, nullptr), driver_fault);
    }
    ASSERT_EQ(d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF336699, 0, 0), D3D_OK);
    // Only the difference is compared, so the Present that threw does not matter, whether it was
    // counted or not.
    const uint64_t before = d3d9_present_count(d.get());
    ASSERT_EQ(d->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
    EXPECT_EQ(d3d9_present_count(d.get()), before + 1);
    win::surface shown;
    ASSERT_TRUE(win::read_window_pixels(window_, shown));
    // The two opposite corners of the 32 x 24 window show that the picture fills it. The top byte
    // is masked off because only the colour is being compared.
    EXPECT_EQ(shown.pixel(0, 0) & 0xFFFFFF, 0x336699u);
    EXPECT_EQ(shown.pixel(31, 23) & 0xFFFFFF, 0x336699u);
    // Objects are counted per device.
    EXPECT_EQ(d3d9_live_objects(d.get()), 0);
    com<IDirect3DTexture9> t;
    ASSERT_EQ(d->CreateTexture(4, 4, 0, 0, D3DFMT_L8, D3DPOOL_SYSTEMMEM, t.put(), nullptr), D3D_OK);
    // Levels 0 asks for the full chain, 4, 2 and 1. The three levels still count as one live
    // object.
    EXPECT_EQ(t->GetLevelCount(), 3u);
    EXPECT_EQ(d3d9_live_objects(d.get()), 1);
    t.reset();
    EXPECT_EQ(d3d9_live_objects(d.get()), 0);
}

}  // namespace
