/*
 * Runs the OpenCL kernels that key a picture or composite it, and moves pictures between host and
 * device around the launch. Init comes first; Prepare then picks the kernel by mode, finds the
 * buffers in the wrapper's list and ends in SetArguments; Run checks the sizes, launches and maps
 * or copies back the results. The buffers belong to the wrapper's list and are borrowed until
 * Release gives up their user slots. SetArguments caches the geometry it last sent, and a mode
 * entry makes it send everything again.
 */
#include "vpp/opencl/background_method.h"

#include "codec/util/trace.h"

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

// The alpha map has 4 rows above and 16 columns left of the picture; the
// compositing kernels read 4 pixels around every 16 x 16 block, so the map
// must reach 4 rows and 4 columns beyond the launched area.
bool alpha_map_covers(const vmkBuffer& a, uint32_t width, uint32_t height) {
    // Both sides round up to whole blocks. A 1920 x 1080 picture becomes 1920 x 1088, so the map
    // needs a pitch of at least 16 + 1920 + 4 = 1940 and 4 + 1088 + 4 = 1096 rows.
    const uint64_t blocks_w = (static_cast<uint64_t>(width) + 15) / 16 * 16;
    const uint64_t blocks_h = (static_cast<uint64_t>(height) + 15) / 16 * 16;
    const uint64_t need_pitch = 16 + blocks_w + 4;
    const uint64_t need_rows = 4 + blocks_h + 4;
    const uint64_t size = static_cast<uint64_t>(a.offsets[0]) + a.sizes[0];
    return a.pitches[0] >= need_pitch && size >= need_rows * a.pitches[0];
}

// Whether a planar picture buffer of `planes` planes holds width x height
// (or half that for chroma) at its pitches.
bool planes_hold(const vmkBuffer& b, uint32_t width, uint32_t height, bool i420) {
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t w = (i420 && i > 0) ? width / 2 : width;
        const uint64_t h = (i420 && i > 0) ? height / 2 : height;
        const uint32_t pitch = (i420 && i > 0) ? b.pitches[1] : b.pitches[0];
        if (pitch < w || static_cast<uint64_t>(b.sizes[i]) < h * pitch) return false;
    }
    return true;
}

}  // namespace

rvcResult vmkBackgroundExtracton::Init(vmkWrapper* wrapper) {
    if (wrapper == nullptr) return code(0xffcaffbfu);
    wrapper_ = wrapper;
    err_ = wrapper->Err();
    id_ = 0;
    return 0;
}

rvcResult vmkBackgroundExtracton::Prepare(vmkParam* params, unsigned count) {
    if (wrapper_ == nullptr || params == nullptr || count == 0) return code(0xfefaffbfu);
    for (unsigned i = 0; i < count; ++i)
        if (params[i].data == nullptr) return code(0xfefaffbfu);
    for (unsigned i = 0; i < count; ++i) {
        vmkParam& p = params[i];
        int changed = 0;
        switch (p.type) {
        case 0: {
            // The mode is read from the first entry, so the mode entry has to lead the list. The
            // entries after it use mode_ as their user slot and to choose where the parameter
            // block goes.
            const int32_t mode = *static_cast<const int32_t*>(params[0].data);
            if (mode < 0 || mode > 3) return code(0xfef2ffbau);
            mode_ = mode;
            set_all_ = true;
            kernel_ = wrapper_->Kernels().GetOrCreate(wrapper_->Programs(), wrapper_->Queue(), mode_, 0, nullptr);
            if (kernel_ == nullptr) return code(0xfef2ffbau);
            break;
        }
        case 1: {
            const auto* picture = static_cast<const vmkPicture*>(p.data);
            // The input is only looked up, not created: its buffer must already be in the list
            // under the address of its lowest row. Marking the slot keeps it there when another
            // slot is removed.
            input_ = wrapper_->Buffers().FindByHost(vmkLowestRow(*picture, 0));
            if (input_ == nullptr) return code(0xfeebffbfu);
            input_->users[mode_] = 1;
            input_->keep_on_device = static_cast<uint32_t>(p.value);
            break;
        }
        case 2:
            p_ = wrapper_->Buffers().ForInput(static_cast<const vmkPicture*>(p.data), mode_, &changed);
            if (p_ == nullptr) return code(0xfee2ffbfu);
            p_->keep_on_device = static_cast<uint32_t>(p.value);
            break;
        case 3:
            q_ = wrapper_->Buffers().ForOutput(static_cast<const vmkPicture*>(p.data), mode_, &changed);
            if (q_ == nullptr) return code(0xfedaffbfu);
            q_->keep_on_device = static_cast<uint32_t>(p.value);
            if (changed != 0) q_changed_ = true;
            break;
        case 4:
            // Only the pointer is kept, and SetArguments passes it on again at later calls. The
            // block must therefore stay alive until another replaces it or Release drops it.
            if (mode_ == 3) params_mode3_ = p.data;
            else params_ = p.data;
            break;
        case 5: {
            const auto* descs = static_cast<const vmkBufferDesc*>(p.data);
            a_ = wrapper_->Buffers().ForBlock(&descs[0], mode_, &changed);
            if (a_ == nullptr) return code(0xfec1ffbfu);
            b_ = wrapper_->Buffers().ForBlock(&descs[1], mode_, &changed);
            if (b_ == nullptr) return code(0xfebdffbfu);
            a_->keep_on_device = b_->keep_on_device = static_cast<uint32_t>(p.value);
            break;
        }
        case 6:
            if (mode_ == 1) {
                c_ = wrapper_->Buffers().ForBlock(static_cast<const vmkBufferDesc*>(p.data), 1, &changed);
                if (c_ == nullptr) return code(0xfea7ffbfu);
                c_->keep_on_device = static_cast<uint32_t>(p.value);
            }
            break;
        default:
            break;
        }
    }
    return SetArguments();
}

// Argument indices: 0 to 3 are the input's memory, two plane offsets and pitch; 4 to 8 P's memory,
// offsets and two pitches; 9 to 12 Q's memory, offsets and pitch; 13 the picture size; 14 the
// parameter block; 15 and 16 A's memory and pitch; 17 B; 18 C. Without a kernel the call succeeds
// and sets nothing.
rvcResult vmkBackgroundExtracton::SetArguments() {
    if (kernel_ == nullptr) return 0;
    vmkKernel& k = *kernel_;
    rvcResult rc = 0;
    bool input_args = false;
    if (set_all_) {
        // Arguments no entry supplies (no Q in a keying run, say) still need a
        // value before a launch: no memory and zeros.
        const uint32_t arity = mode_ == 0 ? 18 : mode_ == 1 ? 19 : 17;
        // OpenCL accepts a pointer to a null cl_mem as an empty memory argument. The zero array
        // has 12 x 4 = 48 bytes, enough for the largest value sent from it.
        const cl_mem none = nullptr;
        const int32_t zero[12] = {};
        for (uint32_t i = 0; i < arity; ++i) {
            const bool memory_arg = i == 0 || i == 4 || i == 9 || i == 15 || i == 17 || i == 18;
            if (memory_arg)
                rc = k.SetArg(&none, i, sizeof(cl_mem));
            else rc = k.SetArg(zero, i, i == 13 ? 8 : i == 14 ? (mode_ == 3 ? 28 : 48) : 4);
            if (rc != 0) return rc;
        }
    }
    if (input_ != nullptr) {
        // The memory handle is sent every time, because a buffer may have been allocated anew with
        // the same geometry. Offsets and pitch go only when something differs from the cached
        // values.
        if ((rc = k.SetArg(&input_->memory, 0, sizeof(cl_mem))) != 0) return rc;
        if (input_->width != in_width_ || input_->height != in_height_ || input_->pitches[0] != in_pitch0_ ||
            input_->offsets[1] != in_offsets_[0] || input_->offsets[2] != in_offsets_[1] || set_all_) {
            in_offsets_[0] = input_->offsets[1];
            in_offsets_[1] = input_->offsets[2];
            in_width_ = input_->width;
            in_height_ = input_->height;
            in_pitch0_ = input_->pitches[0];
            const int32_t v[3] = {static_cast<int32_t>(input_->offsets[1]), static_cast<int32_t>(input_->offsets[2]),
                                  static_cast<int32_t>(in_pitch0_)};
            for (uint32_t i = 0; i < 3; ++i)
                if ((rc = k.SetArg(&v[i], 1 + i, 4)) != 0) return rc;
            input_args = true;
        }
    }
    if (p_ != nullptr) {
        if ((rc = k.SetArg(&p_->memory, 4, sizeof(cl_mem))) != 0) return rc;
        if (p_->width != p_width_ || p_->height != p_height_ || p_->pitches[0] != p_pitch0_ ||
            p_->pitches[1] != p_pitch1_ || p_->offsets[1] != p_offsets_[0] || p_->offsets[2] != p_offsets_[1] ||
            set_all_) {
            p_offsets_[0] = p_->offsets[1];
            p_offsets_[1] = p_->offsets[2];
            p_width_ = p_->width;
            p_height_ = p_->height;
            p_pitch0_ = p_->pitches[0];
            p_pitch1_ = p_->pitches[1];
            const int32_t v[4] = {static_cast<int32_t>(p_->offsets[1]), static_cast<int32_t>(p_->offsets[2]),
                                  static_cast<int32_t>(p_pitch0_), static_cast<int32_t>(p_pitch1_)};
            for (uint32_t i = 0; i < 4; ++i)
                if ((rc = k.SetArg(&v[i], 5 + i, 4)) != 0) return rc;
            // One work item stands for 2 x 2 pixels, so a local group of 8 x 8 covers a 16 x 16
            // block. For 1920 x 1080, (1935 >> 1) & ~7 = 960 and (1095 >> 1) & ~7 = 544, that is
            // 120 x 68 groups.
            const std::size_t global[3] = {static_cast<std::size_t>(((p_width_ + 15) >> 1) & ~7u),
                                           static_cast<std::size_t>(((p_height_ + 15) >> 1) & ~7u), 0};
            const std::size_t local[3] = {8, 8, 0};
            k.SetWorkSize(global, local);
            // The keying kernels also read the picture size, to stay inside the input.
            const int32_t size[2] = {static_cast<int32_t>(p_width_), static_cast<int32_t>(p_height_)};
            if ((rc = k.SetArg(size, 13, sizeof size)) != 0) return rc;
        }
    }
    if (q_ != nullptr && q_->memory != nullptr) {
        if ((rc = k.SetArg(&q_->memory, 9, sizeof(cl_mem))) != 0) return rc;
        if (q_changed_ || !q_set_ || input_args || set_all_) {
            const int32_t v[3] = {static_cast<int32_t>(q_->offsets[1]), static_cast<int32_t>(q_->offsets[2]),
                                  static_cast<int32_t>(q_->pitches[0])};
            for (uint32_t i = 0; i < 3; ++i)
                if ((rc = k.SetArg(&v[i], 10 + i, 4)) != 0) return rc;
            const int32_t size[2] = {static_cast<int32_t>(p_width_), static_cast<int32_t>(p_height_)};
            if ((rc = k.SetArg(size, 13, sizeof size)) != 0) return rc;
            q_set_ = true;
            q_changed_ = false;
        }
    }
    const void* block = mode_ == 3 ? params_mode3_ : params_;
    if (block != nullptr) {
        if ((rc = k.SetArg(block, 14, mode_ == 3 ? 28 : 48)) != 0) return rc;
    }
    if (a_ != nullptr) {
        if ((rc = k.SetArg(&a_->memory, 15, sizeof(cl_mem))) != 0) return rc;
        const int32_t pitch = static_cast<int32_t>(a_->pitches[0]);
        if ((rc = k.SetArg(&pitch, 16, 4)) != 0) return rc;
    }
    // Modes 2 and 3 are set up with 17 arguments, so indices 17 and 18 must not be set there.
    if ((mode_ == 0 || mode_ == 1) && b_ != nullptr)
        if ((rc = k.SetArg(&b_->memory, 17, sizeof(cl_mem))) != 0) return rc;
    if (mode_ == 1 && c_ != nullptr)
        if ((rc = k.SetArg(&c_->memory, 18, sizeof(cl_mem))) != 0) return rc;
    // Cleared only after every argument went through: if a full set stopped at an error, the next
    // call sends it all again.
    set_all_ = false;
    return rc;
}

// Maps for writing (2), copies host to device (1) and unmaps, which hands the data to the device.
// A null buffer counts as success, since Q may be absent in modes 0 and 1.
rvcResult vmkBackgroundExtracton::Upload(vmkBuffer* buffer) {
    if (buffer == nullptr || buffer->keep_on_device != 0) return 0;
    rvcResult rc;
    if ((rc = buffer->Map(2)) != 0) return rc;
    if ((rc = buffer->CopyMapped(1)) != 0) return rc;
    return buffer->Unmap();
}

rvcResult vmkBackgroundExtracton::Run() {
    const uint64_t start_us = ns_util::rvcTickMicroseconds();
    if (kernel_ == nullptr || input_ == nullptr || p_ == nullptr || a_ == nullptr) return code(0xff9cffbfu);
    if (p_->crop[2] != input_->crop[2] || p_->crop[3] != input_->crop[3]) return code(0xff99ffbau);
    // The launch covers P rounded up to whole 16 x 16 blocks: every buffer the
    // kernel touches must hold that area (and the alpha map its border).
    const uint32_t w = p_->width, h = p_->height;
    if (!planes_hold(*input_, w, h, false) || !alpha_map_covers(*a_, w, h)) return code(0xff98ffbau);
    const uint32_t blocks = ((w + 15) / 16) * ((h + 15) / 16);
    if (mode_ <= 1 && (b_ == nullptr || static_cast<uint64_t>(b_->sizes[0]) < blocks)) return code(0xff98ffbau);
    if (mode_ == 1 && (c_ == nullptr || c_->sizes[0] < 361u * 181u * 4u)) return code(0xff98ffbau);
    if (mode_ >= 2 && (q_ == nullptr || !planes_hold(*q_, w, h, false) || !planes_hold(*p_, w, h, true)))
        return code(0xff98ffbau);
    if ((mode_ <= 1 && params_ == nullptr) || (mode_ == 3 && params_mode3_ == nullptr)) return code(0xff9cffbfu);

    rvcResult rc;
    if (mode_ <= 1) {
        if ((rc = Upload(input_)) != 0) return rc;
        if ((rc = Upload(q_)) != 0) return rc;
        if (mode_ == 1 && (rc = Upload(c_)) != 0) return rc;
    } else if ((rc = p_->Unmap()) != 0) {
        return rc;
    }
    if (mode_ == 2 && b_ != nullptr && (rc = b_->Unmap()) != 0) return rc;
    // What the host wrote into A while it was mapped is handed to the device by the unmap, so this
    // has to come before the launch.
    if ((rc = a_->Unmap()) != 0) return rc;
    if ((rc = kernel_->Run()) != 0) return rc;
    if (mode_ <= 1) {
        // A stays mapped for reading and writing (3) and B for reading (1) after the return, so
        // the caller can use them directly.
        if ((rc = a_->Map(3)) != 0) return rc;
        if ((rc = b_->Map(1)) != 0) return rc;
    } else {
        if ((rc = a_->Unmap()) != 0) return rc;
        if (p_->keep_on_device == 0) {
            if ((rc = p_->Map(1)) != 0) return rc;
            if ((rc = p_->CopyMapped(2)) != 0) return rc;
            if ((rc = p_->Unmap()) != 0) return rc;
        }
    }
    // The time includes the transfers above. Going over the limit returns an error although the
    // results are already in place; the printed value is capped to fit an int.
    const uint64_t elapsed = ns_util::rvcTickMicroseconds() - start_us;
    if (elapsed > wrapper_->RunLimitUs()) {
        err_->Print(0, "[G];E;%d;%d", 239, static_cast<int>(elapsed > 0x7fffffff ? 0x7fffffff : elapsed));
        return code(0xff0fffc9u);
    }
    return 0;
}

// The order matters: RemoveUser may destroy the buffers, so A and B are unmapped before it and the
// pointers are cleared after it. The four slots are the modes 0 to 3. With kernel_ and wrapper_
// cleared, Init and a list with a mode entry are needed before the next Run.
rvcResult vmkBackgroundExtracton::Release() {
    if (a_ != nullptr) a_->Unmap();
    if (b_ != nullptr) b_->Unmap();
    if (wrapper_ != nullptr)
        for (int slot = 0; slot < 4; ++slot) wrapper_->Buffers().RemoveUser(slot);
    input_ = p_ = q_ = a_ = b_ = c_ = nullptr;
    kernel_ = nullptr;
    params_ = params_mode3_ = nullptr;
    wrapper_ = nullptr;
    return 0;
}

}  // namespace ns_vmk
