/*
 * Converts one camera picture to planar RGB with an OpenCL kernel chosen by the pair of formats.
 * Prepare checks the caller's list, finds the kernel and the two device buffers and sets the
 * kernel arguments; Run then moves the input, runs the kernel and copies the result back, so it
 * expects a Prepare before it. The members remember what the current kernel was last given, so a
 * steady stream of equal pictures sets few arguments again. Init must come before both, and
 * Release drops the borrowed pointers.
 */
#include "vpp/opencl/color_method.h"

#include <cstdlib>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

// Widening to 64 bits before taking the magnitude keeps the lowest int32_t value from overflowing;
// a bottom-up stride of -2048 gives 2048.
uint64_t abs64(int32_t v) { return static_cast<uint64_t>(std::llabs(static_cast<long long>(v))); }

// Whether `rows` rows of `row_bytes` fit plane `i` of `picture` at the stride
// of plane `pitch_of` (the kernels read both chroma planes at pitch 1).
bool plane_holds(const vmkPicture& picture, int i, uint64_t rows, uint64_t row_bytes, int pitch_of = -1) {
    const uint64_t pitch = abs64(picture.strides[pitch_of < 0 ? i : pitch_of]);
    if (picture.planes[i] == nullptr && picture.memory == nullptr) return false;
    // A 4:2:0 picture one row high has h / 2 = 0 chroma rows; such a plane passes whatever its
    // stride and size, but still needs a pointer or device memory.
    if (rows == 0) return true;
    // The last row counts as a full pitch: 1080 rows at stride 2048 need 2211840 bytes even when a
    // row holds only 1920.
    return pitch >= row_bytes && picture.plane_sizes[i] >= rows * pitch;
}

// The input planes hold the picture the kernel reads.
bool input_fits(const vmkPicture& in, int kind) {
    // Zero and negative sizes go first, so that the casts to unsigned below are exact.
    if (in.width <= 0 || in.height <= 0) return false;
    const uint64_t w = static_cast<uint64_t>(in.width), h = static_cast<uint64_t>(in.height);
    switch (kind) {
    case 4:
        return plane_holds(in, 0, h, w) && plane_holds(in, 1, h / 2, w / 2) && plane_holds(in, 2, h / 2, w / 2, 1);
    case 5:
    case 6:
        // Interleaved chroma takes two bytes per pair of columns, and an odd last column adds
        // none: w = 5 needs 2 * (5 / 2) = 4 bytes.
        return plane_holds(in, 0, h, w) && plane_holds(in, 1, h / 2, 2 * (w / 2));
    case 8:
        // Two pixels share four bytes of the single plane, so w = 1920 needs rows of 3840 bytes.
        return plane_holds(in, 0, h, 4 * (w / 2));
    default:
        return false;
    }
}

// The output planes hold what the kernel writes: W' x H' (or H' x W'
// rotated) samples in each of R, G and B.
bool output_fits(const vmkPicture& in, const vmkPicture& out, int kind, int rotation) {
    // Only whole blocks of eight columns count and, for the 4:2:0 kinds, whole pairs of rows: 1918
    // x 1081 gives 1912 x 1080. Prepare repeats this arithmetic for out_cols_ and out_rows_, so
    // the two must change together.
    const uint64_t wq = static_cast<uint64_t>(in.width / 8 * 8);
    const uint64_t hq = kind == 8 ? static_cast<uint64_t>(in.height) : static_cast<uint64_t>(in.height / 2 * 2);
    const bool turned = rotation == 1 || rotation == 3;
    const uint64_t cols = turned ? hq : wq, rows = turned ? wq : hq;
    if (rows == 0 || cols == 0) return true;
    // The G and B planes advance by pitch 1 in rotation 3 of the 4:2:0 kernels, else by pitch 0.
    const uint64_t pitch0 = abs64(out.strides[0]);
    const uint64_t pitch_gb = (rotation == 3 && kind != 8) ? abs64(out.strides[1]) : pitch0;
    if (pitch0 < cols || pitch_gb < cols) return false;
    if (out.plane_sizes[0] < rows * pitch0) return false;
    return out.plane_sizes[1] >= rows * pitch_gb && out.plane_sizes[2] >= rows * pitch_gb;
}

}  // namespace

int vmkFormatIndex(int32_t format) {
    if (format < 0) return -1;
    // Codes from 0x100 up are indexed by their high part: 0x500 gives 5 + 15 = 20 and 0x1000 gives
    // 31, the last slot, while 0x1100 would give 32 and is refused. Codes 0x20 to 0xff fall
    // outside as well.
    const int index = format < 0x100 ? format : (format >> 8) + 15;
    return index < vmkConversionTable::kSize ? index : -1;
}

vmkConversionTable::vmkConversionTable() {
    // Every pair starts as unsupported, and only the four set below get a kernel. The indexes are
    // used unchecked there, so a new pair needs codes that map inside the table.
    for (auto& row : kinds)
        for (int8_t& kind : row) kind = -1;
    constexpr int32_t planar_rgb = 13;
    kinds[vmkFormatIndex(0x500)][vmkFormatIndex(planar_rgb)] = 4;  // I420: Kernel_2
    kinds[vmkFormatIndex(0x800)][vmkFormatIndex(planar_rgb)] = 5;  // NV12: Kernel_3
    kinds[vmkFormatIndex(0x900)][vmkFormatIndex(planar_rgb)] = 6;  // NV21: Kernel_4
    kinds[vmkFormatIndex(0x700)][vmkFormatIndex(planar_rgb)] = 8;  // YUYV: Kernel_6
}

int vmkConversionTable::Lookup(int32_t in_format, int32_t out_format) const {
    const int in = vmkFormatIndex(in_format), out = vmkFormatIndex(out_format);
    // An unknown format gives the same -1 as a known pair without a kernel, so Prepare needs just
    // one test.
    if (in < 0 || out < 0) return -1;
    return kinds[in][out];
}

rvcResult vmkColorSpaceCvt::Init(vmkWrapper* wrapper) {
    if (wrapper == nullptr) return code(0xffc2ffbfu);
    wrapper_ = wrapper;
    err_ = wrapper->Err();
    id_ = 1;
    return 0;
}

// The checks of rotation, crops, formats and planes run before a kernel or buffer is asked for, so
// a picture they refuse leaves the remembered arguments as they were.
rvcResult vmkColorSpaceCvt::Prepare(vmkParam* params, unsigned count) {
    // The rotation entry is read only when the list has it.
    if (wrapper_ == nullptr) return code(0xff5fffbfu);
    if (params == nullptr || count < 3 || params[0].data == nullptr || params[1].data == nullptr ||
        params[2].data == nullptr)
        return code(0xff5fffbfu);
    const auto* in = static_cast<const vmkPicture*>(params[0].data);
    const auto* out = static_cast<const vmkPicture*>(params[1].data);
    const int32_t rotation = *static_cast<const int32_t*>(params[2].data);
    if (rotation == 0 || rotation == 2) {
        if (in->cropWidth != out->cropWidth || in->cropHeight != out->cropHeight) return code(0xff57ffbau);
    } else if (rotation == 1 || rotation == 3) {
        // A quarter turn swaps the sides: a 1920 x 1080 input crop needs a 1080 x 1920 output
        // crop.
        if (in->cropWidth != out->cropHeight || in->cropHeight != out->cropWidth) return code(0xff52ffbau);
    } else {
        return code(0xff4fffbfu);
    }
    const int kind = table_.Lookup(in->format, out->format);
    if (kind < 0) {
        err_->Print(0, "[G];E;%d;%0x %0x", 186, static_cast<unsigned>(in->format), static_cast<unsigned>(out->format));
        return code(0xff44ffbau);
    }
    // Nothing may be read or written outside the caller's planes.
    if (!input_fits(*in, kind) || !output_fits(*in, *out, kind, rotation)) return code(0xff4dffbau);

    int kernel_new = 0;
    vmkKernel* kernel =
        wrapper_->Kernels().GetOrCreate(wrapper_->Programs(), wrapper_->Queue(), kind, 1, &kernel_new);
    if (kernel == nullptr) return code(0xff41ffbau);
    int changed = 0;
    // The kernel kind doubles as the buffer slot; Release hands the same number to RemoveUser.
    vmkBuffer* input = wrapper_->Buffers().ForInput(in, kind, &changed);
    if (input == nullptr) return code(0xff3effbfu);
    int out_changed = 0;
    vmkBuffer* output = wrapper_->Buffers().ForOutput(out, kind, &out_changed);
    if (output == nullptr) return code(0xff3affbfu);
    input->keep_on_device = static_cast<uint32_t>(params[0].value);
    output->keep_on_device = static_cast<uint32_t>(params[1].value);
    used_kinds_ |= 1u << kind;
    // This has to be compared before output_ is overwritten below. Another buffer may have other
    // plane offsets and pitches, which must then be set again.
    const bool output_changed = out_changed != 0 || output != output_;
    // The remembered values describe the last kernel's arguments: a switch to
    // another kernel (another input format) sets them all on it.
    if (kernel != kernel_) kernel_new = 1;
    kernel_ = kernel;
    input_ = input;
    output_ = output;
    {
        const uint32_t wq = static_cast<uint32_t>(in->width / 8 * 8);
        const uint32_t hq = kind == 8 ? static_cast<uint32_t>(in->height) : static_cast<uint32_t>(in->height / 2 * 2);
        const bool turned = rotation == 1 || rotation == 3;
        out_cols_ = turned ? hq : wq;
        out_rows_ = turned ? wq : hq;
        // The pitches come from the device buffer, not from the caller's strides, because Run
        // copies out of that buffer's mapping.
        out_pitch_[0] = output->pitches[0];
        out_pitch_[1] = out_pitch_[2] = (rotation == 3 && kind != 8) ? output->pitches[1] : output->pitches[0];
    }

    rvcResult rc;
    // Argument order of the kernels: 0 input memory, 1 to 4 input plane offsets and pitches, 5
    // output memory, 6 to 9 the same for the output, 10 the picture size, 11 the rotation. Both
    // memory handles are set on each call, as another buffer may arrive while the geometry stays
    // equal.
    if ((rc = kernel->SetArg(&input->memory, 0, sizeof(cl_mem))) != 0) return rc;
    if ((rc = kernel->SetArg(&output->memory, 5, sizeof(cl_mem))) != 0) return rc;

    bool input_args = false;
    // The plane offsets count as well: a picture of the same size may hold its
    // planes elsewhere in its buffer, and stale offsets would read past it.
    if (in->width != width_ || in->height != height_ || input->pitches[0] != pitch0_ || input->pitches[1] != pitch1_ ||
        input->offsets[1] != offset1_ || input->offsets[2] != offset2_ || kernel_new != 0) {
        width_ = in->width;
        height_ = in->height;
        pitch0_ = input->pitches[0];
        pitch1_ = input->pitches[1];
        offset1_ = input->offsets[1];
        offset2_ = input->offsets[2];
        const int32_t values[4] = {static_cast<int32_t>(input->offsets[1]), static_cast<int32_t>(input->offsets[2]),
                                   static_cast<int32_t>(pitch0_), static_cast<int32_t>(pitch1_)};
        for (uint32_t i = 0; i < 4; ++i)
            if ((rc = kernel->SetArg(&values[i], 1 + i, 4)) != 0) return rc;
        // The width over 8, rounded up to a multiple of the local size 8, since OpenCL 1.x wants
        // the global size divisible by the local one: 1920 gives 1983 >> 3 = 247, then 240.
        std::size_t global[3] = {static_cast<std::size_t>(((width_ + 63) >> 3) & ~7), 0, 0};
        // The 4:2:0 kinds halve the height before the same rounding, so 1080 gives 1095 >> 1 =
        // 547, then 544. Kind 8 keeps the full height, and 1080 stays 1080.
        if (kind == 4 || kind == 5 || kind == 6) global[1] = static_cast<std::size_t>(((height_ + 15) >> 1) & ~7);
        else if (kind == 8) global[1] = static_cast<std::size_t>((height_ + 7) & ~7);
        else return code(0xff00ffffu);
        const std::size_t local[3] = {8, 8, 0};
        kernel->SetWorkSize(global, local);
        const int32_t size[2] = {width_, height_};
        if ((rc = kernel->SetArg(size, 10, sizeof size)) != 0) return rc;
        input_args = true;
    }
    // rotation_ starts at 4, a code Prepare refuses, so the first call sets this argument. When
    // input geometry, rotation and output are all unchanged, the earlier arguments still stand and
    // the call ends here.
    if (rotation != rotation_ || input_args || kernel_new != 0) {
        if ((rc = kernel->SetArg(&rotation, 11, 4)) != 0) return rc;
        rotation_ = rotation;
    } else if (!output_changed) {
        return 0;
    }
    const int32_t values[4] = {static_cast<int32_t>(output->offsets[1]), static_cast<int32_t>(output->offsets[2]),
                               static_cast<int32_t>(output->pitches[0]), static_cast<int32_t>(output->pitches[1])};
    for (uint32_t i = 0; i < 4; ++i)
        if ((rc = kernel->SetArg(&values[i], 6 + i, 4)) != 0) return rc;
    return 0;
}

rvcResult vmkColorSpaceCvt::Run() {
    if (kernel_ == nullptr || input_ == nullptr || output_ == nullptr) return code(0xff3effbfu);
    rvcResult rc;
    // A kept input skips the host copy, and the kernel reads the device memory as it is. Otherwise
    // the unmap must precede the run, because OpenCL leaves the result undefined when a kernel
    // reads a buffer that is still mapped for writing.
    if (input_->keep_on_device == 0) {
        if ((rc = input_->Map(2)) != 0) return rc;
        if ((rc = input_->CopyMapped(1)) != 0) return rc;
        if ((rc = input_->Unmap()) != 0) return rc;
    }
    // An output kept on the device is left mapped by the previous Run, and that mapping has to end
    // before the kernel writes the buffer again.
    if ((rc = output_->Unmap()) != 0) return rc;
    if ((rc = kernel_->Run()) != 0) return rc;
    if ((rc = output_->Map(1)) != 0) return rc;
    if (output_->keep_on_device == 0) {
        // Only what the kernel wrote goes back: the caller's other bytes (row
        // padding, columns beyond the last whole block) stay as they were.
        for (uint32_t i = 0; i < 3; ++i)
            if ((rc = output_->CopyRectToHost(i, out_rows_, out_cols_, out_pitch_[i])) != 0) return rc;
        if ((rc = output_->Unmap()) != 0) return rc;
    }
    return 0;
}

rvcResult vmkColorSpaceCvt::Map(vmkParam* params, unsigned count, unsigned, int) {
    if (wrapper_ == nullptr || params == nullptr || count == 0 || params[0].data == nullptr) return code(0xfec0ffbfu);
    // Only the first entry is checked here. The caller's type and last argument are ignored: the
    // wrapper gets method 1 with the fixed values 2 and 0.
    return wrapper_->Map(1, params, count, 2, 0);
}

rvcResult vmkColorSpaceCvt::Release() {
    if (wrapper_ != nullptr) {
        for (int kind = 0; kind < vmkKernelKinds; ++kind)
            if ((used_kinds_ >> kind) & 1u) wrapper_->Buffers().RemoveUser(kind);
    }
    used_kinds_ = 0;
    wrapper_ = nullptr;
    input_ = output_ = nullptr;
    // With kernel_ null, the next Prepare after a new Init sees a different kernel and sets its
    // arguments afresh, so the remembered sizes and rotation need no reset.
    kernel_ = nullptr;
    return 0;
}

}  // namespace ns_vmk
