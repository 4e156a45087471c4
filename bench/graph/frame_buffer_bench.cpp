// Per-frame costs of the graph: a 1080p I420 buffer taken and returned
// through the pooled allocator (steady state: no heap traffic) against
// malloc/free of the same size, and the typed item reads a renderer makes
// on every frame.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/memory_buffer.h"

namespace {

using namespace Orrery;

constexpr uint32_t kFrameBytes = 1920 * 1080 * 3 / 2;

void PooledAllocator(benchmark::State& state) {
    com_ptr<IMemoryBufferAllocator> allocator;
    CRecyclableMemoryBufferAllocator::Create("bench", 64, allocator.put());
    for (auto _ : state) {
        com_ptr<IMemoryBuffer> frame;
        allocator->Alloc(kFrameBytes, frame.put());
        uint8_t* data = nullptr;
        frame->GetData(&data);
        data[0] = 1;
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(PooledAllocator);

void Malloc(benchmark::State& state) {
    for (auto _ : state) {
        auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, kFrameBytes + 64));
        data[0] = 1;
        benchmark::DoNotOptimize(data);
        std::free(data);
    }
}
BENCHMARK(Malloc);

void FrameItemReads(benchmark::State& state) {
    com_ptr<IContainer> frame;
    CreateContainer(frame.put());
    com_ptr<IMemoryBuffer> pixels;
    CMemoryBuffer::Create(64, 64, pixels.put());
    const OrrerySize size{1920, 1080};
    const OrreryRect rect{0, 0, 1920, 1080};
    SetFrameBuffer(frame.get(), pixels.get());
    SetFrameFormat(frame.get(), kFormatI420);
    SetFrameSize(frame.get(), &size);
    SetFrameRect(frame.get(), &rect);
    SetFrameInt_69DF7BB1(frame.get(), 42);
    frame->LockStore();
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetFrameFormatValue(frame.get()));
        benchmark::DoNotOptimize(GetFrameSize(frame.get()));
        benchmark::DoNotOptimize(GetFrameRect(frame.get()));
        benchmark::DoNotOptimize(GetFrameData(frame.get()));
        benchmark::DoNotOptimize(GetFrameInt_69DF7BB1(frame.get()));
    }
}
BENCHMARK(FrameItemReads);

}  // namespace

BENCHMARK_MAIN();
