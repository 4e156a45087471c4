/*
 * Pairs host pictures and plain blocks with OpenCL memory and keeps these pairs in a list for
 * reuse. A buffer takes its geometry from a picture or descriptor, allocates through one shared
 * routine, and moves data either through a mapping (Map, CopyMapped, Unmap) or by queued reads and
 * writes (Transfer). The list finds a buffer by the lowest host address of its first plane,
 * creates one if nothing fits, and marks which slots use it. The list owns the buffers, so the raw
 * pointers it returns last only until removal of the last user or ReleaseAll.
 */
#include "vpp/opencl/buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

}  // namespace

// Gives the plane count and the device bytes to reserve; an unlisted format returns false and
// leaves both outputs untouched. Three planes of 100, 25 and 25 bytes get max(4 x 100, 150) = 400,
// while planes of 100, 250 and 250 bytes get their sum, 600.
bool vmkPictureLayout(const vmkPicture& picture, uint32_t* planes, uint64_t* device_size) {
    const uint64_t size0 = picture.plane_sizes[0];
    uint32_t count = 1;
    uint64_t size = 4 * size0;
    const int32_t f = picture.format;
    if (f >= 1 && f <= 12) {
        size = size0;
    } else if (f == 13 || f == 0x400 || f == 0x500 || f == 0x600 || f == 0xa00) {
        count = 3;
    } else if (f == 0x100 || f == 0x300 || f == 0x700) {
        size = 2 * size0;
    } else if (f == 0x800 || f == 0x900) {
        count = 2;
    } else {
        return false;
    }
    // Never smaller than the planes it holds one after the other.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += picture.plane_sizes[i];
    *planes = count;
    *device_size = std::max(size, sum);
    return true;
}

// With a negative first stride the plane pointers stand at the highest row in memory, and this
// steps back to the lowest, where a plain copy can start. Height 1080, stride -1920 and 2,073,600
// plane bytes give 1080 rows, so the result is p - 1079 x 1920. The list uses the same address as
// its search key.
uint8_t* vmkLowestRow(const vmkPicture& picture, int plane) {
    uint8_t* p = picture.planes[plane];
    if (p == nullptr || picture.strides[0] >= 0 || picture.height <= 0) return p;
    const int64_t pitch = std::abs(static_cast<int64_t>(picture.strides[plane]));
    if (pitch == 0) return p;
    // A plane has as many rows as it holds, at most the picture's height: the
    // chroma planes of a 4:2:0 picture have half as many, and moving them by
    // the height would leave the plane.
    const int64_t rows = std::min<int64_t>(picture.height, picture.plane_sizes[plane] / pitch);
    return rows > 1 ? p - (rows - 1) * pitch : p;
}

vmkBuffer::~vmkBuffer() { Release(); }

void vmkBuffer::SetGeometry(const vmkPicture* picture, uint32_t planes) {
    width = static_cast<uint32_t>(picture->width);
    height = static_cast<uint32_t>(picture->height);
    crop[0] = picture->cropX;
    crop[1] = picture->cropY;
    crop[2] = picture->cropWidth;
    crop[3] = picture->cropHeight;
    kind = 2;
    format = picture->format;
    plane_count = planes;
    uint32_t offset = 0;
    // Planes lie back to back on the device, whatever gaps the host has between them: sizes 100,
    // 25 and 25 give offsets 0, 100 and 125. Unused entries are zeroed, and CopyMapped skips them
    // by their zero size.
    for (uint32_t i = 0; i < 3; ++i) {
        if (i < planes) {
            pitches[i] = static_cast<uint32_t>(std::abs(static_cast<int64_t>(picture->strides[i])));
            host[i] = vmkLowestRow(*picture, static_cast<int>(i));
            sizes[i] = picture->plane_sizes[i];
            offsets[i] = offset;
            offset += sizes[i];
        } else {
            pitches[i] = 0;
            host[i] = nullptr;
            sizes[i] = 0;
            offsets[i] = 0;
        }
    }
}

// The site is the number printed with a failure, and error_code is what the caller gets back. A
// zero or too large size is turned down without calling OpenCL but takes the same error path; a
// limit of 0 switches the upper check off.
rvcResult vmkBuffer::Allocate(uint64_t size, int site, uint32_t error_code) {
    cl_int err = CL_SUCCESS;
    // Sizes are worked out in 64 bits and kept below the device's largest allocation.
    const uint64_t limit = device_->Record().max_alloc_bytes;
    if (size == 0 || (limit != 0 && size > limit)) {
        err = CL_INVALID_BUFFER_SIZE;
    } else {
        memory = cl_->clCreateBuffer(context_->Handle(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR,
                                     static_cast<std::size_t>(size), nullptr, &err);
    }
    if (err != CL_SUCCESS || memory == nullptr) {
        memory = nullptr;
        err_->Print(0, "[G];E;%d;%d,%d,%s", site, err, static_cast<int>(std::min<uint64_t>(size, 0x7fffffff)),
                    Driver());
        return code(error_code);
    }
    device_size = size;
    return 0;
}

rvcResult vmkBuffer::CreateForPicture(const vmkPicture* picture) {
    if (picture == nullptr) return code(0xffcbffbfu);
    if (rvcResult rc = Release(); rc != 0) return rc;
    if (context_->Handle() == nullptr) return code(0xffc5ffbfu);
    uint32_t planes = 0;
    uint64_t size = 0;
    if (!vmkPictureLayout(*picture, &planes, &size)) {
        err_->Print(0, "[G];E;%d;%0x", 102, static_cast<unsigned>(picture->format));
        return code(0xff98ffffu);
    }
    SetGeometry(picture, planes);
    return Allocate(size, 123, 0xff83ffc9u);
}

// There are three outcomes: an unchanged layout refreshes only host pointers and crop; a different
// one that fits keeps the memory and rewrites the geometry; a larger one allocates again. The
// changed flag, which may be null, gets 0 only in the first case.
rvcResult vmkBuffer::UpdateFromPicture(const vmkPicture* picture, int* changed) {
    if (picture == nullptr) return code(0xff3cffbfu);
    uint32_t planes = 0;
    uint64_t size = 0;
    if (!vmkPictureLayout(*picture, &planes, &size)) {
        err_->Print(0, "[G];E;%d;%0x", 237, static_cast<unsigned>(picture->format));
        return code(0xff11ffffu);
    }
    bool same = memory != nullptr && size == device_size && picture->format == format &&
                static_cast<uint32_t>(picture->width) == width && static_cast<uint32_t>(picture->height) == height &&
                planes == plane_count;
    for (uint32_t i = 0; same && i < planes; ++i) {
        same = pitches[i] == static_cast<uint32_t>(std::abs(static_cast<int64_t>(picture->strides[i]))) &&
               sizes[i] == picture->plane_sizes[i];
    }
    if (same) {
        for (uint32_t i = 0; i < planes; ++i) host[i] = vmkLowestRow(*picture, static_cast<int>(i));
        crop[0] = picture->cropX;
        crop[1] = picture->cropY;
        crop[2] = picture->cropWidth;
        crop[3] = picture->cropHeight;
        if (changed != nullptr) *changed = 0;
        return 0;
    }
    if (changed != nullptr) *changed = 1;
    if (memory == nullptr || size > device_size) return CreateForPicture(picture);
    // The current mapping spans the old planes, so it has to end before offsets and sizes change.
    if (rvcResult rc = Unmap(); rc != 0) return rc;
    SetGeometry(picture, planes);
    return 0;
}

rvcResult vmkBuffer::CreateForBlock(const vmkBufferDesc* desc) {
    if (desc == nullptr) return code(0xff7affbfu);
    if (desc->kind != 1 && desc->kind != 2) return code(0xff77ffbau);
    if (rvcResult rc = Release(); rc != 0) return rc;
    if (context_->Handle() == nullptr) return code(0xff71ffbfu);
    kind = desc->kind;
    format = 0;
    plane_count = 1;
    host[0] = desc->host;
    host[1] = host[2] = nullptr;
    pitches[0] = desc->pitch;
    pitches[1] = pitches[2] = 0;
    sizes[1] = sizes[2] = 0;
    offsets[0] = offsets[1] = offsets[2] = 0;
    crop[0] = crop[1] = crop[2] = crop[3] = 0;
    uint64_t size;
    // Kind 2 is height rows of pitch bytes, so 1096 rows of 1940 take 2,126,240 bytes. Kind 1 is a
    // single run whose byte length is the pitch; its height becomes 1, the value ForBlock compares
    // with.
    if (kind == 2) {
        width = desc->width;
        height = desc->height;
        size = static_cast<uint64_t>(desc->height) * desc->pitch;
    } else {
        width = desc->width;
        height = 1;
        size = desc->pitch;
    }
    sizes[0] = size > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(size);
    if (size > 0xffffffffu) size = ~0ull;  // refused below
    return Allocate(size, 170, 0xff54ffc9u);
}

rvcResult vmkBuffer::Map(uint32_t flags) {
    if (queue_ == nullptr || queue_->Handle() == nullptr) return code(0xfe5bffbfu);
    map_flags = flags;
    if (mapped != nullptr) return 0;
    if (memory == nullptr) return code(0xfe5bffbfu);
    // The mapping runs from 0 to the end of the last plane, not over the whole allocation: planes
    // of 100, 25 and 25 bytes map 125 + 25 = 150 of the 400 reserved. CL_TRUE makes the call wait
    // until the pointer can be used.
    const uint32_t last = plane_count > 0 ? plane_count - 1 : 0;
    const std::size_t size = static_cast<std::size_t>(offsets[last]) + sizes[last];
    cl_int err = CL_SUCCESS;
    void* p = cl_->clEnqueueMapBuffer(queue_->Handle(), memory, CL_TRUE, flags, 0, size, 0, nullptr, nullptr, &err);
    if (err != CL_SUCCESS || p == nullptr) {
        err_->Print(0, "[G];E;%d;%d,%s", 428, err, Driver());
        return code(0xfe53ffc9u);
    }
    mapped = static_cast<uint8_t*>(p);
    return 0;
}

rvcResult vmkBuffer::Unmap() {
    if (queue_ == nullptr || queue_->Handle() == nullptr) return code(0xfe46ffbfu);
    // Having nothing mapped counts as success, so callers with a queue may unmap without asking
    // first.
    if (mapped == nullptr) return 0;
    if (memory == nullptr) {
        err_->Print(0, "[G];E;%d;", 447);
        return code(0xfe3fffbfu);
    }
    // On failure mapped stays set, so a later call can try again.
    const cl_int err = cl_->clEnqueueUnmapMemObject(queue_->Handle(), memory, mapped, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 451, err, Driver());
        return code(0xfe3cffc9u);
    }
    // Unmapping is queued: wait for it so nothing is left pending.
    cl_->clFinish(queue_->Handle());
    mapped = nullptr;
    return 0;
}

// Direction 1 copies host to device and needs write flag 2 in the mapping; any other value copies
// device to host and needs read flag 1. Each plane moves in one piece, row padding included,
// because both sides use the same pitch. The check is made plane by plane, so an error may come
// after earlier planes were copied.
rvcResult vmkBuffer::CopyMapped(int direction) {
    if (mapped == nullptr) {
        err_->Print(0, "[G];E;%d;", 320);
        return code(0xfebeffbfu);
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (sizes[i] == 0) continue;
        const uint32_t need = direction == 1 ? 2u : 1u;
        if ((map_flags & need) == 0 || host[i] == nullptr) {
            err_->Print(0, "[G];E;%d;", 333);
            return code(0xfeb1fff8u);
        }
        if (direction == 1) std::memcpy(mapped + offsets[i], host[i], sizes[i]);
        else std::memcpy(host[i], mapped + offsets[i], sizes[i]);
    }
    return 0;
}

rvcResult vmkBuffer::CopyRectToHost(uint32_t plane, uint32_t rows, uint32_t row_bytes, uint32_t pitch) {
    if (mapped == nullptr) {
        err_->Print(0, "[G];E;%d;", 320);
        return code(0xfebeffbfu);
    }
    if (plane >= 3 || host[plane] == nullptr || (map_flags & 1u) == 0) {
        err_->Print(0, "[G];E;%d;", 333);
        return code(0xfeb1fff8u);
    }
    if (rows == 0 || row_bytes == 0) return 0;
    // The last row needs only row_bytes, not a full pitch: 3 rows of 60 bytes at pitch 100 end at
    // 2 x 100 + 60 = 260. The zero test before this keeps rows - 1 from wrapping.
    if (row_bytes > pitch || static_cast<uint64_t>(rows - 1) * pitch + row_bytes > sizes[plane]) return code(0xfeb0ffbau);
    for (uint32_t r = 0; r < rows; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * pitch;
        std::memcpy(host[plane] + at, mapped + offsets[plane] + at, row_bytes);
    }
    return 0;
}

// Moves the planes without a mapping, 1 to the device and 2 back to the host. The calls block, so
// the host memory may be reused or read on return.
rvcResult vmkBuffer::Transfer(int direction) {
    if (queue_ == nullptr || queue_->Handle() == nullptr) return code(0xfea5ffbfu);
    for (uint32_t i = 0; i < plane_count; ++i) {
        if (host[i] == nullptr || memory == nullptr) {
            err_->Print(0, "[G];E;%d;", 353);
            return code(0xfe9dffbfu);
        }
        cl_int err;
        if (direction == 1)
            err = cl_->clEnqueueWriteBuffer(queue_->Handle(), memory, CL_TRUE, offsets[i], sizes[i], host[i], 0,
                                            nullptr, nullptr);
        else if (direction == 2)
            err = cl_->clEnqueueReadBuffer(queue_->Handle(), memory, CL_TRUE, offsets[i], sizes[i], host[i], 0,
                                           nullptr, nullptr);
        else {
            err_->Print(0, "[G];E;%d;", 369);
            return code(0xfe8dfff8u);
        }
        if (err != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 372, err, Driver());
            return code(0xfe8bffc9u);
        }
    }
    return 0;
}

rvcResult vmkBuffer::Release() {
    if (mapped != nullptr) {
        // The mapping has to end while the memory still exists; if that fails, the memory is kept
        // and the call can be repeated.
        if (rvcResult rc = Unmap(); rc != 0) return rc;
    }
    if (memory != nullptr) {
        const cl_int err = cl_->clReleaseMemObject(memory);
        // Cleared even when the release reports an error, so the handle is not released twice.
        memory = nullptr;
        device_size = 0;
        if (err != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 185, err, Driver());
            return code(0xff46ffc9u);
        }
    }
    device_size = 0;
    return 0;
}

std::unique_ptr<vmkBuffer> vmkBufferList::NewBuffer() const {
    return std::make_unique<vmkBuffer>(queue_, device_, context_, cl_, err_);
}

vmkBuffer* vmkBufferList::ForInput(const vmkPicture* picture, int slot, int* changed) {
    if (picture == nullptr || slot < 0 || slot >= vmkBufferUsers) return nullptr;
    uint8_t* first = vmkLowestRow(*picture, 0);
    for (auto& b : buffers_) {
        if (first != nullptr && b->host[0] == first) {
            if (b->UpdateFromPicture(picture, changed) != 0) return nullptr;
            b->users[slot] = 1;
            return b.get();
        }
    }
    // A picture at a new host address takes over a buffer this slot already uses if format and
    // size agree, which avoids an allocation when host addresses change from call to call. A
    // pointer returned earlier for that buffer then describes the new picture.
    for (auto& b : buffers_) {
        if (b->memory != nullptr && b->format == picture->format &&
            b->device_size == 4ull * picture->plane_sizes[0] && b->users[slot] != 0) {
            if (b->UpdateFromPicture(picture, changed) != 0) return nullptr;
            for (int i = 0; i < 3; ++i) b->host[i] = i < static_cast<int>(b->plane_count) ? vmkLowestRow(*picture, i) : nullptr;
            return b.get();
        }
    }
    auto b = NewBuffer();
    if (b->CreateForPicture(picture) != 0) return nullptr;
    b->users[slot] = 1;
    if (changed != nullptr) *changed = 1;
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
}

vmkBuffer* vmkBufferList::ForOutput(const vmkPicture* picture, int slot, int* changed) {
    if (picture == nullptr || slot < 0 || slot >= vmkBufferUsers) return nullptr;
    uint8_t* first = vmkLowestRow(*picture, 0);
    for (auto& b : buffers_) {
        // Outputs can also be found by their memory handle, but they are not matched by format and
        // size as inputs are.
        if ((first != nullptr && b->host[0] == first) || (picture->memory != nullptr && b->memory == picture->memory)) {
            if (b->UpdateFromPicture(picture, changed) != 0) return nullptr;
            b->users[slot] = 1;
            return b.get();
        }
    }
    auto b = NewBuffer();
    if (b->CreateForPicture(picture) != 0) return nullptr;
    b->users[slot] = 1;
    if (changed != nullptr) *changed = 1;
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
}

vmkBuffer* vmkBufferList::ForBlock(const vmkBufferDesc* desc, int slot, int* changed) {
    if (desc == nullptr || slot < 0 || slot >= vmkBufferUsers) return nullptr;
    for (auto& b : buffers_) {
        // A descriptor with neither a host address nor a memory handle matches nothing and gets a
        // new buffer on each call.
        if ((b->host[0] != nullptr && b->host[0] == desc->host) ||
            (desc->memory != nullptr && b->memory == desc->memory)) {
            const uint32_t height = desc->kind == 2 ? desc->height : 1;
            if (b->width != desc->width || b->height != height || b->format != 0 || b->pitches[0] != desc->pitch ||
                b->kind != desc->kind) {
                // The object stays while its memory is replaced, so pointers to it remain valid
                // but a cl_mem read from it earlier does not.
                if (b->CreateForBlock(desc) != 0) return nullptr;
                if (changed != nullptr) *changed = 1;
            } else if (changed != nullptr) {
                *changed = 0;
            }
            b->users[slot] = 1;
            return b.get();
        }
    }
    auto b = NewBuffer();
    if (b->CreateForBlock(desc) != 0) return nullptr;
    b->users[slot] = 1;
    if (changed != nullptr) *changed = 1;
    buffers_.push_back(std::move(b));
    return buffers_.back().get();
}

vmkBuffer* vmkBufferList::FindByHost(const uint8_t* host) const {
    if (host == nullptr) return nullptr;
    for (auto& b : buffers_)
        if (b->host[0] == host) return b.get();
    return nullptr;
}

// A buffer lives while some slot still uses it: one marked by slots 0 and 2 outlasts RemoveUser(0)
// and goes with RemoveUser(2). Erasing runs the destructor, so pointers returned for that buffer
// are dead afterwards.
void vmkBufferList::RemoveUser(int slot) {
    if (slot < 0 || slot >= vmkBufferUsers) return;
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        (*it)->users[slot] = 0;
        bool any = false;
        for (uint32_t u : (*it)->users) any = any || u != 0;
        if (!any) {
            it = buffers_.erase(it);
            continue;
        }
        ++it;
    }
}

// Destroys the buffers even if slots are still marked, so pointers handed out before must not be
// used again.
void vmkBufferList::ReleaseAll() { buffers_.clear(); }

}  // namespace ns_vmk
