/*
 * Creates and releases the OpenCL context and the command queue made on it. Both take their entry
 * points in Create and print library errors with the driver text. The context must be created
 * first, because the queue's Create reads its handle, and both need a device that has already been
 * chosen.
 */
#include "vpp/opencl/context_queue.h"

namespace ns_vmk {
namespace {
constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }
}  // namespace

// Calls into the library are direct (no fault guard), so the fault codes of
// these steps cannot occur.
rvcResult vmkContext::Create(const vmkEntryPoints* table) {
    if (table == nullptr) return code(0xffd7ffbfu);
    cl_ = table;
    // A live context is refused, not replaced: it must be released first, unlike the queue, whose
    // Create swaps out the old one.
    if (handle_ != nullptr) return code(0xffd2ffbfu);
    cl_device_id id = device_->Id();
    if (id == nullptr) return code(0xffceffd0u);
    cl_int err = CL_SUCCESS;
    handle_ = cl_->clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) {
        handle_ = nullptr;
        err_->Print(0, "[G];E;%d;%d,%s", 51, err, device_->Driver());
        return code(0xffccffc9u);
    }
    return 0;
}

rvcResult vmkContext::Release() {
    if (handle_ == nullptr || cl_ == nullptr) return code(0xffc4ffbfu);
    const cl_int err = cl_->clReleaseContext(handle_);
    if (err != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 62, err, device_->Driver());
        return code(0xffc1ffc9u);
    }
    // Cleared only after the library has agreed, so a failed release can be tried again.
    handle_ = nullptr;
    return 0;
}

rvcResult vmkCommandQueue::Create(const vmkEntryPoints* table) {
    if (table == nullptr) return code(0xffd7ffc0u);
    cl_ = table;
    // The old queue goes before the new one is made, so a failure further down leaves the object
    // with no queue.
    if (handle_ != nullptr) {
        const cl_int err = cl_->clReleaseCommandQueue(handle_);
        if (err != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 45, err, device_->Driver());
            return code(0xffd2ffc9u);
        }
        handle_ = nullptr;
    }
    if (context_->Handle() == nullptr) return code(0xffceffbfu);
    if (device_->Id() == nullptr) return code(0xffcbffd0u);
    cl_int err = CL_SUCCESS;
    handle_ = cl_->clCreateCommandQueue(context_->Handle(), device_->Id(), CL_QUEUE_PROFILING_ENABLE, &err);
    if (err != CL_SUCCESS) {
        handle_ = nullptr;
        err_->Print(0, "[G];E;%d;%d,%s", 55, err, device_->Driver());
        return code(0xffc8ffc9u);
    }
    return 0;
}

rvcResult vmkCommandQueue::Release() {
    // A release before Create, or a second one, ends here with an error code and no library call.
    if (handle_ == nullptr || cl_ == nullptr) return code(0xffc0ffbfu);
    const cl_int err = cl_->clReleaseCommandQueue(handle_);
    if (err != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 65, err, device_->Driver());
        return code(0xffbeffc9u);
    }
    handle_ = nullptr;
    return 0;
}

}  // namespace ns_vmk
