// Drives a wrapper over the stand-in OpenCL library with pictures, block
// descriptors and parameter lists taken from arbitrary bytes: the body of
// the wrapper's fuzz target and of its random-input test. Whatever the
// bytes, nothing may be read or written outside the caller's planes or the
// stand-in's buffers (AddressSanitizer watches both).
#pragma once

#include "tests/vpp/opencl/fake_opencl.h"
#include "vpp/opencl/platform.h"
#include "vpp/opencl/wrapper.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <list>
#include <memory>
#include <vector>

namespace vmk_fake {

class byte_reader {
public:
    byte_reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    // Little-endian; each byte read in its own statement, so the order is fixed.
    uint16_t u16() {
        const uint8_t low = u8();
        const uint8_t high = u8();
        return static_cast<uint16_t>(low | (high << 8));
    }
    int32_t i32() {
        const uint32_t low = u16();
        // Both halves are unsigned, so the shift may reach the top bit; two halves of 0xffff give
        // -1.
        const uint32_t high = u16();
        return static_cast<int32_t>(low | (high << 16));
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A ready platform over the stand-in library, made once per process.
inline ns_vmk::vmkPlatform* stand_in_platform() {
    // Static because the platform's state is given its address, and declared first so that it is
    // filled before the set-up below uses it.
    static ns_vmk::vmkEntryPoints entries = table();
    static ns_vmk::vmkPlatform* platform = [] {
        auto state = std::make_shared<ns_vmk::vmkPlatformState>(nullptr);
        state->SetUpWithTable(&entries, device());
        return static_cast<ns_vmk::vmkPlatform*>(new ns_vmk::vmkPlatformImp(state));
    }();
    return platform;
}

class wrapper_driver {
public:
    void run(const uint8_t* data, std::size_t size) {
        byte_reader r(data, size);
        unsigned result = 0;
        std::unique_ptr<ns_vmk::vmkWrapper> w(ns_vmk::vmkWrapper::Create(stand_in_platform(), &result));
        if (!w) return;
        // The largest value there is, so that elapsed time does not decide how an input plays out.
        w->SetRunLimitUsForTest(~0ull);
        w->Init(0);
        w->Init(1);
        // An id of 0 or 1 repeats one of the two calls above; 2 and 3 lie beyond them.
        w->Init(static_cast<int>(r.u8() % 4));
        for (int step = 0; step < 24 && r.more(); ++step) {
            switch (r.u8() % 7) {
            case 0: colour_prepare(*w, r); break;
            case 1: w->Run(1); break;
            case 2: map(*w, r); break;
            case 3: background_prepare(*w, r); break;
            case 4: w->Run(0); break;
            case 5: w->Remove(r.u8() % 3); break;
            default: w->Run(static_cast<int>(r.u8() % 3) - 1); break;
            }
        }
        w.reset();  // before the planes it may still point at
    }

private:
    ns_vmk::vmkPicture* picture(byte_reader& r) {
        static const int32_t formats[] = {0x500, 0x800, 0x900, 0x700, 13, 10, 5, 0x200, 0x400, 0x100};
        auto& p = pictures_.emplace_back();
        // With the high bit set the format comes from the list; otherwise it is any 32-bit value,
        // which mostly tests refusal.
        p.format = (r.u8() & 0x80) ? formats[r.u8() % 10] : r.i32();
        p.width = r.u16() % 300;
        p.height = r.u16() % 300;
        if (r.u8() & 1) p.width = -p.width;
        p.cropWidth = (r.u8() & 0x40) ? r.u16() % 300 : p.width;
        p.cropHeight = (r.u8() & 0x40) ? r.u16() % 300 : p.height;
        const bool bottom_up = r.u8() & 1;
        for (int i = 0; i < 3; ++i) {
            const int32_t pitch = r.u16() % 1300;
            p.strides[i] = bottom_up ? -pitch : pitch;
            const uint32_t rows = r.u16() % 320;
            // Either rows times pitch, at most 319 * 1299 = 414381, or an unrelated 16-bit size
            // that need not fit the geometry. The vector below has exactly this size, so an access
            // past the stated plane leaves the allocation.
            const uint32_t size = (r.u8() & 0x20) ? r.u16() : rows * static_cast<uint32_t>(pitch);
            p.plane_sizes[i] = size;
            auto& plane = planes_.emplace_back(size, static_cast<uint8_t>(i * 40 + 7));
            // Leaves this plane's pointer at its initial value, while the other empty planes take
            // whatever data() returns.
            if (size == 0 && (r.u8() & 1)) continue;
            uint8_t* base = plane.data();
            // A bottom-up picture names its top row, the lowest row lies at the plane's start.
            // (The plane's rows: its size over its pitch, at most the height.)
            if (bottom_up && pitch > 0) {
                // With height 20, pitch 64 and size 640 the plane holds 10 rows, so the base moves
                // 9 * 64 = 576 bytes. Taking the height alone would put it outside the plane.
                const int64_t rows = std::min<int64_t>(p.height, size / static_cast<uint32_t>(pitch));
                if (rows > 1) base += static_cast<std::size_t>(rows - 1) * static_cast<uint32_t>(pitch);
            }
            p.planes[i] = base;
        }
        return &p;
    }

    ns_vmk::vmkBufferDesc* descs(byte_reader& r, int count) {
        auto& list = descs_.emplace_back(static_cast<std::size_t>(count));
        for (auto& d : list) {
            d.kind = r.u8() % 4;
            d.width = r.u16() % 800;
            d.height = r.u16() % 400;
            d.pitch = (r.u8() & 1) ? r.u16() % 900 : d.width;
            // Kind 2 gets height times pitch bytes, the other kinds a single row of pitch bytes.
            const uint32_t size = d.kind == 2 ? d.height * d.pitch : d.pitch;
            auto& bytes = planes_.emplace_back(size, 0);
            d.host = (r.u8() & 0x10) ? nullptr : bytes.data();
        }
        return list.data();
    }

    void colour_prepare(ns_vmk::vmkWrapper& w, byte_reader& r) {
        auto& rotation = ints_.emplace_back(r.u8() % 6);
        ns_vmk::vmkParam params[3];
        // A braced list is evaluated from left to right, so the order in which bytes are consumed
        // is fixed and an input replays alike.
        params[0] = {0, (r.u8() & 0x8) ? nullptr : picture(r), r.u8() & 1};
        params[1] = {0, picture(r), r.u8() & 1};
        params[2] = {0, (r.u8() & 0x8) ? nullptr : &rotation, 0};
        const bool no_list = r.u8() & 0x4;
        const unsigned count = r.u8() % 4;
        w.Prepare(1, no_list ? nullptr : params, count);
    }

    void background_prepare(ns_vmk::vmkWrapper& w, byte_reader& r) {
        auto& mode = ints_.emplace_back(static_cast<int32_t>(r.u8() % 5));
        auto& block = blocks_.emplace_back();
        for (auto& b : block) b = r.u8();
        ns_vmk::vmkParam params[8];
        // Between 1 and 8, the size of the array; the first entry is the mode, so drawn types
        // start at index 1.
        const unsigned count = 1 + r.u8() % 8;
        params[0] = {0, &mode, 0};
        for (unsigned i = 1; i < count; ++i) {
            const int32_t type = r.u8() % 8;
            // The pointer carries no type, so each case must supply the structure that belongs to
            // its number.
            void* data = nullptr;
            switch (type) {
            case 0: data = &mode; break;
            case 1:
            case 2:
            case 3: data = picture(r); break;
            case 4: data = block.data(); break;
            case 5: data = descs(r, 2); break;
            case 6: data = descs(r, 1); break;
            default: data = (r.u8() & 1) ? &mode : nullptr; break;
            }
            params[i] = {type, data, r.u8() & 1};
        }
        w.Prepare(0, params, count);
    }

    void map(ns_vmk::vmkWrapper& w, byte_reader& r) {
        ns_vmk::vmkParam params[1];
        const unsigned type = r.u8() % 4;
        if (type == 1) params[0].data = descs(r, 1);
        else if (type == 2 || type == 3) params[0].data = picture(r);
        const int id = r.u8() % 3;
        const bool no_list = r.u8() & 0x4;
        const unsigned count = r.u8() % 2;
        w.Map(id, no_list ? nullptr : params, count, type, 0);
    }

    // Lists, because adding an element never moves the earlier ones: the wrapper may hold
    // addresses from one step while later steps add more. A growing vector would leave such
    // pointers dangling.
    std::list<ns_vmk::vmkPicture> pictures_;
    std::list<std::vector<ns_vmk::vmkBufferDesc>> descs_;
    std::list<std::vector<uint8_t>> planes_;
    std::list<int32_t> ints_;
    std::list<std::array<uint8_t, 48>> blocks_;
};

}  // namespace vmk_fake
