#include "vpp/opencl/warm_up.h"

#include "vpp/opencl/kernel.h"

#include <initializer_list>
#include <vector>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

// The warm-up picture: 16 x 16 pixels, planes 1024 bytes apart at pitch 32
// (enough for a YUYV row), chroma at pitch 16; the alpha map at pitch 48 with
// its 4-row and 16-column margins and the 4 pixels the compositing reads
// beyond the block; one block flag; the fitted-length table of 361 x 181
// entries.
constexpr int32_t kSide = 16;
constexpr int32_t kPlaneBytes = 1024;
constexpr int32_t kPicture = 3 * kPlaneBytes;
constexpr int32_t kPitch = 32;
constexpr int32_t kChromaPitch = 16;
constexpr int32_t kAlphaPitch = 48;
constexpr int32_t kAlphaBytes = kAlphaPitch * (4 + kSide + 4);
constexpr int32_t kTableBytes = 361 * 181 * 4;

// A zeroed device buffer, released with its owner.
class device_memory {
public:
    device_memory(const vmkEntryPoints* cl, const vmkContext* context, const vmkCommandQueue* queue, std::size_t size)
        : cl_(cl) {
        cl_int err = CL_SUCCESS;
        memory_ = cl_->clCreateBuffer(context->Handle(), CL_MEM_READ_WRITE, size, nullptr, &err);
        if (err != CL_SUCCESS) memory_ = nullptr;
        if (memory_ == nullptr) return;
        const std::vector<uint8_t> zeros(size, 0);
        if (cl_->clEnqueueWriteBuffer(queue->Handle(), memory_, CL_TRUE, 0, size, zeros.data(), 0, nullptr,
                                      nullptr) != CL_SUCCESS) {
            cl_->clReleaseMemObject(memory_);
            memory_ = nullptr;
        }
    }
    ~device_memory() {
        if (memory_ != nullptr) cl_->clReleaseMemObject(memory_);
    }
    device_memory(const device_memory&) = delete;
    device_memory& operator=(const device_memory&) = delete;
    const cl_mem* get() const { return &memory_; }
    bool ok() const { return memory_ != nullptr; }

private:
    const vmkEntryPoints* cl_;
    cl_mem memory_ = nullptr;
};

rvcResult set_ints(vmkKernel& k, uint32_t first, std::initializer_list<int32_t> values) {
    uint32_t index = first;
    for (int32_t v : values)
        if (rvcResult rc = k.SetArg(&v, index++, sizeof v); rc != 0) return rc;
    return 0;
}

// The arguments of the colour kernels (kinds 4, 5, 6, 8), as the colour
// method sets them: source, its plane offsets and pitches, destination, its
// offsets and pitches, size, rotation.
rvcResult colour_arguments(vmkKernel& k, const device_memory& src, const device_memory& dst) {
    const int32_t size[2] = {kSide, kSide};
    rvcResult rc;
    if ((rc = k.SetArg(src.get(), 0, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 1, {kPlaneBytes, 2 * kPlaneBytes, kPitch, kChromaPitch})) != 0) return rc;
    if ((rc = k.SetArg(dst.get(), 5, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 6, {kPlaneBytes, 2 * kPlaneBytes, kPitch, kPitch})) != 0) return rc;
    if ((rc = k.SetArg(size, 10, sizeof size)) != 0) return rc;
    return set_ints(k, 11, {0});
}

// The arguments of the background-extraction kernels (kinds 0..3), as the
// background method sets them: camera picture, I420 picture P, background
// picture Q, size, parameter block, alpha map, block flags and table.
rvcResult background_arguments(vmkKernel& k, int kind, const device_memory& src, const device_memory& p,
                               const device_memory& q, const device_memory& alpha, const device_memory& flags,
                               const device_memory& table) {
    const int32_t size[2] = {kSide, kSide};
    const uint8_t block[48] = {};
    rvcResult rc;
    if ((rc = k.SetArg(src.get(), 0, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 1, {kPlaneBytes, 2 * kPlaneBytes, kPitch})) != 0) return rc;
    if ((rc = k.SetArg(p.get(), 4, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 5, {kPlaneBytes, 2 * kPlaneBytes, kPitch, kChromaPitch})) != 0) return rc;
    if ((rc = k.SetArg(q.get(), 9, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 10, {kPlaneBytes, 2 * kPlaneBytes, kPitch})) != 0) return rc;
    if ((rc = k.SetArg(size, 13, sizeof size)) != 0) return rc;
    if ((rc = k.SetArg(block, 14, kind == 3 ? 28 : 48)) != 0) return rc;
    if ((rc = k.SetArg(alpha.get(), 15, sizeof(cl_mem))) != 0) return rc;
    if ((rc = set_ints(k, 16, {kAlphaPitch})) != 0) return rc;
    if (kind <= 1 && (rc = k.SetArg(flags.get(), 17, sizeof(cl_mem))) != 0) return rc;
    if (kind == 1 && (rc = k.SetArg(table.get(), 18, sizeof(cl_mem))) != 0) return rc;
    return 0;
}

}  // namespace

rvcResult vmkWarmUpKernel(const vmkEntryPoints* cl, const vmkProgram* programs, const vmkContext* context,
                          const vmkCommandQueue* queue, int kind) {
    if (cl == nullptr || programs == nullptr || context == nullptr || queue == nullptr || context->Handle() == nullptr ||
        queue->Handle() == nullptr)
        return code(0xff3effbfu);
    // Failures stay quiet: the helper has no callback.
    ns_util::rvcCErrHelp quiet(nullptr);
    vmkKernel k(&quiet, programs, queue, kind, vmkWarmUpGroup(kind), cl);
    if (rvcResult rc = k.Create(); rc != 0) return rc;
    const device_memory src(cl, context, queue, kPicture), out(cl, context, queue, kPicture);
    const device_memory q(cl, context, queue, kPicture), alpha(cl, context, queue, kAlphaBytes);
    const device_memory flags(cl, context, queue, 64), table(cl, context, queue, kind == 1 ? kTableBytes : 64);
    if (!src.ok() || !out.ok() || !q.ok() || !alpha.ok() || !flags.ok() || !table.ok()) return code(0xff3effbfu);
    const rvcResult rc =
        kind >= 4 ? colour_arguments(k, src, out) : background_arguments(k, kind, src, out, q, alpha, flags, table);
    if (rc != 0) return rc;
    // One 8 x 8 work group, the methods' group size.
    const std::size_t global[3] = {8, 8, 0}, local[3] = {8, 8, 0};
    k.SetWorkSize(global, local);
    return k.Run();
}

int vmkWarmUpKernels(const vmkEntryPoints* cl, const vmkProgram* programs, const vmkContext* context,
                     const vmkCommandQueue* queue, const std::atomic<bool>& stop) {
    int ran = 0;
    for (int kind : vmkWarmUpKinds) {
        if (stop.load(std::memory_order_acquire)) break;
        if (vmkWarmUpKernel(cl, programs, context, queue, kind) == 0) ++ran;
    }
    return ran;
}

}  // namespace ns_vmk
