// The processors and the NDI sender of the outside media-AI module, and the
// blocks the graph hands them. Every call answers a 32-bit code whose low 16
// bits are 0 on success (LumSucceeded). The module owns none of the planes a
// block names: they belong to the caller for the length of the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Orrery {

// Image block kinds and formats.
namespace lumimg {
inline constexpr int32_t picture = 1;
inline constexpr int32_t audio = 2;

inline constexpr int32_t i420 = 1;
inline constexpr int32_t nv12 = 2;
inline constexpr int32_t nv21 = 3;
inline constexpr int32_t uyvy = 4;
inline constexpr int32_t yuy2 = 5;
inline constexpr int32_t rgb24 = 6;
inline constexpr int32_t bgr24 = 7;
inline constexpr int32_t rgba = 8;
inline constexpr int32_t bgra = 9;
inline constexpr int32_t mask = 15;

inline constexpr int32_t audio_8bit = 1;
inline constexpr int32_t audio_16bit = 2;
}  // namespace lumimg

// A picture or an audio block, 144 bytes; every field not named is zero.
struct LumImageBlock {
    uint64_t reserved0 = 0;
    int32_t kind = 0;
    int32_t reserved12 = 0;
    const uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // audio: the samples in plane[0]
    uint64_t reserved40 = 0;
    int32_t stride[3] = {0, 0, 0};
    int32_t reserved60 = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sent_pair[2] = {0, 0};  // 1 and 1 on blocks handed to the sender
    uint64_t reserved80 = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    int32_t samples_per_channel = 0;
    int32_t format = 0;
    int64_t time_stamp = 0;
    int32_t time_scale = 0;  // 1000 on blocks handed to the sender
    uint8_t reserved116[28] = {};
};
static_assert(sizeof(LumImageBlock) == 144);
static_assert(offsetof(LumImageBlock, kind) == 8 && offsetof(LumImageBlock, plane) == 16);
static_assert(offsetof(LumImageBlock, stride) == 48 && offsetof(LumImageBlock, width) == 64);
static_assert(offsetof(LumImageBlock, sent_pair) == 72 && offsetof(LumImageBlock, sample_rate) == 88);
static_assert(offsetof(LumImageBlock, format) == 100 && offsetof(LumImageBlock, time_stamp) == 104);
static_assert(offsetof(LumImageBlock, time_scale) == 112);

// Input item kinds.
namespace lumitem {
inline constexpr int32_t image = 2;   // a LumImageBlock, size 144
inline constexpr int32_t region = 4;  // four int32 {x, y, width, height}, size 16
}  // namespace lumitem

struct LumInputItem {
    int32_t kind = 0;
    int32_t reserved4 = 0;
    const void* data = nullptr;
    int32_t size = 0;
    int32_t reserved20 = 0;
};
static_assert(sizeof(LumInputItem) == 24 && offsetof(LumInputItem, data) == 8 && offsetof(LumInputItem, size) == 16);

// A processor's Init configuration: null, or {1, mode}.
struct LumProcessorConfig {
    int32_t one = 1;
    int32_t mode = 0;
};

// Parameter ids shared by the processors.
namespace lumparam {
inline constexpr uint32_t output_picture = 0x10002;  // read with an I420 block naming the caller's planes
inline constexpr uint32_t failure_detail = 0x10004;  // 4 bytes, the detail of code 13
inline constexpr uint32_t resource = 0x10008;        // the resource block at creation
}  // namespace lumparam

// A processor of a sub-host of kind 1.
class ILumProcessor {
public:
    virtual int32_t SetParam(uint32_t id, const void* data, uint32_t size) = 0;
    // Fills the caller's block.
    virtual int32_t GetParam(uint32_t id, void* data, uint32_t size) = 0;
    virtual int32_t Init(const LumProcessorConfig* config) = 0;
    virtual int32_t Uninit() = 0;
    virtual int32_t SetInputs(const LumInputItem* items, int32_t count) = 0;
    virtual int32_t Process(int32_t flag) = 0;

protected:
    ~ILumProcessor() = default;
};

// The NDI sender of a sub-host of kind 4.
class ILumSender {
public:
    virtual int32_t Init() = 0;
    virtual int32_t Open(int32_t* handle, int32_t a, int32_t b) = 0;
    virtual int32_t Close(int32_t handle) = 0;
    virtual int32_t Send(int32_t handle, const LumImageBlock* block) = 0;
    virtual int32_t Uninit() = 0;

protected:
    ~ILumSender() = default;
};

}  // namespace Orrery
