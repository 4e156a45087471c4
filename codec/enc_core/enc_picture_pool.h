// The encoder core's spare pictures of one role (reconstructions, or source
// pictures) at the core's current geometry: pictures nobody holds any more
// (a dropped reference, the previous non-reference picture) wait here for
// the next picture instead of being freed, so that a coded picture does not
// allocate and clear two full frames.
//
// A spare picture keeps the samples of its last use. Whoever takes one
// writes every sample it reads: the macroblocks write the whole of a
// reconstruction (and a reference's borders are padded afterwards), the
// caller writes the whole of a source picture. Source pictures never get
// their borders written, so a spare source's borders stay zero as in a new
// one. The numbers a picture carries (frame_num, poc, qp, idr, exact) are
// those of a new picture when it is taken.
//
// Owned by the core's caller thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/enc_core/enc_picture.h"
#include "codec/util/result.h"

namespace ns_avc {

class rvcCEncPicturePool {
public:
    // Spare pictures kept at most (more are freed).
    static constexpr size_t kMaxSpare = 4;

    // Drops every spare picture; later pictures have this geometry.
    void Reset(int32_t width, int32_t height);
    // A spare picture when there is one, else a new (cleared) one.
    ns_util::rvcResult Take(std::unique_ptr<rvcEncPicture>* picture);
    // Keeps a picture nobody holds any more (null, another geometry or a
    // full pool: freed).
    void Give(std::unique_ptr<rvcEncPicture> picture);
    size_t spare_count() const { return spare_.size(); }

private:
    int32_t width_ = 0, height_ = 0;
    std::vector<std::unique_ptr<rvcEncPicture>> spare_;
};

}  // namespace ns_avc
