// What the application-share background tests share: AS and camera frames
// built from bytes, a recording AS input, pictures drawn by ffmpeg, mask
// records, and the runtime with a manual clock around each test.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/pins.h"

namespace asbg_test {

using Bytes = std::vector<uint8_t>;

Orrery::com_ptr<Orrery::IMemoryBuffer> BufferOf(const Bytes& bytes);
Bytes BufferBytes(Orrery::IMemoryBuffer* buffer);
// The bytes of a buffer item, empty when absent.
Bytes ItemBytes(Orrery::IContainer* frame, const Orrery::IID& key);

// An unlocked AS frame of format 1, W × H, with its sequence number; a null
// rect leaves the rectangle out.
Orrery::com_ptr<Orrery::IContainer> MakeASFrame(const Bytes& pixels, int32_t W, int32_t H, int32_t sequence,
                                                const Orrery::OrreryRect* rect = nullptr);
// An unlocked camera frame (time stamp 1).
Orrery::com_ptr<Orrery::IContainer> MakeCamera(int32_t format, int32_t w, int32_t h, const Bytes& pixels,
                                               const Orrery::OrreryRect* rect = nullptr, int32_t rotation = 0);
// An 80-byte mask record header for a camera region of w × h and the mask.
Bytes MaskRecord(const int32_t region[4], int32_t w, int32_t h, const Bytes& mask);

// One picture of an ffmpeg source ("testsrc2", "mandelbrot", ...) as raw
// `pix_fmt` bytes of w × h; empty (with a test failure) when ffmpeg fails.
Bytes Ffmpeg(const std::string& source, int32_t w, int32_t h, const std::string& pix_fmt);
// A soft elliptic person mask of w × h (0 outside, 255 inside, a ramp between).
Bytes EllipseMask(int32_t w, int32_t h);

// An AS input that records the frames it gets.
class RecordingASInput final : public Orrery::CKplUnknown, public Orrery::IASInput {
public:
    static Orrery::com_ptr<RecordingASInput> Make();
    Orrery::ErrorCode QueryInterface(const Orrery::IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    Orrery::ErrorCode ReceiveCursorData(Orrery::IContainer* cursor) override;
    Orrery::ErrorCode ReceiveASData(Orrery::IContainer* frame) override;

    // Waits (at most 20 s) until `n` frames arrived.
    bool WaitFor(size_t n);
    size_t Count();
    std::vector<Orrery::com_ptr<Orrery::IContainer>> Frames();
    std::vector<Orrery::com_ptr<Orrery::IContainer>> Cursors();
    // Keep only the AS picture address of each frame from now on (the frame
    // itself is let go at once, so pooled buffers can come back).
    void KeepAddressesOnly();
    std::vector<const uint8_t*> Addresses();

private:
    bool addresses_only_ = false;
    size_t dropped_ = 0;
    std::vector<const uint8_t*> addresses_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Orrery::com_ptr<Orrery::IContainer>> frames_;
    std::vector<Orrery::com_ptr<Orrery::IContainer>> cursors_;
};

// The factory and runtime up, a manual clock installed.
class ASRuntime : public testing::Test {
protected:
    static constexpr uint64_t kStart = 5'000'000;
    void SetUp() override;
    void TearDown() override;
    // Lets a worker reach its wait.
    static void Settle();

    compat::manual_clock clock{kStart};
    compat::scoped_clock_source use_clock{clock};
};

// While alive, OpenCL-bound processing bases take the plain library (no
// OpenCL binding is offered).
class ScopedPlainLibrary {
public:
    ScopedPlainLibrary();
    ~ScopedPlainLibrary();
    ScopedPlainLibrary(const ScopedPlainLibrary&) = delete;
    ScopedPlainLibrary& operator=(const ScopedPlainLibrary&) = delete;
};

// PSNR of two byte arrays (99 when equal).
double Psnr(const Bytes& a, const Bytes& b);

}  // namespace asbg_test
