/*
 * Creates the pictures of a sequence and moves their sample memory in and out through the
 * allocator. Create makes pictures without memory and gives each the crop and the provider;
 * AttachBuffer later places the planes, and ReleaseBuffer detaches them and returns the memory.
 * Pictures with external planes are refused by ReleaseBuffer and AddRefBuffer, because the
 * provider did not supply them.
 */
#include "codec/avc/decoder/dpb_manager.h"

#include "codec/avc/decoder/decoder_result.h"

#include <new>

namespace ns_avc {

using ns_util::rvcResult;

rvcResult rvcCDpbMgr::Create(rvcPictureSize size, const rvcCropRect* crop, int32_t count) {
    Destroy();
    if (!crop) return rvcDecFail(40, deckind::missing_object);
    if (count <= 0) return rvcDecFail(41, deckind::no_memory);
    width_ = size.width;
    height_ = size.height;
    // The array starts out zeroed and count_ is set before the loop, so Destroy can delete a
    // partly filled set after a failure.
    pictures_ = new (std::nothrow) rvcCYuvPicture*[count]();
    if (!pictures_) return rvcDecFail(42, deckind::no_memory);
    count_ = count;
    for (int32_t i = 0; i < count; ++i) {
        rvcCYuvPicture* p = rvcCYuvPicture::Create(size.width, size.height);
        if (!p) {
            Destroy();
            return rvcDecFail(43, deckind::no_memory);
        }
        p->SetCrop(crop->x, crop->y, crop->width, crop->height);
        p->SetProvider(allocator_);
        pictures_[i] = p;
    }
    ready_ = 1;
    return 0;
}

void rvcCDpbMgr::Destroy() {
    if (pictures_) {
        for (int32_t i = 0; i < count_; ++i) delete pictures_[i];
        delete[] pictures_;
    }
    pictures_ = nullptr;
    count_ = 0;
    ready_ = 0;
}

rvcResult rvcCDpbMgr::SetCrop(const rvcCropRect& crop) {
    for (int32_t i = 0; i < count_; ++i) {
        if (!pictures_[i]) return rvcDecFail(44, deckind::not_initialised);
        pictures_[i]->SetCrop(crop.x, crop.y, crop.width, crop.height);
    }
    return 0;
}

rvcResult AttachBuffer(rvcCYuvPicture* picture) {
    ns_util::rvcCAllocator* provider = picture->provider();
    if (!provider) return rvcDecFail(50, deckind::missing_object);
    if (!provider->callback()) return rvcDecFail(51, deckind::no_memory);
    int32_t external = 0;
    auto* base = static_cast<uint8_t*>(provider->Alloc(&external, picture->buffer_size()));
    if (!base) return rvcDecFail(52, deckind::no_memory);
    picture->PlaceMemory(base, external);
    return 0;
}

rvcResult ReleaseBuffer(rvcCYuvPicture* picture) {
    if (picture->IsExternal()) return rvcDecFail(53, deckind::external_planes);
    ns_util::rvcCAllocator* provider = picture->provider();
    if (!provider) return rvcDecFail(54, deckind::missing_object);
    if (!picture->memory()) return 0;
    // The memory goes back before the planes are cleared, since the picture holds the pointer that
    // Release needs.
    provider->Release(picture->memory(), 0);
    picture->PlaceMemory(nullptr, 0);
    return 0;
}

rvcResult AddRefBuffer(rvcCYuvPicture* picture) {
    if (picture->IsExternal()) return rvcDecFail(55, deckind::external_planes);
    ns_util::rvcCAllocator* provider = picture->provider();
    if (!provider || !picture->memory()) return rvcDecFail(56, deckind::missing_object);
    if (!provider->callback()) return rvcDecFail(57, deckind::missing_object);
    // The own pool counts no references, so success is reported without a call.
    if (provider->owns()) return 0;
    return provider->AddRef(picture->memory());
}

}  // namespace ns_avc
