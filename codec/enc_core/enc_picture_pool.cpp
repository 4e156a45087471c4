/*
 * Recycles pictures of one size to save allocations: Take prefers a spare and allocates otherwise,
 * Give returns one. Spares match the current size because Reset empties the list and Give checks.
 */
#include "codec/enc_core/enc_picture_pool.h"

namespace ns_avc {

void rvcCEncPicturePool::Reset(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    spare_.clear();
}

ns_util::rvcResult rvcCEncPicturePool::Take(std::unique_ptr<rvcEncPicture>* picture) {
    if (!spare_.empty()) {
        std::unique_ptr<rvcEncPicture> p = std::move(spare_.back());
        spare_.pop_back();
        // The defaults come from a new object, so they stay defined in the class. Samples keep
        // their old content.
        const rvcEncPicture fresh;
        p->frame_num = fresh.frame_num;
        p->poc = fresh.poc;
        p->qp = fresh.qp;
        p->idr = fresh.idr;
        p->exact.clear();
        *picture = std::move(p);
        return 0;
    }
    auto p = std::make_unique<rvcEncPicture>();
    if (ns_util::rvcResult r = p->Allocate(width_, height_)) return r;
    *picture = std::move(p);
    return 0;
}

void rvcCEncPicturePool::Give(std::unique_ptr<rvcEncPicture> picture) {
    // A picture turned away here is destroyed on return, as this function owns it.
    if (!picture || picture->width() != width_ || picture->height() != height_ || spare_.size() >= kMaxSpare) return;
    spare_.push_back(std::move(picture));
}

}  // namespace ns_avc
