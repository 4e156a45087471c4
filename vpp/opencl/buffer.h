// Device buffers of a wrapper: each mirrors a caller's picture (up to three
// planes, one after the other in one device allocation) or a plain data
// block, matched by the caller's host pointer so that a steady stream of
// same-sized pictures allocates nothing after its first picture. Data moves
// by map, copy and unmap.
//
// Threads: a buffer list belongs to one wrapper and the one thread that
// drives it; nothing here locks.
#pragma once

#include "codec/util/err_help.h"
#include "vpp/opencl/context_queue.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_vmk {

// The layer's picture record; callers fill it.
struct vmkPicture {
    uint8_t* planes[3] = {};
    uint8_t* mapped[3] = {};  // written by the map query
    cl_mem memory = nullptr;  // when set, the buffer holding this memory is taken
    int32_t width = 0;
    int32_t height = 0;
    int32_t cropX = 0;
    int32_t cropY = 0;
    int32_t cropWidth = 0;
    int32_t cropHeight = 0;
    uint32_t plane_sizes[3] = {};
    int32_t strides[3] = {};  // negative: bottom-up
    int32_t format = 0;       // VIDEOFMT_* code
};

// A plain data block.
struct vmkBufferDesc {
    uint8_t* host = nullptr;
    uint8_t* mapped = nullptr;  // written by the map query
    cl_mem memory = nullptr;
    uint8_t kind = 0;           // 1 linear, 2 two-dimensional
    uint32_t width = 0;         // or element count
    uint32_t height = 0;
    uint32_t pitch = 0;         // a linear block's whole size
};

// Plane count and device size of a picture format, or false for a format
// the layer has no buffer for.
bool vmkPictureLayout(const vmkPicture& picture, uint32_t* planes, uint64_t* device_size);

inline constexpr int vmkBufferUsers = 10;

class vmkBuffer {
public:
    vmkBuffer(const vmkCommandQueue* queue, const vmkDevice* device, const vmkContext* context,
              const vmkEntryPoints* table, ns_util::rvcCErrHelp* err)
        : queue_(queue), device_(device), context_(context), cl_(table), err_(err) {}
    virtual ~vmkBuffer();
    vmkBuffer(const vmkBuffer&) = delete;
    vmkBuffer& operator=(const vmkBuffer&) = delete;

    rvcResult CreateForPicture(const vmkPicture* picture);
    // `changed` 1 when the geometry or memory changed.
    rvcResult UpdateFromPicture(const vmkPicture* picture, int* changed);
    rvcResult CreateForBlock(const vmkBufferDesc* desc);

    rvcResult Map(uint32_t flags);
    rvcResult Unmap();
    rvcResult CopyMapped(int direction);
    // Copies `rows` rows of `row_bytes` at `pitch` of one plane from the
    // mapping to the host, leaving the rest of the host plane as it is.
    rvcResult CopyRectToHost(uint32_t plane, uint32_t rows, uint32_t row_bytes, uint32_t pitch);
    rvcResult Transfer(int direction);
    rvcResult Release();

    uint8_t* host[3] = {};
    cl_mem memory = nullptr;
    uint8_t* mapped = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t crop[4] = {};
    uint32_t pitches[3] = {};
    uint32_t sizes[3] = {};
    uint32_t offsets[3] = {};
    uint8_t kind = 0;
    int32_t format = 0;
    uint32_t plane_count = 0;
    uint64_t device_size = 0;
    uint32_t map_flags = 0;
    uint32_t users[vmkBufferUsers] = {};
    uint32_t keep_on_device = 1;

private:
    void SetGeometry(const vmkPicture* picture, uint32_t planes);
    rvcResult Allocate(uint64_t size, int site, uint32_t error_code);
    const char* Driver() const { return device_->Driver(); }

    const vmkCommandQueue* queue_;
    const vmkDevice* device_;
    const vmkContext* context_;
    const vmkEntryPoints* cl_;
    ns_util::rvcCErrHelp* err_;
};

class vmkBufferList {
public:
    vmkBufferList(const vmkCommandQueue* queue, const vmkDevice* device, const vmkContext* context,
                  const vmkEntryPoints* table, ns_util::rvcCErrHelp* err)
        : queue_(queue), device_(device), context_(context), cl_(table), err_(err) {}

    vmkBuffer* ForInput(const vmkPicture* picture, int slot, int* changed);
    vmkBuffer* ForOutput(const vmkPicture* picture, int slot, int* changed);
    vmkBuffer* ForBlock(const vmkBufferDesc* desc, int slot, int* changed);
    // The buffer whose first host plane pointer equals `host` (null matches nothing).
    vmkBuffer* FindByHost(const uint8_t* host) const;
    void RemoveUser(int slot);
    void ReleaseAll();
    std::size_t Size() const { return buffers_.size(); }

private:
    std::unique_ptr<vmkBuffer> NewBuffer() const;

    std::vector<std::unique_ptr<vmkBuffer>> buffers_;
    const vmkCommandQueue* queue_;
    const vmkDevice* device_;
    const vmkContext* context_;
    const vmkEntryPoints* cl_;
    ns_util::rvcCErrHelp* err_;
};

// Plane `plane` of a picture, moved to its lowest row when the picture is
// bottom-up (by the plane's own row count: its size over its pitch, at most
// the height).
uint8_t* vmkLowestRow(const vmkPicture& picture, int plane);

}  // namespace ns_vmk
