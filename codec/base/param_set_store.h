// Parameter sets held by id for the parsers that refer to them. Records are
// shared: a PPS keeps the SPS it was parsed against alive, and replacing a set
// in the store never leaves a holder with a dangling record. One store belongs
// to one decoder thread.
#pragma once

#include <array>
#include <memory>

namespace ns_avc {

class rvcCSpsNal;
class rvcCPpsNal;

class rvcCParamSetStore {
public:
    std::shared_ptr<const rvcCSpsNal> FindSps(int32_t id) const {
        return id >= 0 && id < 32 ? sps_[id] : nullptr;
    }
    std::shared_ptr<const rvcCPpsNal> FindPps(int32_t id) const {
        return id >= 0 && id < 256 ? pps_[id] : nullptr;
    }
    void StoreSps(int32_t id, std::shared_ptr<const rvcCSpsNal> sps) {
        if (id >= 0 && id < 32) sps_[id] = std::move(sps);
    }
    void StorePps(int32_t id, std::shared_ptr<const rvcCPpsNal> pps) {
        if (id >= 0 && id < 256) pps_[id] = std::move(pps);
    }
    void DropSps(int32_t id) { StoreSps(id, nullptr); }
    void Clear() {
        sps_.fill(nullptr);
        pps_.fill(nullptr);
    }

private:
    std::array<std::shared_ptr<const rvcCSpsNal>, 32> sps_;
    std::array<std::shared_ptr<const rvcCPpsNal>, 256> pps_;
};

}  // namespace ns_avc
