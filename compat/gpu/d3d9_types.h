// Value types, codes and descriptions of the software device's Direct3D 9 /
// 9Ex face, with the platform's own names and numbers (the draw code reads
// them as they stand). Written from what the system's code uses; fields it
// never reads are left out.
#pragma once

#include <cstdint>

#include "compat/gpu/types.h"
#include "compat/window/display.h"
#include "compat/window/types.h"

namespace compat::gpu {

using DWORD = uint32_t;
using HMONITOR = compat::win::hmonitor;
using HWND = compat::win::hwnd;

// The first character goes into the lowest byte, so YUY2 becomes 0x32595559. Going through uint8_t
// keeps a negative char from spreading its sign into the higher bytes.
constexpr DWORD MAKEFOURCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<uint8_t>(a)) | (static_cast<DWORD>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<DWORD>(static_cast<uint8_t>(c)) << 16) | (static_cast<DWORD>(static_cast<uint8_t>(d)) << 24);
}

// Small numbers and FOURCC codes share one number space. The fixed DWORD base lets a D3DFORMAT
// also hold the kFourcc codes below, which are not enumerators. Names list channels from the high
// bits down, so the bytes in memory run the other way.
enum D3DFORMAT : DWORD {
    D3DFMT_UNKNOWN = 0,
    D3DFMT_R8G8B8 = 20,
    D3DFMT_A8R8G8B8 = 21,
    D3DFMT_X8R8G8B8 = 22,
    D3DFMT_R5G6B5 = 23,
    D3DFMT_X1R5G5B5 = 24,
    D3DFMT_A8 = 28,
    D3DFMT_L8 = 50,
    D3DFMT_A8L8 = 51,
    D3DFMT_D24S8 = 75,
    D3DFMT_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2'),
    D3DFMT_UYVY = MAKEFOURCC('U', 'Y', 'V', 'Y'),
};
// FOURCC surface formats of the façade (aliases of one layout share it).
inline constexpr DWORD kFourccYUYV = MAKEFOURCC('Y', 'U', 'Y', 'V'), kFourccYUNV = MAKEFOURCC('Y', 'U', 'N', 'V'),
                       kFourccV422 = MAKEFOURCC('V', '4', '2', '2'), kFourccY422 = MAKEFOURCC('Y', '4', '2', '2'),
                       kFourccUYNV = MAKEFOURCC('U', 'Y', 'N', 'V'), kFourccHDYC = MAKEFOURCC('H', 'D', 'Y', 'C'),
                       kFourccNV12 = MAKEFOURCC('N', 'V', '1', '2'), kFourccI420 = MAKEFOURCC('I', '4', '2', '0'),
                       kFourccIYUV = MAKEFOURCC('I', 'Y', 'U', 'V'), kFourccYV12 = MAKEFOURCC('Y', 'V', '1', '2'),
                       kFourccIMC1 = MAKEFOURCC('I', 'M', 'C', '1'), kFourccIMC2 = MAKEFOURCC('I', 'M', 'C', '2'),
                       kFourccIMC3 = MAKEFOURCC('I', 'M', 'C', '3'), kFourccIMC4 = MAKEFOURCC('I', 'M', 'C', '4');

// The pool decides how a texture may be locked: in the default pool only when dynamic, and only
// the other pools record dirty areas on a lock.
enum D3DPOOL : DWORD { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2, D3DPOOL_SCRATCH = 3 };
enum D3DDEVTYPE : DWORD { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 };
enum D3DRESOURCETYPE : DWORD { D3DRTYPE_SURFACE = 1, D3DRTYPE_TEXTURE = 3, D3DRTYPE_VERTEXBUFFER = 6 };

enum : DWORD {
    D3DUSAGE_RENDERTARGET = 0x1,
    D3DUSAGE_DEPTHSTENCIL = 0x2,
    D3DUSAGE_WRITEONLY = 0x8,
    // Opens default-pool textures to LockRect, and is required for D3DLOCK_DISCARD on a texture in
    // any pool.
    D3DUSAGE_DYNAMIC = 0x200,
    D3DUSAGE_AUTOGENMIPMAP = 0x400,
};
enum : DWORD {
    // On level 0 of a texture this keeps the lock from recording a dirty area, as
    // D3DLOCK_NO_DIRTY_UPDATE does.
    D3DLOCK_READONLY = 0x10,
    D3DLOCK_DISCARD = 0x2000,
    D3DLOCK_NOOVERWRITE = 0x1000,
    D3DLOCK_NO_DIRTY_UPDATE = 0x8000,
};

// The same value as S_OK, so the two can be mixed in returns and comparisons.
inline constexpr HRESULT D3D_OK = S_OK;
// The D3DERR codes have the top bit set, which is what FAILED tests.
inline constexpr HRESULT D3DERR_WRONGTEXTUREFORMAT = hr(0x88760818);
inline constexpr HRESULT D3DERR_OUTOFVIDEOMEMORY = hr(0x8876017C);
inline constexpr HRESULT D3DERR_WASSTILLDRAWING = hr(0x8876021C);
// A lost device cannot be reset yet; D3DERR_DEVICENOTRESET tells that it now can.
inline constexpr HRESULT D3DERR_DEVICELOST = hr(0x88760868);
inline constexpr HRESULT D3DERR_DEVICENOTRESET = hr(0x88760869);
inline constexpr HRESULT D3DERR_NOTAVAILABLE = hr(0x8876086A);
inline constexpr HRESULT D3DERR_INVALIDCALL = hr(0x8876086C);
inline constexpr HRESULT D3DERR_DEVICEREMOVED = hr(0x88760870);
inline constexpr HRESULT D3DERR_DEVICEHUNG = hr(0x88760874);
// The top bit is clear, so FAILED lets these through and callers must compare by name. This one
// differs from D3DERR_DEVICELOST in that bit alone.
inline constexpr HRESULT S_PRESENT_OCCLUDED = hr(0x08760868);
inline constexpr HRESULT S_PRESENT_MODE_CHANGED = hr(0x08760877);

inline constexpr UINT D3D_SDK_VERSION = 32;
inline constexpr UINT D3DADAPTER_DEFAULT = 0;

enum : DWORD {
    D3DCREATE_FPU_PRESERVE = 0x2,
    D3DCREATE_MULTITHREADED = 0x4,
    // Direct3D 9 expects exactly one of the software, hardware and mixed vertex processing flags
    // at device creation.
    D3DCREATE_SOFTWARE_VERTEXPROCESSING = 0x20,
    D3DCREATE_HARDWARE_VERTEXPROCESSING = 0x40,
    D3DCREATE_MIXED_VERTEXPROCESSING = 0x80,
    D3DCREATE_NOWINDOWCHANGES = 0x800,
};
enum : DWORD { D3DPRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1, D3DPRESENTFLAG_DEVICECLIP = 0x4, D3DPRESENTFLAG_VIDEO = 0x10 };
inline constexpr UINT D3DPRESENT_INTERVAL_DEFAULT = 0;

enum D3DSWAPEFFECT : DWORD { D3DSWAPEFFECT_DISCARD = 1, D3DSWAPEFFECT_FLIP = 2, D3DSWAPEFFECT_COPY = 3, D3DSWAPEFFECT_FLIPEX = 5 };

struct D3DPRESENT_PARAMETERS {
    // In windowed mode Direct3D 9 reads a zero width or height as the size of the window's client
    // area.
    UINT BackBufferWidth = 0;
    UINT BackBufferHeight = 0;
    D3DFORMAT BackBufferFormat = D3DFMT_UNKNOWN;
    UINT BackBufferCount = 0;
    DWORD MultiSampleType = 0;
    DWORD MultiSampleQuality = 0;
    D3DSWAPEFFECT SwapEffect = D3DSWAPEFFECT_DISCARD;
    HWND hDeviceWindow = nullptr;
    BOOL Windowed = 1;
    BOOL EnableAutoDepthStencil = 0;
    D3DFORMAT AutoDepthStencilFormat = D3DFMT_UNKNOWN;
    DWORD Flags = 0;
    UINT FullScreen_RefreshRateInHz = 0;
    UINT PresentationInterval = 0;
};
// Uses the top bit, hence the unsigned literal; it is a different request from
// D3DPRESENT_INTERVAL_DEFAULT, which is 0.
inline constexpr UINT D3DPRESENT_INTERVAL_IMMEDIATE = 0x80000000u;

struct D3DDISPLAYMODE {
    UINT Width = 0, Height = 0, RefreshRate = 0;
    D3DFORMAT Format = D3DFMT_UNKNOWN;
};
enum D3DSCANLINEORDERING : DWORD { D3DSCANLINEORDERING_PROGRESSIVE = 1 };
struct D3DDISPLAYMODEEX {
    // Filled in with the structure's own size, which the 9Ex calls expect from the caller;
    // resetting the struct to {} keeps it right.
    UINT Size = sizeof(D3DDISPLAYMODEEX);
    UINT Width = 0, Height = 0, RefreshRate = 0;
    D3DFORMAT Format = D3DFMT_UNKNOWN;
    D3DSCANLINEORDERING ScanLineOrdering = D3DSCANLINEORDERING_PROGRESSIVE;
};
enum D3DDISPLAYROTATION : DWORD { D3DDISPLAYROTATION_IDENTITY = 1 };

struct D3DADAPTER_IDENTIFIER9 {
    char Driver[512] = {};
    char Description[512] = {};
    char DeviceName[32] = {};
    int64_t DriverVersion = 0;  // high word a.b, low word c.d
    DWORD VendorId = 0, DeviceId = 0, SubSysId = 0, Revision = 0;
    uint8_t DeviceIdentifier[16] = {};
    DWORD WHQLLevel = 0;
};

// Shader versions as the capabilities word carries them.
constexpr DWORD D3DPS_VERSION(DWORD major, DWORD minor) { return 0xFFFF0000u | (major << 8) | minor; }
// The upper half tells the shader kind, 0xFFFE for vertex and 0xFFFF for pixel, so compare whole
// words only within one kind.
constexpr DWORD D3DVS_VERSION(DWORD major, DWORD minor) { return 0xFFFE0000u | (major << 8) | minor; }
// Masks off the kind, so it serves both: 0xFFFF0300 gives major 3, and the minor helper gives 0.
constexpr DWORD D3DSHADER_VERSION_MAJOR(DWORD v) { return (v >> 8) & 0xFF; }
constexpr DWORD D3DSHADER_VERSION_MINOR(DWORD v) { return v & 0xFF; }

enum : DWORD {
    D3DPTEXTURECAPS_POW2 = 0x2,
    D3DPTEXTURECAPS_ALPHA = 0x4,
    D3DPTEXTURECAPS_SQUAREONLY = 0x20,
    // Set together with D3DPTEXTURECAPS_POW2, it means that other sizes work under limits such as
    // clamped addressing and no mipmaps. POW2 alone rules them out.
    D3DPTEXTURECAPS_NONPOW2CONDITIONAL = 0x100,
    D3DPTEXTURECAPS_MIPMAP = 0x4000,
};
enum : DWORD { D3DCAPS2_CANAUTOGENMIPMAP = 0x40000000, D3DCAPS2_DYNAMICTEXTURES = 0x20000000 };
enum : DWORD { D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x10000 };
// Minification, mip and magnification bits sit in separate bytes with the same pattern: point is
// the lowest bit of its byte and linear the next.
enum : DWORD {
    D3DPTFILTERCAPS_MINFPOINT = 0x100,
    D3DPTFILTERCAPS_MINFLINEAR = 0x200,
    D3DPTFILTERCAPS_MIPFPOINT = 0x10000,
    D3DPTFILTERCAPS_MIPFLINEAR = 0x20000,
    D3DPTFILTERCAPS_MAGFPOINT = 0x1000000,
    D3DPTFILTERCAPS_MAGFLINEAR = 0x2000000,
};

// Defaults claim almost nothing: no capability bits, zero texture limits and no shader versions,
// just one render target. Whatever fills it has to state each ability.
struct D3DCAPS9 {
    D3DDEVTYPE DeviceType = D3DDEVTYPE_HAL;
    UINT AdapterOrdinal = 0;
    DWORD Caps2 = 0;
    DWORD DevCaps = 0;
    DWORD TextureCaps = 0;
    DWORD TextureFilterCaps = 0;
    DWORD StretchRectFilterCaps = 0;
    DWORD MaxTextureWidth = 0, MaxTextureHeight = 0;
    DWORD VertexShaderVersion = 0;
    DWORD PixelShaderVersion = 0;
    DWORD NumSimultaneousRTs = 1;
};

// Also describes whole textures: d3d9_texture keeps one, and level_desc copies it with type, width
// and height replaced for the level.
struct D3DSURFACE_DESC {
    D3DFORMAT Format = D3DFMT_UNKNOWN;
    D3DRESOURCETYPE Type = D3DRTYPE_SURFACE;
    DWORD Usage = 0;
    D3DPOOL Pool = D3DPOOL_DEFAULT;
    DWORD MultiSampleType = 0;
    DWORD MultiSampleQuality = 0;
    UINT Width = 0, Height = 0;
};

struct D3DLOCKED_RECT {
    // Bytes from one row to the next, padding included: 100 texels of X8R8G8B8 give 448, not 400.
    int32_t Pitch = 0;
    // Null after a refused lock, and also after a scripted one that succeeds without bits, so test
    // it as well as the result code.
    void* pBits = nullptr;
};

struct D3DVERTEXBUFFER_DESC {
    D3DFORMAT Format = D3DFMT_UNKNOWN;
    D3DRESOURCETYPE Type = D3DRTYPE_VERTEXBUFFER;
    DWORD Usage = 0;
    D3DPOOL Pool = D3DPOOL_DEFAULT;
    UINT Size = 0;
    DWORD FVF = 0;
};

// As in RECT, the second corner is exclusive: the width is x2 - x1.
struct D3DRECT {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct D3DVIEWPORT9 {
    DWORD X = 0, Y = 0, Width = 0, Height = 0;
    // Depth maps to MinZ + z * (MaxZ - MinZ), so the defaults leave it unchanged.
    float MinZ = 0, MaxZ = 1;
};

using D3DCOLOR = DWORD;  // 0xAARRGGBB
// Each channel is masked to 8 bits so that a large value cannot spill into its neighbour; (255,
// 16, 32, 48) gives 0xFF102030.
constexpr D3DCOLOR D3DCOLOR_ARGB(DWORD a, DWORD r, DWORD g, DWORD b) {
    return ((a & 0xFF) << 24) | ((r & 0xFF) << 16) | ((g & 0xFF) << 8) | (b & 0xFF);
}

enum : DWORD { D3DCLEAR_TARGET = 0x1, D3DCLEAR_ZBUFFER = 0x2, D3DCLEAR_STENCIL = 0x4 };

// Flexible vertex format bits: pre-transformed positions, a diffuse colour
// and up to eight texture-coordinate pairs.
enum : DWORD {
    D3DFVF_XYZ = 0x2,
    D3DFVF_XYZRHW = 0x4,
    // The position codes are values of one field: mask first and compare the result rather than
    // testing single bits.
    D3DFVF_POSITION_MASK = 0x400E,
    D3DFVF_DIFFUSE = 0x40,
    D3DFVF_SPECULAR = 0x80,
    // A count, not flags: 0x300 & 0xF00, shifted right by 8, is 3 coordinate sets. D3DFVF_TEX3
    // equals TEX1 | TEX2, so testing the TEX1 bit alone would mislead.
    D3DFVF_TEXCOUNT_MASK = 0xF00,
    D3DFVF_TEXCOUNT_SHIFT = 8,
    D3DFVF_TEX1 = 0x100,
    D3DFVF_TEX2 = 0x200,
    D3DFVF_TEX3 = 0x300,
    D3DFVF_TEX4 = 0x400,
};

// A list takes 3 vertices per triangle, while strips and fans take n + 2 for n triangles: two
// triangles need 6 or 4.
enum D3DPRIMITIVETYPE : DWORD { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLESTRIP = 5, D3DPT_TRIANGLEFAN = 6 };

enum D3DRENDERSTATETYPE : DWORD {
    D3DRS_ZENABLE = 7,
    D3DRS_SRCBLEND = 19,
    D3DRS_DESTBLEND = 20,
    D3DRS_CULLMODE = 22,
    // The source and destination factors and the blend operation take effect only while this is
    // on.
    D3DRS_ALPHABLENDENABLE = 27,
    D3DRS_LIGHTING = 137,
    D3DRS_BLENDOP = 171,
    D3DRS_SCISSORTESTENABLE = 174,
    D3DRS_COLORWRITEENABLE = 168,
};
// Factors multiply the source and destination colours before D3DBLENDOP joins them. SRCALPHA with
// INVSRCALPHA is ordinary transparency: alpha 0.25 keeps three quarters of the target.
enum D3DBLEND : DWORD {
    D3DBLEND_ZERO = 1,
    D3DBLEND_ONE = 2,
    D3DBLEND_SRCCOLOR = 3,
    D3DBLEND_INVSRCCOLOR = 4,
    D3DBLEND_SRCALPHA = 5,
    D3DBLEND_INVSRCALPHA = 6,
    D3DBLEND_DESTALPHA = 7,
    D3DBLEND_INVDESTALPHA = 8,
    D3DBLEND_DESTCOLOR = 9,
    D3DBLEND_INVDESTCOLOR = 10,
};
// SUBTRACT is source minus destination and REVSUBTRACT the reverse; MIN and MAX ignore the blend
// factors.
enum D3DBLENDOP : DWORD { D3DBLENDOP_ADD = 1, D3DBLENDOP_SUBTRACT = 2, D3DBLENDOP_REVSUBTRACT = 3, D3DBLENDOP_MIN = 4, D3DBLENDOP_MAX = 5 };
// Names the winding that is thrown away, not the one that is kept.
enum D3DCULL : DWORD { D3DCULL_NONE = 1, D3DCULL_CW = 2, D3DCULL_CCW = 3 };

enum D3DSAMPLERSTATETYPE : DWORD {
    D3DSAMP_ADDRESSU = 1,
    D3DSAMP_ADDRESSV = 2,
    D3DSAMP_ADDRESSW = 3,
    D3DSAMP_MAGFILTER = 5,
    D3DSAMP_MINFILTER = 6,
    D3DSAMP_MIPFILTER = 7,
};
// For a coordinate of 1.25, wrap samples at 0.25, mirror at 0.75 and clamp at the edge.
enum D3DTEXTUREADDRESS : DWORD { D3DTADDRESS_WRAP = 1, D3DTADDRESS_MIRROR = 2, D3DTADDRESS_CLAMP = 3 };
// As a mip filter, NONE means that only the top level is sampled.
enum D3DTEXTUREFILTERTYPE : DWORD { D3DTEXF_NONE = 0, D3DTEXF_POINT = 1, D3DTEXF_LINEAR = 2 };

enum D3DTEXTURESTAGESTATETYPE : DWORD {
    D3DTSS_COLOROP = 1,
    D3DTSS_COLORARG1 = 2,
    D3DTSS_COLORARG2 = 3,
    D3DTSS_ALPHAOP = 4,
    D3DTSS_ALPHAARG1 = 5,
    D3DTSS_ALPHAARG2 = 6,
    D3DTSS_TEXCOORDINDEX = 11,
};
// A colour operation of DISABLE ends the chain: that stage and all later ones are skipped.
enum D3DTEXTUREOP : DWORD { D3DTOP_DISABLE = 1, D3DTOP_SELECTARG1 = 2, D3DTOP_SELECTARG2 = 3, D3DTOP_MODULATE = 4 };
// CURRENT is the result of the stage before; in the first stage it equals the diffuse colour.
enum : DWORD { D3DTA_DIFFUSE = 0, D3DTA_CURRENT = 1, D3DTA_TEXTURE = 2 };

enum D3DBACKBUFFER_TYPE : DWORD { D3DBACKBUFFER_TYPE_MONO = 0 };

}  // namespace compat::gpu
