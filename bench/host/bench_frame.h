// A minimal I420 frame as the media graph hands it to the host: the container
// and its memory buffer in one object, counted but owned by the benchmark.
#pragma once

#include "orrery/orrery/source/orrery_container.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace host_bench {

class bench_frame final : public Orrery::IContainer, public Orrery::IMemoryBuffer {
public:
    bench_frame(int32_t w, int32_t h, uint8_t seed) : w_(w), h_(h), pixels_(i420_size(w, h)) {
        uint32_t x = 0x9e3779b9u * (seed + 1u);
        for (uint8_t& p : pixels_) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p = static_cast<uint8_t>(x);
        }
    }

    static std::size_t i420_size(int32_t w, int32_t h) {
        return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
    }

    Orrery::HRESULT QueryInterface(const Orrery::GUID& iid, void** out) override {
        if (!out) return Orrery::E_INVALIDARG;
        *out = nullptr;
        if (!(iid == Orrery::IID_IMemoryBuffer)) return Orrery::E_NOINTERFACE;
        AddRef();
        *out = static_cast<Orrery::IMemoryBuffer*>(this);
        return Orrery::S_OK;
    }
    uint32_t AddRef() override { return count_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    uint32_t Release() override { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    Orrery::HRESULT GetInt32(const Orrery::GUID& key, int32_t* value) override {
        if (!(key == Orrery::key_pixel_format)) return Orrery::E_ATTRIBUTE_MISSING;
        *value = Orrery::pixel_format_i420;
        return Orrery::S_OK;
    }
    Orrery::HRESULT GetUInt64(const Orrery::GUID& key, uint64_t* value) override {
        if (!(key == Orrery::key_frame_size)) return Orrery::E_ATTRIBUTE_MISSING;
        *value = (static_cast<uint64_t>(static_cast<uint32_t>(w_)) << 32) | static_cast<uint32_t>(h_);
        return Orrery::S_OK;
    }
    // No valid rectangle: the whole frame counts.
    Orrery::HRESULT GetBlob(const Orrery::GUID&, void*, uint32_t) override { return Orrery::E_ATTRIBUTE_MISSING; }
    Orrery::HRESULT GetObject(const Orrery::GUID& key, Orrery::IUnknown** object) override {
        if (!object) return Orrery::E_INVALIDARG;
        *object = nullptr;
        if (!(key == Orrery::key_buffer)) return Orrery::E_ATTRIBUTE_MISSING;
        AddRef();
        *object = static_cast<Orrery::IMemoryBuffer*>(this);
        return Orrery::S_OK;
    }

    uint32_t GetLength() override { return static_cast<uint32_t>(pixels_.size()); }
    uint8_t* GetData() override { return pixels_.data(); }

private:
    int32_t w_, h_;
    std::vector<uint8_t> pixels_;
    std::atomic<uint32_t> count_{1};
};

}  // namespace host_bench
