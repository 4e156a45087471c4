// The decoded picture buffer: the fixed set of pictures of one sequence or
// pool, and the attaching and detaching of their sample memory through the
// codec's buffer provider. It decides nothing about reference use: the
// reference lists pick the current picture and the references.
//
// Threads: used by the thread that decodes (or encodes) pictures only.
#pragma once

#include "codec/avc/decoder/decoder_picture.h"

#include <cstdint>

namespace ns_avc {

struct rvcPictureSize {
    int32_t width = 0;
    int32_t height = 0;
};

struct rvcCropRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

class rvcCDpbMgr {
public:
    explicit rvcCDpbMgr(ns_util::rvcCAllocator* allocator) : allocator_(allocator) {}
    ~rvcCDpbMgr() { Destroy(); }
    rvcCDpbMgr(const rvcCDpbMgr&) = delete;
    rvcCDpbMgr& operator=(const rvcCDpbMgr&) = delete;

    // Replaces the pictures by `count` pictures of `size` without memory, each
    // with the crop and the allocator as provider.
    ns_util::rvcResult Create(rvcPictureSize size, const rvcCropRect* crop, int32_t count);
    void Destroy();
    ns_util::rvcResult SetCrop(const rvcCropRect& crop);
    void GetPictures(rvcCYuvPicture*** pictures, int32_t* count) const {
        *pictures = pictures_;
        *count = count_;
    }

    int32_t count() const { return count_; }
    bool ready() const { return ready_ != 0; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    rvcCYuvPicture* picture(int32_t index) const { return pictures_[index]; }
    ns_util::rvcCAllocator* allocator() const { return allocator_; }

private:
    ns_util::rvcCAllocator* allocator_;
    rvcCYuvPicture** pictures_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
    [[maybe_unused]] int32_t bitDepth_ = 8;
    [[maybe_unused]] int32_t format_ = ns_util::VIDEOFMT_I420;
    [[maybe_unused]] int32_t alignment_ = 32;
    int32_t count_ = 0;
    int32_t ready_ = 0;
};

// Memory for a picture from its provider, planes placed.
ns_util::rvcResult AttachBuffer(rvcCYuvPicture* picture);
// Gives a picture's memory back (nothing when none is attached).
ns_util::rvcResult ReleaseBuffer(rvcCYuvPicture* picture);
// One more reference on a caller-supplied buffer (nothing with the own pool).
ns_util::rvcResult AddRefBuffer(rvcCYuvPicture* picture);

}  // namespace ns_avc
