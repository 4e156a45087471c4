// Value types, codes and descriptions of the software Direct3D 11 / DXGI
// device, with the platform's own names and numbers (the system's code reads
// them as they stand). Written from what the system's code uses; fields it
// never reads are left out.
#pragma once

#include <cstdint>
#include <cstring>

namespace compat::gpu {

using HRESULT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using HANDLE = void*;

// The failure codes exceed the int32_t range, so the cast keeps their bits and makes them
// negative: 0x80004005 becomes -2147467259.
constexpr HRESULT hr(uint32_t v) { return static_cast<HRESULT>(v); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = hr(0x80004005);
inline constexpr HRESULT E_INVALIDARG = hr(0x80070057);
inline constexpr HRESULT E_OUTOFMEMORY = hr(0x8007000E);
inline constexpr HRESULT E_NOINTERFACE = hr(0x80004002);
inline constexpr HRESULT E_POINTER = hr(0x80004003);
inline constexpr HRESULT E_NOTIMPL = hr(0x80004001);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = hr(0x887A0001);
inline constexpr HRESULT DXGI_ERROR_NOT_FOUND = hr(0x887A0002);
inline constexpr HRESULT DXGI_ERROR_UNSUPPORTED = hr(0x887A0004);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = hr(0x887A0005);
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = hr(0x887A000A);
// The top bit is clear, so this status passes SUCCEEDED; a caller that cares about occlusion must
// compare with it explicitly.
inline constexpr HRESULT DXGI_STATUS_OCCLUDED = hr(0x087A0001);
// Tests only the sign, so S_FALSE (1) counts as success too; comparing with S_OK is a stricter
// test.
constexpr bool SUCCEEDED(HRESULT h) { return h >= 0; }
constexpr bool FAILED(HRESULT h) { return h < 0; }

// A 16-byte interface id (Data1..Data3 little-endian, then 8 bytes).
struct IID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    // Comparing raw bytes is sound only while the struct has no padding, whose bytes would be
    // indeterminate.
    bool operator==(const IID& o) const { return std::memcmp(this, &o, sizeof(IID)) == 0; }
};
// 4 + 2 + 2 + 8 bytes leave no gaps; operator== and the binary layout of ids both rest on this.
static_assert(sizeof(IID) == 16);

struct LUID {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
    friend bool operator==(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }
};

struct RECT {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
using D3D11_RECT = RECT;

// The fixed underlying type lets a variable hold a number not listed here, so a switch over
// formats needs a path for unlisted values.
enum DXGI_FORMAT : uint32_t {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
    DXGI_FORMAT_R32G32B32_FLOAT = 6,
    DXGI_FORMAT_R32G32_FLOAT = 16,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_R32_FLOAT = 41,
    DXGI_FORMAT_R8G8_UNORM = 49,
    DXGI_FORMAT_R8_UNORM = 61,
    // In this format and the next, four bytes hold two neighbouring pixels, so a row of 6 pixels
    // takes 12 bytes, not 24.
    DXGI_FORMAT_R8G8_B8G8_UNORM = 68,
    DXGI_FORMAT_G8R8_G8B8_UNORM = 69,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_B8G8R8X8_UNORM = 88,
    // A full-size Y plane is followed by a half-height plane of interleaved UV. With a pitch of
    // 1920, 1080 rows take 2073600 + 1036800 = 3110400 bytes.
    DXGI_FORMAT_NV12 = 103,
};

enum D3D11_USAGE : uint32_t { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_IMMUTABLE = 1, D3D11_USAGE_DYNAMIC = 2, D3D11_USAGE_STAGING = 3 };

// These are single bits to be combined in a UINT BindFlags: shader resource with render target is
// 0x8 | 0x20 = 0x28.
enum : uint32_t {
    D3D11_BIND_VERTEX_BUFFER = 0x1,
    D3D11_BIND_INDEX_BUFFER = 0x2,
    D3D11_BIND_CONSTANT_BUFFER = 0x4,
    D3D11_BIND_SHADER_RESOURCE = 0x8,
    D3D11_BIND_RENDER_TARGET = 0x20,
    D3D11_BIND_UNORDERED_ACCESS = 0x80,
    D3D11_BIND_DECODER = 0x200,
};
enum : uint32_t { D3D11_CPU_ACCESS_WRITE = 0x10000, D3D11_CPU_ACCESS_READ = 0x20000 };
enum : uint32_t {
    D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
    D3D11_RESOURCE_MISC_SHARED = 0x2,
    D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
};

// Only the first three values work as bits (1 | 2 = 3). WRITE_NO_OVERWRITE is 5, which has the
// READ bit set although it does not read, so compare whole values.
enum D3D11_MAP : uint32_t {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5,
};

struct DXGI_SAMPLE_DESC {
    UINT Count = 1;
    UINT Quality = 0;
};

struct D3D11_TEXTURE2D_DESC {
    UINT Width = 0;
    UINT Height = 0;
    // In Direct3D 11 a 0 here asks for the full chain, down to 1x1: a 256x64 texture then has 9
    // levels. The default of 1 means the top level alone.
    UINT MipLevels = 1;
    UINT ArraySize = 1;
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage = D3D11_USAGE_DEFAULT;
    UINT BindFlags = 0;
    UINT CPUAccessFlags = 0;
    UINT MiscFlags = 0;
};

struct D3D11_BUFFER_DESC {
    UINT ByteWidth = 0;
    D3D11_USAGE Usage = D3D11_USAGE_DEFAULT;
    UINT BindFlags = 0;
    UINT CPUAccessFlags = 0;
    UINT MiscFlags = 0;
    UINT StructureByteStride = 0;
};

struct D3D11_SUBRESOURCE_DATA {
    // Borrowed memory: the struct neither copies nor frees it.
    const void* pSysMem = nullptr;
    UINT SysMemPitch = 0;
    UINT SysMemSlicePitch = 0;
};

struct D3D11_MAPPED_SUBRESOURCE {
    void* pData = nullptr;
    // Bytes from one row to the next, which may exceed the pixel bytes of a row. Row y starts at
    // pData + y * RowPitch.
    UINT RowPitch = 0;
    UINT DepthPitch = 0;
};

struct D3D11_BOX {
    // Right, bottom and back are exclusive: left 10 and right 14 span 4 texels. The default is one
    // slice deep but has no width or height, so it is empty.
    UINT left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

enum D3D11_SRV_DIMENSION : uint32_t { D3D11_SRV_DIMENSION_TEXTURE2D = 4 };
enum D3D11_RTV_DIMENSION : uint32_t { D3D11_RTV_DIMENSION_TEXTURE2D = 4 };
enum D3D11_UAV_DIMENSION : uint32_t { D3D11_UAV_DIMENSION_TEXTURE2D = 4 };

struct D3D11_SHADER_RESOURCE_VIEW_DESC {
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    D3D11_SRV_DIMENSION ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    struct {
        UINT MostDetailedMip = 0;
        // All ones means every level from MostDetailedMip down: starting at 2 in a chain of 5
        // leaves 3. Resolve it before doing sums, since 2 + 0xFFFFFFFF wraps to 1.
        UINT MipLevels = UINT(-1);
    } Texture2D;
};

struct D3D11_RENDER_TARGET_VIEW_DESC {
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    D3D11_RTV_DIMENSION ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    struct {
        UINT MipSlice = 0;
    } Texture2D;
};

struct D3D11_UNORDERED_ACCESS_VIEW_DESC {
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    D3D11_UAV_DIMENSION ViewDimension = D3D11_UAV_DIMENSION_TEXTURE2D;
    struct {
        UINT MipSlice = 0;
    } Texture2D;
};

// Linear filtering is one bit per stage: 0x10 for min, 0x4 for mag, 0x1 for mip. Hence 0x14 is
// linear min and mag with point mip, and 0x15 is linear in all three.
enum D3D11_FILTER : uint32_t {
    D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
    D3D11_FILTER_MIN_MAG_POINT_MIP_LINEAR = 0x1,
    D3D11_FILTER_MIN_MAG_LINEAR_MIP_POINT = 0x14,
    D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
};
enum D3D11_TEXTURE_ADDRESS_MODE : uint32_t { D3D11_TEXTURE_ADDRESS_WRAP = 1, D3D11_TEXTURE_ADDRESS_CLAMP = 3 };
enum D3D11_COMPARISON_FUNC : uint32_t { D3D11_COMPARISON_NEVER = 1, D3D11_COMPARISON_ALWAYS = 8 };
inline constexpr float D3D11_FLOAT32_MAX = 3.402823466e+38f;

struct D3D11_SAMPLER_DESC {
    D3D11_FILTER Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    D3D11_TEXTURE_ADDRESS_MODE AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    D3D11_TEXTURE_ADDRESS_MODE AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    D3D11_TEXTURE_ADDRESS_MODE AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    float MipLODBias = 0;
    UINT MaxAnisotropy = 1;
    D3D11_COMPARISON_FUNC ComparisonFunc = D3D11_COMPARISON_NEVER;
    float BorderColor[4] = {1, 1, 1, 1};
    // With MaxLOD this spans the whole float range, so by default the level of detail is not
    // clamped.
    float MinLOD = -D3D11_FLOAT32_MAX;
    float MaxLOD = D3D11_FLOAT32_MAX;
};

// Numbering starts at 1, so a description cleared to zero bytes holds no listed factor; the member
// initialisers below supply usable ones.
enum D3D11_BLEND : uint32_t {
    D3D11_BLEND_ZERO = 1,
    D3D11_BLEND_ONE = 2,
    D3D11_BLEND_SRC_COLOR = 3,
    D3D11_BLEND_INV_SRC_COLOR = 4,
    D3D11_BLEND_SRC_ALPHA = 5,
    D3D11_BLEND_INV_SRC_ALPHA = 6,
    D3D11_BLEND_DEST_ALPHA = 7,
    D3D11_BLEND_INV_DEST_ALPHA = 8,
    D3D11_BLEND_DEST_COLOR = 9,
    D3D11_BLEND_INV_DEST_COLOR = 10,
};
enum D3D11_BLEND_OP : uint32_t {
    D3D11_BLEND_OP_ADD = 1,
    D3D11_BLEND_OP_SUBTRACT = 2,
    D3D11_BLEND_OP_REV_SUBTRACT = 3,
    D3D11_BLEND_OP_MIN = 4,
    D3D11_BLEND_OP_MAX = 5,
};
inline constexpr uint8_t D3D11_COLOR_WRITE_ENABLE_ALL = 0xF;

struct D3D11_RENDER_TARGET_BLEND_DESC {
    BOOL BlendEnable = 0;
    // With the next two defaults the result is source * 1 + destination * 0, the same colour as
    // with blending off.
    D3D11_BLEND SrcBlend = D3D11_BLEND_ONE;
    D3D11_BLEND DestBlend = D3D11_BLEND_ZERO;
    D3D11_BLEND_OP BlendOp = D3D11_BLEND_OP_ADD;
    D3D11_BLEND SrcBlendAlpha = D3D11_BLEND_ONE;
    D3D11_BLEND DestBlendAlpha = D3D11_BLEND_ZERO;
    D3D11_BLEND_OP BlendOpAlpha = D3D11_BLEND_OP_ADD;
    uint8_t RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
};

struct D3D11_BLEND_DESC {
    BOOL AlphaToCoverageEnable = 0;
    // While this is 0, Direct3D applies RenderTarget[0] to all targets and ignores the other seven
    // entries.
    BOOL IndependentBlendEnable = 0;
    D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
};

enum D3D11_FILL_MODE : uint32_t { D3D11_FILL_WIREFRAME = 2, D3D11_FILL_SOLID = 3 };
enum D3D11_CULL_MODE : uint32_t { D3D11_CULL_NONE = 1, D3D11_CULL_FRONT = 2, D3D11_CULL_BACK = 3 };

struct D3D11_RASTERIZER_DESC {
    D3D11_FILL_MODE FillMode = D3D11_FILL_SOLID;
    D3D11_CULL_MODE CullMode = D3D11_CULL_BACK;
    BOOL FrontCounterClockwise = 0;
    int32_t DepthBias = 0;
    float DepthBiasClamp = 0;
    float SlopeScaledDepthBias = 0;
    BOOL DepthClipEnable = 1;
    BOOL ScissorEnable = 0;
    BOOL MultisampleEnable = 0;
    BOOL AntialiasedLineEnable = 0;
};

struct D3D11_VIEWPORT {
    float TopLeftX = 0, TopLeftY = 0, Width = 0, Height = 0, MinDepth = 0, MaxDepth = 1;
};

enum D3D11_INPUT_CLASSIFICATION : uint32_t { D3D11_INPUT_PER_VERTEX_DATA = 0, D3D11_INPUT_PER_INSTANCE_DATA = 1 };
// A marker, not an offset: it places the element straight after the previous one in its slot, with
// alignment. After an R32G32B32_FLOAT at 0 that is byte 12.
inline constexpr UINT D3D11_APPEND_ALIGNED_ELEMENT = 0xFFFFFFFF;

struct D3D11_INPUT_ELEMENT_DESC {
    const char* SemanticName = nullptr;
    UINT SemanticIndex = 0;
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    UINT InputSlot = 0;
    // The default is a real offset of 0, not the append marker, so elements left at it in one slot
    // overlap.
    UINT AlignedByteOffset = 0;
    D3D11_INPUT_CLASSIFICATION InputSlotClass = D3D11_INPUT_PER_VERTEX_DATA;
    UINT InstanceDataStepRate = 0;
};

enum D3D11_PRIMITIVE_TOPOLOGY : uint32_t {
    D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
    D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
    D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
};

enum D3D_DRIVER_TYPE : uint32_t {
    D3D_DRIVER_TYPE_UNKNOWN = 0,
    D3D_DRIVER_TYPE_HARDWARE = 1,
    D3D_DRIVER_TYPE_REFERENCE = 2,
    D3D_DRIVER_TYPE_NULL = 3,
    D3D_DRIVER_TYPE_SOFTWARE = 4,
    D3D_DRIVER_TYPE_WARP = 5,
};

// The values rise with capability, so levels can be compared with < and >=: 0xa100 is below
// 0xb000.
enum D3D_FEATURE_LEVEL : uint32_t {
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100,
};
inline constexpr UINT D3D11_SDK_VERSION = 7;
// Limits each side separately. At this size 16-byte texels need 2^32 bytes, which wraps to 0 in a
// UINT, so byte sizes need 64-bit arithmetic.
inline constexpr UINT D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION = 16384;

}  // namespace compat::gpu
