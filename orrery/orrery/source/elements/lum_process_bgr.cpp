/*
 * Replaces or segments the background of a picture through one media-AI processor. SetBackground
 * stores the mode and resource that the base class gets through InitConfig and ResourceCopy, while
 * the other setters write parameters to the processor itself. Frame calls set the rotation, run
 * the source and read the output, stopping at the first step that fails. Segment also packs the
 * mask into a flat record for the caller.
 */
#include "orrery/orrery/source/elements/lum_process_bgr.h"

#include <cstring>

namespace Orrery {

// The processor is released before the resource copy that ResourceCopy hands out for its creation
// is freed.
CLumProcess_BGR::~CLumProcess_BGR() {
    ReleaseProcessor();
    resource_.Free();
}

bool CLumProcess_BGR::SetBackground(int32_t mode, const void* data, uint32_t size) {
    if (mode < 0 || mode > 2) return false;
    config_.mode = mode;
    // Null or empty data changes the mode alone and leaves an earlier resource copy in place.
    if (data != nullptr && size != 0 && !resource_.Assign(data, size)) return false;
    return true;
}

bool CLumProcess_BGR::Replace(int32_t degrees, const LumImageBlock& source, const LumOutput& out) {
    return EnsureProcessor() && SetRotation(degrees) && RunPicture(source) && ReadOutput(out);
}

bool CLumProcess_BGR::SetPicture(const LumImageBlock& block) {
    return EnsureProcessor() && Set(kBackgroundPicture, &block, sizeof(block));
}

bool CLumProcess_BGR::SetBackgroundPicture_BGRA(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return SetPicture(LumPicture_BGRA(p, stride, width, height));
}
bool CLumProcess_BGR::SetBackgroundPicture_RGBA(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return SetPicture(LumPicture_RGBA(p, stride, width, height));
}
bool CLumProcess_BGR::SetBackgroundPicture_RGB24(const uint8_t* p, int32_t stride, int32_t width, int32_t height) {
    return SetPicture(LumPicture_RGB24(p, stride, width, height));
}
bool CLumProcess_BGR::SetBackgroundPicture_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                                int32_t y_stride, int32_t chroma_stride, int32_t width,
                                                int32_t height) {
    return SetPicture(LumPicture_I420(y, u, v, y_stride, chroma_stride, width, height));
}

bool CLumProcess_BGR::Enable() {
    const int32_t one = 1;
    return EnsureProcessor() && Set(kEnable, &one, sizeof(one));
}

bool CLumProcess_BGR::Segment(int32_t degrees, const LumImageBlock& source, const int32_t size[2],
                              const int32_t region[4], int32_t tag, const int32_t pair[2], const LumOutput& out,
                              uint8_t* record) {
    if (!EnsureProcessor() || !SetRotation(degrees)) return false;
    // Two items go in together, the picture and its region, so this sets the inputs and calls
    // Process itself instead of using RunPicture, which takes one picture.
    LumInputItem items[2];
    items[0].kind = lumitem::image;
    items[0].data = &source;
    items[0].size = sizeof(source);
    items[1].kind = lumitem::region;
    items[1].data = region;
    // Four int32_t values; sizeof(region) would give the size of a pointer, because an array
    // parameter decays.
    items[1].size = 16;
    if (!LumSucceeded(Processor()->SetInputs(items, 2)) || !LumSucceeded(Processor()->Process(0))) return false;
    // The caller's planes and strides are kept, but the width and height come from size, whatever
    // out held.
    LumOutput sized = out;
    sized.width = size[0];
    sized.height = size[1];
    if (!ReadOutput(sized)) return false;
    LumSegmentResult result;
    if (!Get(kSegmentResult, &result, sizeof(result)) || (result.flags & 1) == 0) return false;
    // A result that claims a mask but names none is a failure, not a crash.
    if (result.mask == nullptr || result.mask->plane[0] == nullptr) return false;
    LumSegmentHeader header;
    std::memcpy(header.region, region, sizeof(header.region));
    header.width = size[0];
    header.height = size[1];
    // The stored rows are packed without padding, so the stride equals the width even when the
    // module's mask has a wider one.
    header.mask_stride = size[0];
    header.value = result.value;
    // The record holds its own address. A byte copy of it made elsewhere still points at this
    // first buffer.
    header.self = record;
    header.tag = tag;
    header.pair[0] = pair[0];
    header.pair[1] = pair[1];
    // The header is built in a local and copied as bytes, so record needs no particular alignment.
    // It must have room for 80 + width × height bytes.
    std::memcpy(record, &header, sizeof(header));
    uint8_t* rows = record + sizeof(header);
    for (int32_t r = 0; r < size[1]; ++r) {
        // The target advances by the width and the source by the module's stride. With size 4 × 2,
        // row 0 lands at record offset 80 and row 1 at 84.
        std::memcpy(rows + static_cast<size_t>(r) * size[0],
                    result.mask->plane[0] + static_cast<ptrdiff_t>(r) * result.mask->stride[0], size[0]);
    }
    return true;
}

bool CLumProcess_BGR::ReplaceWithMask(int32_t degrees, const LumImageBlock& source, uint8_t* out_y, uint8_t* out_u,
                                      uint8_t* out_v, const uint8_t* mask, int32_t stride, int32_t out_chroma_stride,
                                      const int32_t size[2]) {
    if (!EnsureProcessor() || !SetRotation(degrees)) return false;
    // The copy lets size replace the block's dimensions while the caller's source stays unchanged.
    LumImageBlock picture = source;
    picture.width = size[0];
    picture.height = size[1];
    LumInputItem item;
    item.kind = lumitem::image;
    item.data = &picture;
    item.size = sizeof(picture);
    if (!LumSucceeded(Processor()->SetInputs(&item, 1))) return false;
    const LumImageBlock mask_block = LumPicture_Mask(mask, stride, size[0], size[1]);
    // The mask is set after the inputs and before Process, which is why RunPicture is not used
    // here.
    if (!Set(kMask, &mask_block, sizeof(mask_block)) || !LumSucceeded(Processor()->Process(0))) return false;
    // One stride serves both the incoming mask and the output's Y plane, so the two buffers must
    // share a row pitch.
    return ReadOutput({out_y, out_u, out_v, stride, out_chroma_stride, size[0], size[1]});
}

bool CLumProcess_BGR::UpdateFaceList(const uint8_t* in, uint8_t* out) {
    if (!EnsureProcessor()) return false;
    uint8_t copy[kFaceListSize];
    // The buffer passed to Get already holds the caller's list, so the call can work from it and
    // overwrite it. out is written only on success, and in and out may be the same buffer.
    std::memcpy(copy, in, sizeof(copy));
    if (!Get(kFaceList, copy, sizeof(copy))) return false;
    std::memcpy(out, copy, sizeof(copy));
    return true;
}

}  // namespace Orrery
