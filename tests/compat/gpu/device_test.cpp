// The software device's resources, usage rules, views, copies, mips, shared
// handles, programs, compute, faults and live counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "compat/gpu/formats.h"
#include "tests/compat/gpu/gpu_test_util.h"

namespace {

using namespace gputest;

// Builds a texture description from the fields these tests vary. The defaults give a one-level,
// shader-readable texture that the CPU cannot map, so a row spells out just what it changes.
// ArraySize and the other fields not set here keep what the struct's own definition gives them;
// the array test sets ArraySize itself.
D3D11_TEXTURE2D_DESC tex(UINT w, UINT h, DXGI_FORMAT f, D3D11_USAGE usage = D3D11_USAGE_DEFAULT,
                         UINT bind = D3D11_BIND_SHADER_RESOURCE, UINT cpu = 0, UINT mips = 1, UINT misc = 0) {
    D3D11_TEXTURE2D_DESC d;
    d.Width = w;
    d.Height = h;
    d.Format = f;
    d.Usage = usage;
    d.BindFlags = bind;
    d.CPUAccessFlags = cpu;
    d.MipLevels = mips;
    d.MiscFlags = misc;
    return d;
}

// Runs a table of descriptions through CreateTexture2D, each meant to pass or break one rule of
// size, format, usage, CPU access or mips. Accepted rows sit beside refused ones, so a check that
// refuses too much fails as surely as one that refuses too little.
TEST(GpuDevice, TextureCreationFollowsTheUsageRules) {
    device_set d;
    ASSERT_TRUE(d.make());
    struct row {
        const char* what;
        D3D11_TEXTURE2D_DESC desc;
        HRESULT expected;
    };
    // Limits are probed from both sides: a width of 16384 is accepted and 16385 refused. The mip
    // rows use 16 x 4, whose full chain is 5 levels, so asking for 6 is one too many, while 0 asks
    // for the whole chain and succeeds.
    const row rows[] = {
        {"plain R8", tex(16, 8, DXGI_FORMAT_R8_UNORM), S_OK},
        {"zero width", tex(0, 8, DXGI_FORMAT_R8_UNORM), E_INVALIDARG},
        {"zero height", tex(8, 0, DXGI_FORMAT_R8_UNORM), E_INVALIDARG},
        {"oversized", tex(16385, 8, DXGI_FORMAT_B8G8R8A8_UNORM), E_INVALIDARG},
        {"largest", tex(16384, 1, DXGI_FORMAT_R8_UNORM), S_OK},
        {"unknown format", tex(8, 8, DXGI_FORMAT_UNKNOWN), E_INVALIDARG},
        {"NV12 odd width", tex(15, 8, DXGI_FORMAT_NV12), E_INVALIDARG},
        {"NV12 odd height", tex(16, 9, DXGI_FORMAT_NV12), E_INVALIDARG},
        {"NV12", tex(16, 8, DXGI_FORMAT_NV12), S_OK},
        {"packed 4:2:2 odd width", tex(15, 8, DXGI_FORMAT_G8R8_G8B8_UNORM), E_INVALIDARG},
        {"packed 4:2:2", tex(16, 8, DXGI_FORMAT_R8G8_B8G8_UNORM), S_OK},
        {"default with CPU access", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE), E_INVALIDARG},
        {"dynamic", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE), S_OK},
        {"dynamic readable", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ), E_INVALIDARG},
        {"dynamic with mips", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE, 2), E_INVALIDARG},
        {"staging bound", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_READ), E_INVALIDARG},
        {"staging without access", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, 0), E_INVALIDARG},
        {"full mip chain", tex(16, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0), S_OK},
        {"too many mips", tex(16, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 6), E_INVALIDARG},
        {"generate mips without target binding", tex(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS), E_INVALIDARG},
        {"shared staging", tex(8, 8, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 1, D3D11_RESOURCE_MISC_SHARED), E_INVALIDARG},
    };
    for (const row& r : rows) {
        com<ID3D11Texture2D> t;
        EXPECT_EQ(d.device->CreateTexture2D(&r.desc, nullptr, t.put()), r.expected) << r.what;
        // The out pointer has to agree with the result: a refused description must leave t empty,
        // and an accepted one must fill it.
        EXPECT_EQ(static_cast<bool>(t), SUCCEEDED(r.expected)) << r.what;
    }
    com<ID3D11Texture2D> chain;
    // A level count of 0 must come back from GetDesc as the real count. The longer side decides
    // it: the height of 4 is down to 1 after two halvings, but the width of 16 needs four, which
    // gives five levels.
    const auto full = tex(16, 4, DXGI_FORMAT_R8G8B8A8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 0);
    ASSERT_EQ(d.device->CreateTexture2D(&full, nullptr, chain.put()), S_OK);
    D3D11_TEXTURE2D_DESC got;
    chain->GetDesc(&got);
    EXPECT_EQ(got.MipLevels, 5u);  // 16, 8, 4, 2, 1
}

// Texture arrays (video-decode targets and their staging copies): one level
// a slice, no views; subresource k is slice k for maps, copies and updates.
TEST(GpuDevice, TextureArraysHoldOneLevelASlice) {
    device_set d;
    ASSERT_TRUE(d.make());
    // Starts from a 32 x 16 NV12 description and then sets ArraySize, which tex does not touch.
    // The bind flag has no default because it decides whether an array is accepted: decoder arrays
    // pass and shader-visible ones are refused.
    const auto array = [](UINT slices, UINT bind, UINT mips = 1, UINT misc = 0) {
        D3D11_TEXTURE2D_DESC t = tex(32, 16, DXGI_FORMAT_NV12, D3D11_USAGE_DEFAULT, bind, 0, mips, misc);
        t.ArraySize = slices;
        return t;
    };
    struct row {
        const char* what;
        D3D11_TEXTURE2D_DESC desc;
        HRESULT expected;
    };
    // Slice counts of 0 and 2049 are both refused. The mip row passes 0, a request for the full
    // chain, which conflicts with the one level a slice that arrays may have.
    const row rows[] = {
        {"decode targets", array(20, D3D11_BIND_DECODER), S_OK},
        {"no slices", array(0, D3D11_BIND_DECODER), E_INVALIDARG},
        {"too many slices", array(2049, D3D11_BIND_DECODER), E_INVALIDARG},
        {"shader-visible array", array(4, D3D11_BIND_SHADER_RESOURCE), E_INVALIDARG},
        {"array with mips", array(4, D3D11_BIND_DECODER, 0), E_INVALIDARG},
        {"shared array", array(4, D3D11_BIND_DECODER, 1, D3D11_RESOURCE_MISC_SHARED), E_INVALIDARG},
    };
    // The texture is declared inside the loop, so a decode array made by one row is released
    // before the next row runs.
    for (const row& r : rows) {
        com<ID3D11Texture2D> t;
        EXPECT_EQ(d.device->CreateTexture2D(&r.desc, nullptr, t.put()), r.expected) << r.what;
    }
    const D3D11_TEXTURE2D_DESC targets = array(20, D3D11_BIND_DECODER);
    com<ID3D11Texture2D> t;
    ASSERT_EQ(d.device->CreateTexture2D(&targets, nullptr, t.put()), S_OK);
    // Slice 7 gets a picture; the staging copy of slice 7 holds it, of slice 8 zeros.
    std::vector<uint8_t> picture(32 * 24);
    // An NV12 picture of 32 x 16 takes 16 luma rows and 8 chroma rows of 32 bytes, hence 24 rows
    // or 768 bytes. The pattern wraps at 256 but moves on by 160 from one row to the next, so
    // swapped or shifted rows would show.
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 13 + 1);
    // With one level a slice, subresource 7 is slice 7. The null box means the whole slice, both
    // planes, read from the source at 32 bytes a row.
    d.context->UpdateSubresource(t.get(), 7, nullptr, picture.data(), 32, 0);
    // The staging texture is a plain one, not an array, so its picture is subresource 0 whichever
    // slice is copied into it.
    const D3D11_TEXTURE2D_DESC staging = tex(32, 16, DXGI_FORMAT_NV12, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    com<ID3D11Texture2D> copy;
    ASSERT_EQ(d.device->CreateTexture2D(&staging, nullptr, copy.put()), S_OK);
    // Both passes reuse the same staging texture, and slice 8 comes second on purpose: its zeros
    // must replace the picture left by slice 7, so a copy that did nothing would fail the check.
    for (UINT slice : {7u, 8u}) {
        d.context->CopySubresourceRegion(copy.get(), 0, 0, 0, 0, t.get(), slice, nullptr);
        D3D11_MAPPED_SUBRESOURCE m;
        ASSERT_EQ(d.context->Map(copy.get(), 0, D3D11_MAP_READ, 0, &m), S_OK);
        std::vector<uint8_t> got;
        // Rows are gathered one at a time because RowPitch may be larger than the 32 bytes of
        // pixels, and padding must not enter the comparison. The chroma rows follow the luma rows
        // at the same pitch, so one loop to 24 covers both planes.
        for (UINT y = 0; y < 24; ++y)
            got.insert(got.end(), static_cast<uint8_t*>(m.pData) + y * m.RowPitch,
                       static_cast<uint8_t*>(m.pData) + y * m.RowPitch + 32);
        d.context->Unmap(copy.get(), 0);
        EXPECT_EQ(got, slice == 7 ? picture : std::vector<uint8_t>(picture.size(), 0)) << slice;
    }
    // Past the last slice nothing is written.
    d.context->UpdateSubresource(t.get(), 20, nullptr, picture.data(), 32, 0);
}

// The event query: pending until ended, then done (a fault rule answering
// S_FALSE keeps it pending as a busy device would).
TEST(GpuDevice, EventQueryIsDoneOnceEnded) {
    device_set d;
    ASSERT_TRUE(d.make());
    D3D11_QUERY_DESC desc;
    com<ID3D11Query> q;
    ASSERT_EQ(d.device->CreateQuery(&desc, q.put()), S_OK);
    EXPECT_EQ(q->GetDataSize(), sizeof(BOOL));
    BOOL done = 0;
    // Before End the query has nothing to report, so GetData answers S_FALSE, which is a success
    // code. Callers must compare with S_OK, since SUCCEEDED would take a pending query for a
    // finished one.
    EXPECT_EQ(d.context->GetData(q.get(), &done, sizeof(done), 0), S_FALSE);
    d.context->End(q.get());
    EXPECT_EQ(d.context->GetData(q.get(), &done, sizeof(done), 0), S_OK);
    EXPECT_EQ(done, 1);
    // A null buffer of size 0 polls the state without fetching the value. A buffer that is present
    // but smaller than a BOOL, as in the next call, is refused.
    EXPECT_EQ(d.context->GetData(q.get(), nullptr, 0, 0), S_OK);
    EXPECT_EQ(d.context->GetData(q.get(), &done, 1, 0), E_INVALIDARG);
    {
        machine_model m = default_machine_model();
        // The rule names the call, the result to give, whether to raise instead of return, and how
        // many times to hit. With a count of 2 the first two polls see S_FALSE and the third
        // reaches the real query, which was already ended.
        m.faults.push_back({"ID3D11DeviceContext::GetData", S_FALSE, false, 2});
        scoped_machine_model scoped(m);
        EXPECT_EQ(d.context->GetData(q.get(), nullptr, 0, 0), S_FALSE);
        EXPECT_EQ(d.context->GetData(q.get(), nullptr, 0, 0), S_FALSE);
        EXPECT_EQ(d.context->GetData(q.get(), nullptr, 0, 0), S_OK);
    }
    D3D11_QUERY_DESC other;
    // A description with a different query kind is refused, and the out pointer must stay empty.
    other.Query = static_cast<D3D11_QUERY>(1);
    com<ID3D11Query> refused;
    EXPECT_EQ(d.device->CreateQuery(&other, refused.put()), E_INVALIDARG);
    EXPECT_FALSE(refused);
}

// Tries map types against four textures that differ in usage and CPU access. Dynamic accepts just
// the discard map here, staging accepts the reads and writes its access flags allow, and default
// accepts neither of the two types tried on it.
TEST(GpuDevice, MapFollowsTheUsageRules) {
    device_set d;
    ASSERT_TRUE(d.make());
    com<ID3D11Texture2D> def, dyn, rd, rw;
    auto t1 = tex(10, 6, DXGI_FORMAT_R8_UNORM);
    auto t2 = tex(10, 6, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DYNAMIC, D3D11_BIND_SHADER_RESOURCE, D3D11_CPU_ACCESS_WRITE);
    auto t3 = tex(10, 6, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    auto t4 = tex(10, 6, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE);
    ASSERT_EQ(d.device->CreateTexture2D(&t1, nullptr, def.put()), S_OK);
    ASSERT_EQ(d.device->CreateTexture2D(&t2, nullptr, dyn.put()), S_OK);
    ASSERT_EQ(d.device->CreateTexture2D(&t3, nullptr, rd.put()), S_OK);
    ASSERT_EQ(d.device->CreateTexture2D(&t4, nullptr, rw.put()), S_OK);
    struct row {
        const char* what;
        ID3D11Texture2D* t;
        D3D11_MAP type;
        HRESULT expected;
    };
    // The rows hold plain pointers borrowed from the four com objects above, which outlive the
    // table.
    const row rows[] = {
        {"default write", def.get(), D3D11_MAP_WRITE, E_INVALIDARG},
        {"default discard", def.get(), D3D11_MAP_WRITE_DISCARD, E_INVALIDARG},
        {"dynamic discard", dyn.get(), D3D11_MAP_WRITE_DISCARD, S_OK},
        {"dynamic write", dyn.get(), D3D11_MAP_WRITE, E_INVALIDARG},
        {"dynamic read", dyn.get(), D3D11_MAP_READ, E_INVALIDARG},
        {"dynamic no-overwrite", dyn.get(), D3D11_MAP_WRITE_NO_OVERWRITE, E_INVALIDARG},
        {"staging read", rd.get(), D3D11_MAP_READ, S_OK},
        {"read-only staging write", rd.get(), D3D11_MAP_WRITE, E_INVALIDARG},
        {"staging read-write", rw.get(), D3D11_MAP_READ_WRITE, S_OK},
        {"staging discard", rw.get(), D3D11_MAP_WRITE_DISCARD, E_INVALIDARG},
    };
    for (const row& r : rows) {
        D3D11_MAPPED_SUBRESOURCE m;
        EXPECT_EQ(d.context->Map(r.t, 0, r.type, 0, &m), r.expected) << r.what;
        // While a subresource is mapped, a second Map of it must be refused. The Unmap is needed
        // because rows share textures: if rw stayed mapped after the read-write row, the discard
        // row would be refused for being mapped already and would prove nothing.
        if (SUCCEEDED(r.expected)) {
            EXPECT_NE(m.pData, nullptr);
            // The textures are 10 pixels of one byte wide, so a pitch below 10 would make rows
            // overlap. A larger pitch is allowed.
            EXPECT_GE(m.RowPitch, 10u);
            D3D11_MAPPED_SUBRESOURCE again;
            EXPECT_EQ(d.context->Map(r.t, 0, r.type, 0, &again), E_INVALIDARG) << r.what << " mapped twice";
            d.context->Unmap(r.t, 0);
        } else {
            // A refused Map has to clear pData, so a caller that ignores the result meets null
            // rather than a stale pointer. m is not initialised by the test itself.
            EXPECT_EQ(m.pData, nullptr) << r.what;
        }
    }
    D3D11_MAPPED_SUBRESOURCE m;
    EXPECT_EQ(d.context->Map(rd.get(), 1, D3D11_MAP_READ, 0, &m), E_INVALIDARG);  // no such level
}

// Uploads one NV12 frame, views it once as R8 and once as R8G8, draws each view into a target of
// the plane's size and compares the bytes read back with the matching part of the frame.
TEST(GpuDevice, Nv12PlaneViewsSeeTheirPlanes) {
    device_set d;
    ASSERT_TRUE(d.make());
    constexpr UINT W = 8, H = 4;
    std::vector<uint8_t> frame(W * H + W * H / 2);
    // The 48 bytes are all different, since stepping by 7 does not repeat within 256 values. A
    // texel taken from the wrong place or the wrong plane therefore cannot match by chance.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + 3);
    auto desc = tex(W, H, DXGI_FORMAT_NV12);
    // One pointer and one pitch describe both planes: 4 luma rows of 8 bytes, then 2 chroma rows
    // of 8 bytes starting at offset 32.
    D3D11_SUBRESOURCE_DATA init{frame.data(), W, 0};
    com<ID3D11Texture2D> nv12;
    ASSERT_EQ(d.device->CreateTexture2D(&desc, &init, nv12.put()), S_OK);
    D3D11_SHADER_RESOURCE_VIEW_DESC sd;
    com<ID3D11ShaderResourceView> luma, chroma, wrong;
    // The view's format chooses the plane: R8 gives the 8 x 4 luma and R8G8 the 4 x 2 chroma
    // pairs. A format that fits neither plane is refused, and so is a null description, which
    // names no format to choose by.
    sd.Format = DXGI_FORMAT_R8_UNORM;
    ASSERT_EQ(d.device->CreateShaderResourceView(nv12.get(), &sd, luma.put()), S_OK);
    sd.Format = DXGI_FORMAT_R8G8_UNORM;
    ASSERT_EQ(d.device->CreateShaderResourceView(nv12.get(), &sd, chroma.put()), S_OK);
    sd.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    EXPECT_EQ(d.device->CreateShaderResourceView(nv12.get(), &sd, wrong.put()), E_INVALIDARG);
    EXPECT_EQ(d.device->CreateShaderResourceView(nv12.get(), nullptr, wrong.put()), E_INVALIDARG);

    // Point-sample each plane 1:1 into a target of its own size.
    D3D11_SAMPLER_DESC ss;
    ss.Filter = D3D11_FILTER_MIN_MAG_MIP_POINT;
    com<ID3D11SamplerState> point;
    ASSERT_EQ(d.device->CreateSamplerState(&ss, point.put()), S_OK);
    auto ps = d.pixel_shader("test.ps.sample");
    // Draws the whole of a view over a new w x h target and returns the target's bytes. The quad
    // and viewport match the target, so one pixel falls on one texel. No vertex shader, input
    // layout or topology is bound here, so those must already be set in the context.
    auto draw_plane = [&](ID3D11ShaderResourceView* view, UINT w, UINT h, DXGI_FORMAT f) {
        auto target = make_target(d.device.get(), w, h, f);
        com<ID3D11RenderTargetView> rtv;
        d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put());
        vertex v[4];
        quad(v, 0, 0, static_cast<float>(w), static_cast<float>(h), w, h);
        auto vb = d.vertices(v, 4);
        const UINT stride = sizeof(vertex), offset = 0;
        // The binding calls take arrays of interface pointers, so the raw pointer needs a variable
        // whose address can be passed. The same is done for the target and the sampler below.
        ID3D11Buffer* b = vb.get();
        d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
        ID3D11RenderTargetView* r = rtv.get();
        d.context->OMSetRenderTargets(1, &r, nullptr);
        const D3D11_VIEWPORT vp{0, 0, static_cast<float>(w), static_cast<float>(h), 0, 1};
        d.context->RSSetViewports(1, &vp);
        d.context->PSSetShader(ps.get(), nullptr, 0);
        d.context->PSSetShaderResources(0, 1, &view);
        ID3D11SamplerState* s = point.get();
        d.context->PSSetSamplers(0, 1, &s);
        d.context->Draw(4, 0);
        return read_back(d, target.get());
    };
    const auto y = draw_plane(luma.get(), W, H, DXGI_FORMAT_R8_UNORM);
    EXPECT_EQ(y, std::vector<uint8_t>(frame.begin(), frame.begin() + W * H));
    // Four by two texels of two bytes are 16 bytes, which must equal the frame from offset 32 to
    // its end.
    const auto uv = draw_plane(chroma.get(), W / 2, H / 2, DXGI_FORMAT_R8G8_UNORM);
    EXPECT_EQ(uv, std::vector<uint8_t>(frame.begin() + W * H, frame.end()));
}

// Decodes two packed 4:2:2 layouts through read_texel and checks that both pixels of a pair share
// their chroma but keep their own luma.
TEST(GpuDevice, PackedFormatsExpandPerPixel) {
    device_set d;
    ASSERT_TRUE(d.make());
    // YUY2 bytes Y0 U Y1 V read as G8R8_G8B8: pixel 0 (R, G, B) = (U, Y0, V), pixel 1 (U, Y1, V).
    const uint8_t yuy2[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    // The same four pixels with the two bytes of each pair swapped, which is the order of the
    // other format. One set of expected values can therefore serve both passes of the loop.
    const uint8_t uyvy[8] = {20, 10, 40, 30, 60, 50, 80, 70};
    // Building the std::pair turns each array into a pointer, so both entries have one type and
    // can share the braced list.
    for (auto [format, bytes] : {std::pair{DXGI_FORMAT_G8R8_G8B8_UNORM, yuy2}, std::pair{DXGI_FORMAT_R8G8_B8G8_UNORM, uyvy}}) {
        EXPECT_EQ(unorm8(read_texel(format, bytes, 0).x), 20);
        EXPECT_EQ(unorm8(read_texel(format, bytes, 0).y), 10);
        EXPECT_EQ(unorm8(read_texel(format, bytes, 0).z), 40);
        EXPECT_EQ(unorm8(read_texel(format, bytes, 1).y), 30);
        EXPECT_EQ(unorm8(read_texel(format, bytes, 1).x), 20);
        // Pixel 3 is the odd half of the second group, bytes 50 60 70 80, so its luma is 70 and
        // its V is 80. This shows that the group is found from x / 2 rather than fixed at the
        // first one.
        EXPECT_EQ(unorm8(read_texel(format, bytes, 3).y), 70);
        EXPECT_EQ(unorm8(read_texel(format, bytes, 3).z), 80);
    }
}

// Pins down float to byte conversion: scale by 255, round to nearest, clamp to 0 and 255, and turn
// NaN into 0.
TEST(GpuDevice, UnormEncodingRoundsToNearestAndClamps) {
    // The inputs sit close to the rounding edge: 127.49 goes down to 127 and 127.51 up to 128. The
    // value 0.5 scales to exactly 127.5 and must give 128.
    const struct {
        float in;
        uint8_t out;
    } rows[] = {{0.0f, 0}, {-0.5f, 0}, {std::nanf(""), 0}, {1.0f, 255}, {7.0f, 255}, {127.49f / 255, 127},
                {127.51f / 255, 128}, {0.5f, 128}, {254.6f / 255, 255}};
    for (const auto& r : rows) EXPECT_EQ(unorm8(r.in), r.out) << r.in;
}

// Uploads level 0 alone, has GenerateMips fill the other levels, and reads those back to check the
// averaging and its rounding.
TEST(GpuDevice, GenerateMipsBoxFilters) {
    device_set d;
    ASSERT_TRUE(d.make());
    // 4 x 4 R8; level 1 = rounded means of 2 x 2 blocks, level 2 = mean of level 1.
    const uint8_t level0[16] = {0, 10, 100, 101, 20, 31, 102, 103, 255, 255, 0, 1, 255, 254, 2, 2};
    // Mips of 0 allocates the full chain of 4, 2 and 1. The render target flag is required along
    // with the generate flag, as the texture creation table shows by having the same request
    // refused without it.
    auto desc = tex(4, 4, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET,
                    0, 0, D3D11_RESOURCE_MISC_GENERATE_MIPS);
    com<ID3D11Texture2D> t;
    ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, t.put()), S_OK);
    d.context->UpdateSubresource(t.get(), 0, nullptr, level0, 4, 0);
    com<ID3D11ShaderResourceView> view;
    // A null description makes a view of the texture in its own format, and that view is what
    // tells GenerateMips which texture to work on.
    ASSERT_EQ(d.device->CreateShaderResourceView(t.get(), nullptr, view.put()), S_OK);
    d.context->GenerateMips(view.get());
    // (0+10+20+31)/4 = 15.25, (100+101+102+103)/4 = 101.5 -> 102, (255+255+255+254)/4 = 254.75, (0+1+2+2)/4 = 1.25
    EXPECT_EQ(read_back(d, t.get(), 1), (std::vector<uint8_t>{15, 102, 255, 1}));
    EXPECT_EQ(read_back(d, t.get(), 2), (std::vector<uint8_t>{93}));  // (15+102+255+1)/4 = 93.25
}

// Checks clipping at both ends of a region copy, a partial update with its own pitch, and a whole
// copy between textures of different size.
TEST(GpuDevice, CopiesAndUpdatesStayInsideTheirResources) {
    device_set d;
    ASSERT_TRUE(d.make());
    std::vector<uint8_t> src(8 * 8);
    // Each byte holds its own index, so a byte found in the target tells which source position it
    // came from.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
    auto desc = tex(8, 8, DXGI_FORMAT_R8_UNORM);
    D3D11_SUBRESOURCE_DATA init{src.data(), 8, 0};
    com<ID3D11Texture2D> a, b;
    ASSERT_EQ(d.device->CreateTexture2D(&desc, &init, a.put()), S_OK);
    ASSERT_EQ(d.device->CreateTexture2D(&desc, nullptr, b.put()), S_OK);
    // A box reaching past the source is cut at its edge; the copy lands at (6, 6) and is cut at the target's.
    const D3D11_BOX box{5, 5, 0, 20, 20, 1};
    // The box is first cut to 5..8 on both axes, leaving 3 x 3, and the target at (6, 6) has room
    // for 2 x 2 of that. So source bytes 45, 46, 53 and 54 land at offsets 54, 55, 62 and 63.
    d.context->CopySubresourceRegion(b.get(), 0, 6, 6, 0, a.get(), 0, &box);
    auto got = read_back(d, b.get());
    std::vector<uint8_t> want(64, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) want[(6 + y) * 8 + 6 + x] = src[(5 + y) * 8 + 5 + x];
    EXPECT_EQ(got, want);
    // UpdateSubresource of a box with its own pitch.
    const uint8_t patch[6] = {1, 2, 3, 0xEE, 4, 5};  // rows of 3 bytes at pitch... two rows, pitch 3
    // Right and bottom are exclusive, so this box is 3 wide and 2 high, starting at (1, 1). At a
    // pitch of 3 the second row begins at the fourth patch byte, which is why 0xEE is expected at
    // x 1, y 2.
    const D3D11_BOX pbox{1, 1, 0, 4, 3, 1};
    d.context->UpdateSubresource(b.get(), 0, &pbox, patch, 3, 0);
    got = read_back(d, b.get());
    EXPECT_EQ(got[1 * 8 + 1], 1);
    EXPECT_EQ(got[1 * 8 + 3], 3);
    EXPECT_EQ(got[2 * 8 + 1], 0xEE);
    EXPECT_EQ(got[2 * 8 + 3], 5);
    // Mismatched copies do nothing.
    auto other = tex(8, 4, DXGI_FORMAT_R8_UNORM);
    // Made without initial data, this 8 x 4 texture reads as zeros. It stays that way if
    // CopyResource from the 8 x 8 source is ignored rather than cut to fit.
    com<ID3D11Texture2D> c;
    ASSERT_EQ(d.device->CreateTexture2D(&other, nullptr, c.put()), S_OK);
    d.context->CopyResource(c.get(), a.get());
    EXPECT_EQ(read_back(d, c.get()), std::vector<uint8_t>(32, 0));
}

// Passes a texture from one device to another by handle, then follows the handle's lifetime: it
// keeps working as long as some texture on either device still uses the shared storage.
TEST(GpuDevice, SharedHandlesOpenOnOtherDevicesUntilClosed) {
    device_set a, b;
    ASSERT_TRUE(a.make());
    ASSERT_TRUE(b.make());
    std::vector<uint8_t> pixels(16 * 4, 0x5A);
    auto desc = tex(16, 4, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 1,
                    D3D11_RESOURCE_MISC_SHARED);
    D3D11_SUBRESOURCE_DATA init{pixels.data(), 16, 0};
    com<ID3D11Texture2D> t;
    ASSERT_EQ(a.device->CreateTexture2D(&desc, &init, t.put()), S_OK);
    com<IDXGIResource> res;
    // The handle is obtained through the texture's IDXGIResource interface. That pointer is a
    // reference of its own, so it has to be released along with t before the creating device's
    // side is really gone.
    ASSERT_EQ(t->QueryInterface(IID_IDXGIResource, res.put_void()), S_OK);
    HANDLE h = nullptr;
    ASSERT_EQ(res->GetSharedHandle(&h), S_OK);
    ASSERT_NE(h, nullptr);
    com<ID3D11Texture2D> opened;
    // The second device must see the pixels uploaded through the first, with no copy in between.
    ASSERT_EQ(b.device->OpenSharedResource(h, IID_ID3D11Texture2D, opened.put_void()), S_OK);
    EXPECT_EQ(read_back(b, opened.get()), pixels);
    com<ID3D11Texture2D> bad;
    // A handle value that was not given out by GetSharedHandle must be refused.
    EXPECT_EQ(b.device->OpenSharedResource(reinterpret_cast<HANDLE>(0x7777), IID_ID3D11Texture2D, bad.put_void()),
              E_INVALIDARG);
    // An unshared texture has no handle.
    com<ID3D11Texture2D> plain;
    auto pd = tex(4, 4, DXGI_FORMAT_R8_UNORM);
    ASSERT_EQ(a.device->CreateTexture2D(&pd, nullptr, plain.put()), S_OK);
    com<IDXGIResource> pres;
    ASSERT_EQ(plain->QueryInterface(IID_IDXGIResource, pres.put_void()), S_OK);
    HANDLE none = nullptr;
    EXPECT_EQ(pres->GetSharedHandle(&none), E_INVALIDARG);
    // Closed once every texture on it is gone.
    res.reset();
    t.reset();
    // The creating device's references are gone, yet the open still succeeds because the texture
    // held in opened keeps the storage alive.
    EXPECT_EQ(b.device->OpenSharedResource(h, IID_ID3D11Texture2D, bad.put_void()), S_OK);
    // This success left another reference in bad, so both bad and opened must be dropped before
    // the last open can be expected to fail.
    bad.reset();
    opened.reset();
    EXPECT_EQ(b.device->OpenSharedResource(h, IID_ID3D11Texture2D, bad.put_void()), E_INVALIDARG);
}

// Checks what the Create calls accept as program code. It must be intact, have its exact length,
// name a registered program and belong to the stage being created; input layouts are then checked
// against the inputs of a vertex program.
TEST(GpuDevice, ProgramCodeNamesARegisteredProgramOfItsStage) {
    device_set d;
    ASSERT_TRUE(d.make());
    com<ID3D11PixelShader> ps;
    auto code = program_code("test.ps.color", program_stage::pixel);
    EXPECT_EQ(d.device->CreatePixelShader(code.data(), code.size(), nullptr, ps.put()), S_OK);
    auto damaged = code;
    // Flipping a single bit must be enough to have the code refused, and so must passing a length
    // one byte short, as the call after next does.
    damaged[9] ^= 1;
    EXPECT_EQ(d.device->CreatePixelShader(damaged.data(), damaged.size(), nullptr, ps.put()), E_INVALIDARG);
    EXPECT_EQ(d.device->CreatePixelShader(code.data(), code.size() - 1, nullptr, ps.put()), E_INVALIDARG);
    // This code is well formed and differs from the accepted one just in naming a program that is
    // not registered.
    auto unknown = program_code("test.ps.nothing", program_stage::pixel);
    EXPECT_EQ(d.device->CreatePixelShader(unknown.data(), unknown.size(), nullptr, ps.put()), E_INVALIDARG);
    com<ID3D11VertexShader> vs;
    EXPECT_EQ(d.device->CreateVertexShader(code.data(), code.size(), nullptr, vs.put()), E_INVALIDARG);
    {
        machine_model m = get_machine_model();
        // Valid code for a program the machine model marks as unbuildable fails with E_FAIL, which
        // callers can tell apart from the E_INVALIDARG given for bad code. The model applies until
        // the end of this block.
        m.unbuildable_programs = {"test.ps.color"};
        scoped_machine_model scoped(m);
        EXPECT_EQ(d.device->CreatePixelShader(code.data(), code.size(), nullptr, ps.put()), E_FAIL);
    }
    // The input layout must give every input of the vertex program with its format.
    const auto vcode = program_code("test.vs.pass", program_stage::vertex);
    // COLOR is left out, so one input of the vertex program has no source.
    const D3D11_INPUT_ELEMENT_DESC missing[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 16}};
    // The three semantics are present, but TEXCOORD is declared with four floats where the vertex
    // program takes another format. Offsets step by 16 because each element before it is four
    // floats.
    const D3D11_INPUT_ELEMENT_DESC wrong_format[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 32}};
    com<ID3D11InputLayout> layout;
    EXPECT_EQ(d.device->CreateInputLayout(missing, 2, vcode.data(), vcode.size(), layout.put()), E_INVALIDARG);
    EXPECT_EQ(d.device->CreateInputLayout(wrong_format, 3, vcode.data(), vcode.size(), layout.put()), E_INVALIDARG);
    EXPECT_EQ(d.device->CreateInputLayout(wrong_format, 3, code.data(), code.size(), layout.put()), E_INVALIDARG);
}

// Runs an inverting compute program from a shader view of one texture to an unordered view of
// another, then checks every texel.
TEST(GpuDevice, DispatchRunsEveryGroupOverTheUnorderedView) {
    device_set d;
    ASSERT_TRUE(d.make());
    std::vector<uint8_t> src(16 * 16);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 13);
    auto sdesc = tex(16, 16, DXGI_FORMAT_R8_UNORM);
    D3D11_SUBRESOURCE_DATA init{src.data(), 16, 0};
    com<ID3D11Texture2D> in, out;
    ASSERT_EQ(d.device->CreateTexture2D(&sdesc, &init, in.put()), S_OK);
    // The output is bound for unordered access alone; read_back still has to be able to fetch its
    // contents.
    auto odesc = tex(16, 16, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_UNORDERED_ACCESS);
    ASSERT_EQ(d.device->CreateTexture2D(&odesc, nullptr, out.put()), S_OK);
    com<ID3D11ShaderResourceView> srv;
    com<ID3D11UnorderedAccessView> uav;
    ASSERT_EQ(d.device->CreateShaderResourceView(in.get(), nullptr, srv.put()), S_OK);
    ASSERT_EQ(d.device->CreateUnorderedAccessView(out.get(), nullptr, uav.put()), S_OK);
    // Two by two groups must cover the 16 x 16 texture, so each group accounts for 8 x 8 texels. A
    // group that was skipped or run at the wrong origin would leave a block of wrong values.
    ASSERT_TRUE(dispatch_invert(d, srv.get(), uav.get(), 2, 2));
    auto got = read_back(d, out.get());
    // Source byte 1 is 13, for example, so the output there must be 242. The assert stops at the
    // first mismatch instead of reporting up to 256 of them.
    for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(got[i], 255 - src[i]) << i;
}

// Covers two things together: fault rules that make a call return an error or throw, and the count
// of live device objects, which must not drift when a call fails.
TEST(GpuDevice, FaultsReturnOrRaiseAndLiveObjectsAreCounted) {
    device_set d;
    ASSERT_TRUE(d.make());
    // The device set may already own objects, so later counts are compared with this starting
    // value rather than with zero.
    const int64_t before = live_device_objects(d.device.get());
    machine_model m = get_machine_model();
    // The third field chooses how the fault shows itself: false returns the given result and true
    // throws driver_fault. Both rules hit once, so a second call to either function goes through.
    m.faults = {{"ID3D11Device::CreateTexture2D", E_OUTOFMEMORY, false, 1},
                {"IDXGIFactory::EnumAdapters", E_FAIL, true, 1}};
    // Installed after the device set is made, so that making it cannot use up the single hit of a
    // rule.
    scoped_machine_model scoped(m);
    auto desc = tex(4, 4, DXGI_FORMAT_R8_UNORM);
    com<ID3D11Texture2D> t;
    EXPECT_EQ(d.device->CreateTexture2D(&desc, nullptr, t.put()), E_OUTOFMEMORY);
    // A failed creation must leave no half-made object in the count.
    EXPECT_EQ(live_device_objects(d.device.get()), before);
    EXPECT_EQ(d.device->CreateTexture2D(&desc, nullptr, t.put()), S_OK);  // the rule hit once
    EXPECT_EQ(live_device_objects(d.device.get()), before + 1);
    com<ID3D11ShaderResourceView> v;
    ASSERT_EQ(d.device->CreateShaderResourceView(t.get(), nullptr, v.put()), S_OK);
    EXPECT_EQ(live_device_objects(d.device.get()), before + 2);
    t.reset();  // the view keeps the texture
    // Releasing t does not lower the count, because the view still holds its texture. Releasing
    // the view lets both go at once, taking the count from two above the start back to it.
    EXPECT_EQ(live_device_objects(d.device.get()), before + 2);
    v.reset();
    EXPECT_EQ(live_device_objects(d.device.get()), before);

    com<IDXGIFactory> factory;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, factory.put_void()), S_OK);
    com<IDXGIAdapter> adapter;
    bool raised = false;
    try {
        factory->EnumAdapters(0, adapter.put());
    } catch (const driver_fault& f) {
        raised = true;
        // The exception carries the name of the call that raised it, in the same spelling the rule
        // uses.
        EXPECT_STREQ(f.call(), "IDXGIFactory::EnumAdapters");
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(factory->EnumAdapters(0, adapter.put()), S_OK);
}

// A hook that the pixel program below runs from inside a draw, letting a test act while Draw is
// still on the stack. Empty means nothing is run.
std::function<void()> g_inside_draw;
void ps_calls_out(const shader_env&, const float4*, float4& out) {
    // The hook is emptied before it is called, so it runs for one pixel of the draw and not for
    // the rest. Without the exchange it would start a new thread for each of the 16 pixels.
    if (g_inside_draw) std::exchange(g_inside_draw, nullptr)();
    out = {1, 1, 1, 1};
}

// Proves that a call entering a context while another thread is still inside it gets counted, and
// that a draw running alone does not. The overlap is forced from within the pixel program and does
// not depend on timing.
TEST(GpuDevice, OverlappingCallsIntoOneContextAreCounted) {
    device_set d;
    ASSERT_TRUE(d.make());
    program_desc ps;
    ps.name = "test.ps.calls_out";
    ps.stage = program_stage::pixel;
    ps.inputs = {{"SV_POSITION"}, {"COLOR"}, {"TEXCOORD", DXGI_FORMAT_R32G32_FLOAT}};
    ps.outputs = {{"SV_TARGET"}};
    ps.pixel = ps_calls_out;
    // Registration has to come before the shader is made, since program code refers to a program
    // by name and an unknown name is refused.
    ASSERT_TRUE(register_program(ps));
    auto shader = d.pixel_shader("test.ps.calls_out");
    auto target = make_target(d.device.get(), 4, 4, DXGI_FORMAT_R8G8B8A8_UNORM);
    com<ID3D11RenderTargetView> rtv;
    ASSERT_EQ(d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put()), S_OK);
    vertex v[4];
    quad(v, 0, 0, 4, 4, 4, 4);
    auto vb = d.vertices(v, 4);
    const UINT stride = sizeof(vertex), offset = 0;
    ID3D11Buffer* b = vb.get();
    d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
    ID3D11RenderTargetView* r = rtv.get();
    d.context->OMSetRenderTargets(1, &r, nullptr);
    const D3D11_VIEWPORT vp{0, 0, 4, 4, 0, 1};
    d.context->RSSetViewports(1, &vp);
    d.context->PSSetShader(shader.get(), nullptr, 0);
    // The counter is read through a free function that takes no context, so the test compares it
    // with this earlier reading and does not assume it starts at zero.
    const uint64_t before = overlapping_context_calls();
    d.context->Draw(4, 0);  // alone
    EXPECT_EQ(overlapping_context_calls(), before);
    // The second thread calls Flush while the drawing thread waits in join inside the pixel
    // program. Draw therefore cannot finish first, and the overlap is certain. It also means Flush
    // must not wait for the draw to end, or both threads would hang.
    g_inside_draw = [&] { std::thread([&] { d.context->Flush(); }).join(); };
    d.context->Draw(4, 0);
    EXPECT_EQ(overlapping_context_calls(), before + 1);
}

// Sets up a machine with the basic software renderer first and a hardware adapter second, then
// checks level negotiation, the default adapter, the driver version and the rules for naming an
// adapter.
TEST(GpuDevice, FeatureLevelsAndAdapters) {
    machine_model m = get_machine_model();
    adapter_model basic;
    basic.description = u"Microsoft Basic Render Driver";
    basic.vendor = kBasicRenderVendor;
    basic.device = kBasicRenderDevice;
    basic.luid = {0x99, 0};
    // Inserting at the front moves the adapter that was first to index 1, which is the one changed
    // below. The model must already hold one for that index to exist.
    m.adapters.insert(m.adapters.begin(), basic);
    m.adapters[1].luid = {0x1234, 1};
    m.adapters[1].max_level = D3D_FEATURE_LEVEL_11_0;
    m.adapters[1].driver_version[0] = 8;
    m.adapters[1].driver_version[1] = 15;
    m.adapters[1].driver_version[2] = 10;
    m.adapters[1].driver_version[3] = 2702;
    m.level_11_1_refused = true;
    scoped_machine_model scoped(m);

    const D3D_FEATURE_LEVEL all[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};
    com<ID3D11Device> dev;
    D3D_FEATURE_LEVEL got{};
    // The refusal covers the whole list: with 11_1 in it the call fails, even though 11_0 is
    // listed too. A caller has to try again without it, which all + 1 with a count of 2 does next.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, all, 3, D3D11_SDK_VERSION, dev.put(),
                                &got, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, all + 1, 2, D3D11_SDK_VERSION,
                                dev.put(), &got, nullptr),
              S_OK);
    // The first level in the list that the adapter supports is chosen, here also its maximum.
    EXPECT_EQ(got, D3D_FEATURE_LEVEL_11_0);
    // The default hardware adapter skips the software renderer.
    com<IDXGIDevice> dxgi;
    ASSERT_EQ(dev->QueryInterface(IID_IDXGIDevice, dxgi.put_void()), S_OK);
    com<IDXGIAdapter> adapter;
    ASSERT_EQ(dxgi->GetAdapter(adapter.put()), S_OK);
    DXGI_ADAPTER_DESC desc;
    ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.AdapterLuid, (LUID{0x1234, 1}));
    int64_t version = 0;
    ASSERT_EQ(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &version), S_OK);
    // The four version parts are packed 16 bits each, highest first: 8, 15, 10 and 2702 become
    // 0008, 000F, 000A and 0A8E.
    EXPECT_EQ(static_cast<uint64_t>(version), 0x0008000F000A0A8Eull);
    // An adapter given explicitly needs driver type UNKNOWN.
    com<IDXGIFactory> factory;
    ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, factory.put_void()), S_OK);
    com<IDXGIAdapter> first, past;
    ASSERT_EQ(factory->EnumAdapters(0, first.put()), S_OK);
    // The machine has two adapters, so index 2 is the first one past the end. Callers can
    // enumerate until they meet this result.
    EXPECT_EQ(factory->EnumAdapters(2, past.put()), DXGI_ERROR_NOT_FOUND);
    EXPECT_EQ(D3D11CreateDevice(first.get(), D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, all + 1, 2, D3D11_SDK_VERSION,
                                dev.put(), nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(D3D11CreateDevice(first.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, all + 1, 2, D3D11_SDK_VERSION,
                                dev.put(), nullptr, nullptr),
              S_OK);
    // Index 0 is the inserted software renderer. Enumeration lists it even though default device
    // creation passes it over.
    ASSERT_EQ(first->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.VendorId, 0x1414u);
    EXPECT_EQ(desc.DeviceId, 0x8Cu);
}

}  // namespace

namespace {

// Level 0 black, every other level white: a linear-mip sample shows the
// fraction of the level of detail (log2 of texels per pixel, at 1/256).
TEST(GpuDevice, LinearMipBlendFollowsTheExactLevelOfDetail) {
    device_set d;
    ASSERT_TRUE(d.make());
    std::vector<std::vector<uint8_t>> levels;
    std::vector<D3D11_SUBRESOURCE_DATA> init;
    // Level l is 64 >> l on a side, from 4096 bytes down to a single one at level 6. Uniform
    // levels take texel position out of the result, leaving just the blend between levels.
    for (UINT l = 0; l < 7; ++l) levels.emplace_back(size_t{64u >> l} * (64u >> l), l == 0 ? 0 : 255);
    // CreateTexture2D reads one entry for each of the seven levels, with the pitch equal to the
    // level's width. The entries point into levels, which must stay alive until the texture is
    // made.
    for (UINT l = 0; l < 7; ++l) init.push_back({levels[l].data(), 64u >> l, 0});
    auto desc = tex(64, 64, DXGI_FORMAT_R8_UNORM, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE, 0, 7);
    com<ID3D11Texture2D> t;
    ASSERT_EQ(d.device->CreateTexture2D(&desc, init.data(), t.put()), S_OK);
    com<ID3D11ShaderResourceView> view;
    ASSERT_EQ(d.device->CreateShaderResourceView(t.get(), nullptr, view.put()), S_OK);
    auto ps = d.pixel_shader("test.ps.sample");
    // The level of detail is log2(64 / size), taken in steps of 1/256. For size 40 that is
    // log2(1.6) = 0.678, or 174/256, and 255 * 174 / 256 = 173.3 gives 173. The point rows go
    // wholly to the nearest level, so 0.508 gives white and 0.415 black.
    const struct {
        float size;
        D3D11_FILTER filter;
        uint8_t expected;
    } rows[] = {
        {40, D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR, 173},  // lod 0.678 -> 174/256
        {45, D3D11_FILTER_MIN_MAG_MIP_LINEAR, 129},        // lod 0.508 -> 130/256
        {48, D3D11_FILTER_MIN_MAG_MIP_LINEAR, 106},        // lod 0.415 -> 106/256
        {33, D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR, 244},  // lod 0.956 -> 245/256
        {45, D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT, 255},  // nearest level: 1
        {48, D3D11_FILTER_MIN_MAG_MIP_POINT, 0},           // nearest level: 0
        {64, D3D11_FILTER_MIN_MAG_MIP_LINEAR, 0},          // lod 0: level 0 alone
        {96, D3D11_FILTER_MIN_MAG_MIP_LINEAR, 0},          // magnified
    };
    for (const auto& r : rows) {
        D3D11_SAMPLER_DESC sd;
        sd.Filter = r.filter;
        com<ID3D11SamplerState> sampler;
        ASSERT_EQ(d.device->CreateSamplerState(&sd, sampler.put()), S_OK);
        // A new target for each row keeps pixels of an earlier, larger quad from being read as
        // this row's result.
        auto target = make_target(d.device.get(), 96, 96, DXGI_FORMAT_R8_UNORM);
        com<ID3D11RenderTargetView> rtv;
        ASSERT_EQ(d.device->CreateRenderTargetView(target.get(), nullptr, rtv.put()), S_OK);
        vertex v[4];
        // The texture is stretched over a size x size quad in the top left of a 96 x 96 target, so
        // the quad's size sets how many texels fall on a pixel while target and viewport stay the
        // same.
        quad(v, 0, 0, r.size, r.size, 96, 96);
        auto vb = d.vertices(v, 4);
        const UINT stride = sizeof(vertex), offset = 0;
        ID3D11Buffer* b = vb.get();
        d.context->IASetVertexBuffers(0, 1, &b, &stride, &offset);
        ID3D11RenderTargetView* rt = rtv.get();
        d.context->OMSetRenderTargets(1, &rt, nullptr);
        const D3D11_VIEWPORT vp{0, 0, 96, 96, 0, 1};
        d.context->RSSetViewports(1, &vp);
        d.context->PSSetShader(ps.get(), nullptr, 0);
        ID3D11ShaderResourceView* sv = view.get();
        d.context->PSSetShaderResources(0, 1, &sv);
        ID3D11SamplerState* s = sampler.get();
        d.context->PSSetSamplers(0, 1, &s);
        d.context->Draw(4, 0);
        const auto px = read_back(d, target.get());
        // Pixel (5, 5) lies inside even the smallest quad, 33 on a side, and away from its edges.
        EXPECT_EQ(px[5 * 96 + 5], r.expected) << r.size << " filter " << r.filter;
    }
}

}  // namespace
