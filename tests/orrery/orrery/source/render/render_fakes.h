// Scripted stand-ins for the render tests: draw contexts that play the
// Direct3D 11 or 9 device states a test scripts and log what they are asked,
// pictures that count their calls, and frames built in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/render/render_interfaces.h"

namespace render_fakes {

using namespace Orrery;

// A static inside an inline function gives one journal for the whole program, shared by the fakes
// and the test files that include this header.
inline std::vector<std::string>& journal() {
    static std::vector<std::string> j;
    return j;
}
inline std::vector<std::string> take_journal() {
    // Swapping with an empty list hands the entries over and clears the journal in one step, so
    // each check sees only what was logged since the last one.
    std::vector<std::string> out;
    out.swap(journal());
    return out;
}

class fake_picture final : public CKplUnknown, public IDrawPicture, public IDrawPicture_AlphaMask {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IDrawPicture) return Answer(static_cast<IDrawPicture*>(this), out);
        // With takes_masks off the query falls through to the base class, so the picture looks
        // like one without alpha mask support.
        if (iid == IID_IDrawPicture_AlphaMask && takes_masks)
            return Answer(static_cast<IDrawPicture_AlphaMask*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // An unsized mask is recorded with length SIZE_MAX, which tells it apart from a sized call.
    void UpdateAlphaMask(const uint8_t* mask) override { UpdateAlphaMaskSized(mask, SIZE_MAX); }
    void UpdateAlphaMaskSized(const uint8_t* mask, size_t length) override {
        ++masks;
        last_mask = mask;
        last_mask_length = length;
    }
    // Several bases declare AddRef and Release; both are forwarded to CKplUnknown so that the
    // object has a single count.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    void UpdateData(const uint8_t* data) override {
        ++uploads;
        // Only the pointer is kept, so a test may read through it only while the uploader's buffer
        // is alive. The copy in first_bytes outlives that buffer, but needs at least four bytes of
        // data.
        last_data = data;
        if (data) std::memcpy(first_bytes, data, 4);
    }
    void UpdateDataSized(const uint8_t* data, size_t length) override {
        // Goes through UpdateData so that a sized upload is counted once. A plain UpdateData
        // leaves last_length at its earlier value.
        last_length = length;
        UpdateData(data);
    }
    void SetFlags(int32_t f) override { flags = f; }
    void SetDest(const OrreryRect* s, int32_t r, bool fr, bool fc, uint8_t a, const OrreryRect* d) override {
        ++dests;
        // Both rectangles are dereferenced unchecked, so callers must pass non-null pointers.
        src = *s;
        dst = *d;
        rotation = r;
        flip_rows = fr;
        flip_columns = fc;
        alpha = a;
    }
    void SetBlend(bool on) override {
        ++blends;
        blend = on;
    }
    void Draw() override { ++draws; }

    int uploads = 0, dests = 0, blends = 0, draws = 0, flags = -1, masks = 0;
    bool takes_masks = false;  // answers IDrawPicture_AlphaMask
    const uint8_t* last_mask = nullptr;
    size_t last_mask_length = 0;
    const uint8_t* last_data = nullptr;
    size_t last_length = 0;  // of the last sized upload
    uint8_t first_bytes[4] = {};
    OrreryRect src, dst;
    int32_t rotation = -1;
    bool flip_rows = false, flip_columns = false, blend = false;
    uint8_t alpha = 0;
    int32_t format = 0, color = 0, variant = 0, kind = 0;
};

// A draw context; api 11 answers IDrawContextD3d11, 9 and 90 (9Ex)
// IDrawContextD3d9, 0 neither.
class fake_draw final : public CKplUnknown, public IDrawContext, public IDrawContextD3d11, public IDrawContextD3d9 {
public:
    explicit fake_draw(int api) : api_(api) {}
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
        if (iid == IID_IDrawContextD3d11 && api_ == 11) return Answer(static_cast<IDrawContextD3d11*>(this), out);
        if (iid == IID_IDrawContextD3d9 && (api_ == 9 || api_ == 90))
            return Answer(static_cast<IDrawContextD3d9*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetRect(const OrreryRect*) override {
        journal().push_back("set rect");
        return err::ok;
    }
    ErrorCode CreatePicture(int32_t format, int32_t color, const int32_t*, const OrreryRect*, int32_t variant,
                            int32_t kind, IDrawPicture** out) override {
        // Formats 1 to 12 are accepted. Any other fails before a picture is made, leaving *out,
        // last_picture and the count as they were.
        if (format < 1 || format > 12) return static_cast<ErrorCode>(0x80000003);
        auto* p = new fake_picture;
        p->format = format;
        p->color = color;
        p->variant = variant;
        p->kind = kind;
        p->takes_masks = mask_pictures;
        p->AddRef();
        *out = p;
        // No reference is taken here: the one added above belongs to the caller. A test that looks
        // at the picture after the render object drops it must hold its own, as the cursor test
        // does before ClearCursor.
        last_picture = p;
        ++pictures;
        return err::ok;
    }
    ErrorCode FillRect(const OrreryRect*, const uint8_t*) override { return err::ok; }
    ErrorCode SetClipRect(const OrreryRect*) override { return err::ok; }
    ErrorCode BeginDraw() override { return err::ok; }
    ErrorCode Present() override { return present_result; }

    ErrorCode GetDeviceState(int32_t* state) override {
        // Each read takes one scripted state, and once the script runs out the last one repeats.
        // With {2, 0} the reads give 2, 0, 0 and so on; without a script they give 0.
        if (!states.empty()) {
            last_state = states.front();
            states.pop_front();
        }
        *state = last_state;
        return err::ok;
    }
    ErrorCode RecreateDevice() override {
        // Only logs and succeeds. It does not change the state, so whether the device counts as
        // recovered depends on the next scripted entry.
        journal().push_back("recreate device");
        return err::ok;
    }
    ErrorCode IsDeviceEx(int32_t* ex) override {
        *ex = api_ == 90 ? 1 : 0;
        return err::ok;
    }
    ErrorCode ResetDevice() override {
        // Like RecreateDevice, this leaves the states alone: {3, 4} plays a reset after which the
        // device reports 4.
        journal().push_back("reset device");
        return err::ok;
    }

    std::deque<int32_t> states;
    int32_t last_state = 0;
    ErrorCode present_result = err::ok;
    fake_picture* last_picture = nullptr;
    int pictures = 0;
    bool mask_pictures = false;  // pictures made from now on take alpha masks

private:
    int api_;
};

// An I420 (or other format) frame in memory, locked, with the given buffer.
inline com_ptr<IContainer> make_frame(int32_t format, int32_t w, int32_t h, IMemoryBuffer* buffer,
                                      const OrreryRect* valid = nullptr, int32_t rotation = 0) {
    com_ptr<IContainer> f;
    CreateContainer(f.put());
    const OrrerySize size{w, h};
    SetFrameFormat(f.get(), format);
    SetFrameSize(f.get(), &size);
    SetFrameInt_69DF7BB1(f.get(), 0);
    // Optional attributes are set only when given, so a rotation of 0 leaves the attribute off the
    // frame instead of storing a zero, and a null buffer makes a frame without pixels.
    if (valid) SetFrameRect(f.get(), valid);
    if (rotation) SetFrameRotation(f.get(), rotation);
    if (buffer) SetFrameBuffer(f.get(), buffer);
    return f;
}

inline com_ptr<IMemoryBuffer> make_buffer(uint32_t bytes) {
    com_ptr<IMemoryBuffer> b;
    CMemoryBuffer::Create(bytes, 64, b.put());
    // Sets the length to the full size asked for, so the whole buffer counts as filled. If nothing
    // was created, the caller gets the empty pointer back.
    if (b) b->SetLength(bytes);
    return b;
}

}  // namespace render_fakes
