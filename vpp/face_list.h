// The face list of face detection, also read by the effects that steer by
// faces (special method, face beautification, light adaption): 50 records
// of left, top, right, bottom (fractions of the picture, float) and an
// identifier, then the count at byte 1000.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

struct rvcVppFaceRecord {
    float left, top, right, bottom;
    uint32_t id;
};

struct rvcVppFaceList {
    static constexpr int32_t kCapacity = 50;
    rvcVppFaceRecord face[kCapacity];
    int32_t count;
};

static_assert(sizeof(rvcVppFaceRecord) == 20);
static_assert(sizeof(rvcVppFaceList) == 1004 && offsetof(rvcVppFaceList, count) == 1000);

}  // namespace ns_vpp

namespace ns_vpp {
// The names face detection, its tracker and the auto framing use.
using rvcFaceBox = rvcVppFaceRecord;
using rvcFaceDetectResult = rvcVppFaceList;
}  // namespace ns_vpp
