/*
 * Checks frames and mask records against their real buffer lengths before handing out pointers and
 * offsets into them. Sizes are multiplied and added in 64 bits so that extreme header or rectangle
 * values cannot wrap past a check. The pointers stay tied to the frame they came from, so callers
 * keep that frame referenced while using them.
 */
#include "orrery/orrery/source/bgfx/as_background_records.h"

#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"

namespace Orrery {

// Copies bytes because a field's address need not be aligned for int32_t.
int32_t LoadRecordInt(const uint8_t* at) {
    int32_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

void StoreRecordInt(uint8_t* at, int32_t value) { std::memcpy(at, &value, sizeof(value)); }

bool MaskRecordFitsRegion(const uint8_t* data, uint64_t length, uint32_t w, uint32_t h) {
    if (data == nullptr || w == 0 || h == 0) return false;
    // For 640 × 360 this asks for 80 + 230400 = 230480 bytes; a longer record passes too.
    if (length < maskrec::kHeader + uint64_t{w} * h) return false;
    // Comparing as int64_t keeps a negative field from matching a huge unsigned size, such as -1
    // and 4294967295.
    return LoadRecordInt(data + maskrec::kMaskWidth) == static_cast<int64_t>(w) &&
           LoadRecordInt(data + maskrec::kMaskHeight) == static_cast<int64_t>(h) &&
           LoadRecordInt(data + maskrec::kMaskStride) == static_cast<int64_t>(w);
}

bool LegacyMaskRecordFits(const uint8_t* data, uint64_t length) {
    // This test also keeps the subtraction at the end from wrapping below zero.
    if (data == nullptr || length < maskrec::kLegacyHeader) return false;
    const int32_t columns = LoadRecordInt(data + maskrec::kLegacyColumns);
    const int32_t rows = LoadRecordInt(data + maskrec::kLegacyRows);
    // A 40 × 23 map needs 920 bytes after the header, 992 in all.
    const uint64_t map = uint64_t(columns > 0 ? columns : 0) * uint64_t(rows > 0 ? rows : 0);
    return length - maskrec::kLegacyHeader >= map;
}

bool GetBufferItem(IContainer* frame, const IID& key, uint8_t** data, uint32_t* length) {
    // This reference ends on return, so `data` stays valid only while the frame keeps the item.
    com_ptr<IMemoryBuffer> buffer;
    if (frame == nullptr || Failed(frame->GetUnknown(key, IID_IMemoryBuffer, buffer.put_void())) || !buffer) {
        return false;
    }
    uint8_t* p = nullptr;
    if (Failed(buffer->GetData(&p)) || p == nullptr) return false;
    uint32_t n = 0;
    if (Failed(buffer->GetLength(&n))) return false;
    *data = p;
    *length = n;
    return true;
}

bool AddressAsI420(IContainer* frame, AsI420Region* out) {
    if (frame == nullptr) return false;
    AsI420Region r;
    r.data = GetASFrameData(frame);
    r.length = GetASFrameDataLength(frame);
    const OrrerySize size = GetASFrameSize(frame);
    if (r.data == nullptr || size.width <= 0 || size.height <= 0) return false;
    const uint64_t W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    if (uint64_t{r.length} < W * H * 3 / 2) return false;
    r.rect = GetASFrameRect(frame);
    const OrreryRect& c = r.rect;
    if (c.x < 0 || c.y < 0 || c.width <= 0 || c.height <= 0) return false;
    // Summed in 64 bits, since x + width could overflow an int32_t.
    if (int64_t{c.x} + c.width > static_cast<int64_t>(W) || int64_t{c.y} + c.height > static_cast<int64_t>(H)) {
        return false;
    }
    const uint64_t x = static_cast<uint32_t>(c.x), y = static_cast<uint32_t>(c.y);
    r.width = static_cast<uint32_t>(W);
    r.height = static_cast<uint32_t>(H);
    // For 1920 × 1080 with the region at (100, 50), Y starts at 1920·50 + 100 = 96100, U at
    // 2073600 + 960·25 + 50 = 2097650 and V 518400 bytes later, at 2616050. An odd x or y rounds
    // down to the chroma sample it shares.
    r.offset_y = W * y + x;
    r.offset_u = W * H + (W / 2) * (y / 2) + x / 2;
    r.offset_v = r.offset_u + W * H / 4;
    r.stride_y = static_cast<int32_t>(W);
    r.stride_uv = static_cast<int32_t>(W / 2);
    r.size[0] = static_cast<uint32_t>(c.width);
    r.size[1] = static_cast<uint32_t>(c.height);
    *out = r;
    return true;
}

bool CameraOfFrame(IContainer* frame, CVideoProcess::CameraPicture* camera, OrreryRect* rect, int32_t* degrees) {
    InputPlanes planes;
    if (!AddressFramePlanes(frame, &planes) || !ToCameraPicture(planes, camera)) return false;
    *rect = planes.rect;
    // The match is exact, without reduction by full turns: -90 and 450 both count as 0.
    const int32_t r = GetFrameRotationValue(frame);
    *degrees = r == 90 || r == 180 || r == 270 ? r : 0;
    return true;
}

}  // namespace Orrery
