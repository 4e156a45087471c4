/*
 * Builds inputs for the application-share background tests and captures what comes out of the
 * elements under test. Byte arrays become memory buffers, which the frame makers attach to fresh
 * containers; the read-back helpers turn buffers into bytes again for comparison. The recording
 * input sits at the end of a pipeline, where delivered frames are stored under one lock and
 * waiting tests are woken through a condition variable. The fixture brackets each test with the
 * runtime's Init and Uninit, so elements should be released before its TearDown runs.
 */
#include "tests/orrery/bgfx/as_bg_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "tests/support/child_process.h"

namespace asbg_test {

using namespace Orrery;

com_ptr<IMemoryBuffer> BufferOf(const Bytes& bytes) {
    com_ptr<IMemoryBuffer> buffer;
    // An empty input still asks for a capacity of 1; the SetLength below then brings the reported
    // length back to 0.
    EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(bytes.size() ? bytes.size() : 1), 64, buffer.put()),
              err::ok);
    uint8_t* data = nullptr;
    buffer->GetData(&data);
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    buffer->SetLength(static_cast<uint32_t>(bytes.size()));
    return buffer;
}

Bytes BufferBytes(IMemoryBuffer* buffer) {
    if (buffer == nullptr) return {};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    buffer->GetData(&data);
    buffer->GetLength(&length);
    return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

Bytes ItemBytes(IContainer* frame, const IID& key) {
    com_ptr<IMemoryBuffer> buffer;
    // An absent item and one that does not answer as a memory buffer both read as empty, so a test
    // cannot tell them apart from a zero-length buffer.
    if (Failed(frame->GetUnknown(key, IID_IMemoryBuffer, buffer.put_void())) || !buffer) return {};
    return BufferBytes(buffer.get());
}

com_ptr<IContainer> MakeASFrame(const Bytes& pixels, int32_t W, int32_t H, int32_t sequence, const OrreryRect* rect) {
    com_ptr<IContainer> f(new CContainer());
    SetASFrameBuffer(f.get(), BufferOf(pixels).get());
    SetASFrameFormat(f.get(), 1);
    const OrrerySize size{W, H};
    SetASFrameSize(f.get(), &size);
    if (rect != nullptr) SetASFrameRect(f.get(), rect);
    SetASFrameInt_EFBF65FB(f.get(), sequence);
    return f;
}

com_ptr<IContainer> MakeCamera(int32_t format, int32_t w, int32_t h, const Bytes& pixels, const OrreryRect* rect,
                               int32_t rotation) {
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), format);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 1);
    if (rect != nullptr) SetFrameRect(f.get(), rect);
    // Rotation 0 leaves the item off the frame instead of storing a zero.
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    SetFrameBuffer(f.get(), BufferOf(pixels).get());
    return f;
}

Bytes MaskRecord(const int32_t region[4], int32_t w, int32_t h, const Bytes& mask) {
    // Bytes 0 to 15 hold the region, bytes 16 to 27 hold w, h and w again, and the rest of the
    // header stays zero. A 64 × 48 mask thus stores 64, 48, 64 at offsets 16, 20 and 24. The mask
    // length is not checked against w × h.
    Bytes r(80, 0);
    std::memcpy(r.data(), region, 16);
    const int32_t sizes[3] = {w, h, w};
    std::memcpy(r.data() + 16, sizes, 12);
    r.insert(r.end(), mask.begin(), mask.end());
    return r;
}

Bytes Ffmpeg(const std::string& source, int32_t w, int32_t h, const std::string& pix_fmt) {
    test_support::run_options options;
    options.capture_err = true;
    // The first "=" opens the source's option list, so `source` must be a bare name: "testsrc2" at
    // 64 × 48 gives "testsrc2=size=64x48:rate=1".
    const std::string graph = source + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1";
    const auto r = test_support::run_program(
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", graph, "-frames:v", "1", "-pix_fmt", pix_fmt, "-f",
         "rawvideo", "-"},
        options);
    if (r.status != 0) {
        ADD_FAILURE() << "ffmpeg: " << r.err;
        return {};
    }
    return Bytes(r.out.begin(), r.out.end());
}

Bytes EllipseMask(int32_t w, int32_t h) {
    Bytes m(static_cast<size_t>(w) * h);
    const double cx = w / 2.0, cy = h / 2.0, rx = w * 0.35, ry = h * 0.45;
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // Distance from the centre in units of the ellipse radii, so 1 lies on the outline.
            // The 0.5 samples at pixel centres, which keeps the mask symmetric.
            const double d = std::hypot((x + 0.5 - cx) / rx, (y + 0.5 - cy) / ry);
            // The ramp runs from full 255 at d = 0.9 down to 0 at d = 1.1; on the outline itself
            // the value is about half.
            const double v = std::clamp((1.1 - d) / 0.2, 0.0, 1.0) * 255.0;
            m[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::lround(v));
        }
    }
    return m;
}

com_ptr<RecordingASInput> RecordingASInput::Make() { return com_ptr<RecordingASInput>(new RecordingASInput()); }

ErrorCode RecordingASInput::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

ErrorCode RecordingASInput::ReceiveCursorData(IContainer* cursor) {
    std::lock_guard<std::mutex> hold(lock_);
    cursors_.emplace_back(cursor);
    return err::ok;
}

ErrorCode RecordingASInput::ReceiveASData(IContainer* frame) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The stored pointer does not keep the picture alive, so it is good for comparing
        // addresses, not for reading pixels. Counting the frame in dropped_ keeps WaitFor and
        // Count right in this mode.
        if (addresses_only_) {
            addresses_.push_back(GetASFrameData(frame));
            ++dropped_;
        } else {
            frames_.emplace_back(frame);
        }
    }
    // Notified after the lock's scope ends, so a woken waiter need not block on a lock still held
    // here.
    changed_.notify_all();
    return err::ok;
}

bool RecordingASInput::WaitFor(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    // `n` is a total since creation, not a number of further frames: if enough have already
    // arrived, this returns at once. A timeout returns false.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] { return frames_.size() + dropped_ >= n; });
}

size_t RecordingASInput::Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_.size() + dropped_;
}

void RecordingASInput::KeepAddressesOnly() {
    std::lock_guard<std::mutex> hold(lock_);
    // Frames recorded earlier stay held; 3 kept before the switch and 2 arriving after it count as
    // 5.
    addresses_only_ = true;
}

std::vector<const uint8_t*> RecordingASInput::Addresses() {
    std::lock_guard<std::mutex> hold(lock_);
    return addresses_;
}

std::vector<com_ptr<IContainer>> RecordingASInput::Frames() {
    std::lock_guard<std::mutex> hold(lock_);
    // The copy holds its own references, so the frames in it stay alive while the caller keeps the
    // vector.
    return frames_;
}

std::vector<com_ptr<IContainer>> RecordingASInput::Cursors() {
    std::lock_guard<std::mutex> hold(lock_);
    return cursors_;
}

void ASRuntime::SetUp() { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }

void ASRuntime::TearDown() { CContent::Instance(0)->Uninit(); }

// Sleeps in real time, which leaves the manual clock where it is.
void ASRuntime::Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

namespace {
CRvcVmkWrapper* NoBinding() { return nullptr; }
void NoRelease(CRvcVmkWrapper*) {}
void* NoPlatform(CRvcVmkWrapper*) { return nullptr; }
// Static storage keeps this valid for as long as its address is installed below.
const CVideoVmkProcess::VmkBindingSource kNoBinding{&NoBinding, &NoRelease, &NoPlatform};
}  // namespace

ScopedPlainLibrary::ScopedPlainLibrary() { CVideoVmkProcess::SetVmkBindingSourceForTest(&kNoBinding); }
// Clears the source instead of restoring an earlier one, so the lifetimes of two such objects
// should not overlap.
ScopedPlainLibrary::~ScopedPlainLibrary() { CVideoVmkProcess::SetVmkBindingSourceForTest(nullptr); }

double Psnr(const Bytes& a, const Bytes& b) {
    // Empty or differently sized arrays score 0, so a failed picture cannot pass a minimum-PSNR
    // check.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal arrays would divide by zero below. For scale, a difference of 1 in every byte gives
    // about 48.1.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

}  // namespace asbg_test
