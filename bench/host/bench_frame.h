// An I420 frame as the media graph hands it to the host: a container with its
// memory buffer, filled with a pattern.
#pragma once

#include <cstdint>
#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace host_bench {

inline std::size_t i420_size(int32_t w, int32_t h) {
    return static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2;
}

inline Orrery::com_ptr<Orrery::IContainer> make_bench_frame(int32_t w, int32_t h, uint8_t seed) {
    Orrery::com_ptr<Orrery::IMemoryBuffer> buffer;
    Orrery::CMemoryBuffer::Create(static_cast<uint32_t>(i420_size(w, h)), 64, buffer.put());
    uint8_t* pixels = nullptr;
    buffer->GetData(&pixels);
    uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (std::size_t i = 0; i < i420_size(w, h); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        pixels[i] = static_cast<uint8_t>(x);
    }
    Orrery::com_ptr<Orrery::IContainer> frame;
    Orrery::CreateContainer(frame.put());
    const Orrery::OrrerySize size{w, h};
    Orrery::SetFrameFormat(frame.get(), Orrery::kFormatI420);
    Orrery::SetFrameSize(frame.get(), &size);
    Orrery::SetFrameBuffer(frame.get(), buffer.get());
    frame->LockStore();
    return frame;
}

}  // namespace host_bench
