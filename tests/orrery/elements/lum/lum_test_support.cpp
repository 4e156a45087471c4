/*
 * Loads the fake module once per process and supplies the byte builders, frame builder and fixture
 * that the tests share. LumRuntime clears the fake's record before starting the runtime and checks
 * its object counters after stopping it. MakeFrame copies image bytes into a locked container, and
 * BytesOf copies them out again for comparison. Pack gets its bytes from a Python process, so
 * expected blocks do not depend on C++ struct layout.
 */
#include "tests/orrery/elements/lum/lum_test_support.h"

#include <dlfcn.h>

#include <cstring>
#include <random>

#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"

#include "compat/module/module.h"
#include "orrery/orrery/source/core/factory.h"
#include "tests/support/python.h"

namespace lum_test {

FakeLumControl& Fake() {
    // The initialiser runs on the first call alone, and the module is never closed, so the
    // returned reference stays valid until exit. A failed load and a missing symbol both end as
    // null and meet the same check below.
    static FakeLumControl* control = [] {
        const std::string path = compat::program_folder() + "/libziredevo.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return static_cast<FakeLumControl*>(nullptr);
        auto entry = reinterpret_cast<FakeLumControlFn>(dlsym(module, "fake_lum_control"));
        return entry != nullptr ? entry() : nullptr;
    }();
    if (control == nullptr) {
        ADD_FAILURE() << "the fake media-AI module is not beside the program";
        // A recorded failure lets execution go on, and there is no object to return a reference
        // to, so the process stops here.
        std::abort();
    }
    return *control;
}

Bytes Pack(const std::string& format, const std::vector<long long>& values) {
    std::vector<std::string> args{format};
    // Values travel as decimal text and Python turns them into int, so the format may hold integer
    // codes and padding only. Pack("<ii", {2, 7}) gives 02 00 00 00 07 00 00 00.
    for (long long v : values) args.push_back(std::to_string(v));
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_python(
        "import struct, sys\nsys.stdout.buffer.write(struct.pack(sys.argv[1], *map(int, sys.argv[2:])))", args,
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

long long Address(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

size_t FrameBytes(int32_t format, int32_t w, int32_t h) {
    const size_t area = static_cast<size_t>(w) * h;
    switch (format) {
        case Orrery::kFormatYUY2:
        case Orrery::kFormatUYVY: return area * 2;
        case Orrery::kFormatBGR24:
        case Orrery::kFormatBGR24BottomUp:
        case Orrery::kFormatRGB24:
        // Rounds each row up to a multiple of 4: w = 10 gives 30 bytes, (30 + 3) & ~3 = 32.
        case Orrery::kFormatRGB24BottomUp: return static_cast<size_t>((w * 3 + 3) & ~3) * h;
        case Orrery::kFormatRGBA32:
        case Orrery::kFormatBGRA32: return area * 4;
        // The 3/2 of I420 plus one alpha byte per pixel: 64x32 gives 3072 + 2048 = 5120.
        case Orrery::kFormatI420A: return area * 5 / 2;
        default: return area * 3 / 2;
    }
}

Bytes Noise(size_t n, uint32_t seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run.
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

Orrery::com_ptr<Orrery::IContainer> MakeFrame(int32_t format, int32_t w, int32_t h, const Bytes& bytes,
                                              const Orrery::OrreryRect* rect, int32_t rotation, const Bytes* faces,
                                              int32_t stamp) {
    using namespace Orrery;
    // Copies the bytes, so the frame does not depend on the caller's vector staying alive.
    auto buffer_of = [](const Bytes& b) {
        com_ptr<IMemoryBuffer> buffer;
        EXPECT_EQ(CMemoryBuffer::Create(static_cast<uint32_t>(b.size()), 64, buffer.put()), err::ok);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        std::memcpy(data, b.data(), b.size());
        buffer->SetLength(static_cast<uint32_t>(b.size()));
        return buffer;
    };
    com_ptr<IContainer> f(new CContainer());
    SetFrameFormat(f.get(), format);
    const OrrerySize size{w, h};
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), stamp);
    // A missing rectangle, zero rotation or missing faces leaves the attribute unset instead of
    // storing a default.
    if (rect != nullptr) SetFrameRect(f.get(), rect);
    if (rotation != 0) SetFrameRotation(f.get(), rotation);
    if (faces != nullptr) SetAttributeBuffer(f.get(), key::video_faces, buffer_of(*faces).get());
    SetFrameBuffer(f.get(), buffer_of(bytes).get());
    // Locking follows the last attribute, because the setters above still write to the container.
    f->LockStore();
    return f;
}

Bytes BytesOf(Orrery::IContainer* frame) {
    const uint8_t* data = Orrery::GetFrameData(frame);
    return Bytes(data, data + Orrery::GetFrameDataLength(frame));
}

void LumRuntime::SetUp() {
    Fake().Clear();
    ASSERT_EQ(Orrery::CContent::Instance(0)->Init(), 0);
}

void LumRuntime::TearDown() {
    // Uninit comes before the counters are read, so objects the runtime releases on shutdown are
    // not counted as left over.
    Orrery::CContent::Instance(0)->Uninit();
    std::lock_guard<std::mutex> hold(Fake().lock);
    EXPECT_EQ(Fake().processors, 0);
    EXPECT_EQ(Fake().senders, 0);
    EXPECT_EQ(Fake().sub_hosts, 0);
}

}  // namespace lum_test
