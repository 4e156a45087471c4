// A hardware decode core (DXVA2 or Direct3D 11 video) as the hardware decoder pool sees it: the
// pool opens it, settles its API once per pool lifetime and lends it; the
// decoder wrapper reaches the core itself through core().
//
// Threads: as the pool's cores (the pool's lock for the pool's calls; the
// borrowing decoder's thread for the core).
#pragma once

#include "codec/avc/hwdec/hw_decode_core.h"
#include "codec/avc/wrapper/hw_dec_pool.h"

#include <memory>

namespace ns_codec {

class rvcCPoolDxvaCore final : public rvcIHwPoolCore {
public:
    rvcCPoolDxvaCore(int32_t index, rvcIHwVideoPlatform* platform, const rvcHwCoreCaps& caps)
        : core_(new rvcCWinHwDecodeCore(index, platform, caps)) {}

    ns_util::rvcResult Open() override { return core_->Open(); }
    bool IsAvailable() const override { return core_->IsAvailable() != 0; }
    bool SupportsCodec(uint8_t codec_index) const override { return core_->SupportsCodec(codec_index) != 0; }
    uint8_t GetCodecIndex() const override { return core_->GetCodecIndex(); }
    uint32_t GetSizeClassMask() const override { return uint32_t(core_->GetSizeClassMask()) & 0xFF; }
    ns_util::rvcResult CheckApi(int32_t requested, int32_t* found) override {
        return core_->CheckApi(requested, found);
    }
    uint64_t AdapterLuid() const override { return core_->adapterLuid(); }
    rvcCHwDecodeCore* DecodeCore() override { return core_.get(); }

    rvcCWinHwDecodeCore* core() const { return core_.get(); }

private:
    std::unique_ptr<rvcCWinHwDecodeCore> core_;
};

}  // namespace ns_codec
