/*
 * Creates kernel objects by kind, launches them synchronously and judges each launch by its device
 * time. GetOrCreate hands out a kernel; the caller then sets its arguments and work size before
 * Run, which refuses a kernel that lacks a handle, a queue or dimensions. Failures come back as
 * result codes, mostly with a log line naming the driver. Kernels hold bare pointers to the
 * programs and the entry table, and both must outlive them, because destroying a kernel still
 * calls through the table.
 */
#include "vpp/opencl/kernel.h"

#include <cstring>
#include <string>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

// Indexed by kind. The strings must match the function names in the programs exactly, including
// the mixed upper and lower case.
constexpr const char* kernel_names[vmkKernelKinds] = {"Kernel_1b", "kernel_1m", "kernel_1s", "kernel_1r", "Kernel_2",
                                                      "Kernel_3",  "Kernel_4",  "Kernel_5",  "Kernel_6",  "Kernel_7"};

}  // namespace

const char* vmkKernelName(int kind) { return kind >= 0 && kind < vmkKernelKinds ? kernel_names[kind] : ""; }

vmkKernel::~vmkKernel() {
    if (handle_ != nullptr) Release();
}

const char* vmkKernel::Driver() const { return programs_->Device()->Driver(); }

rvcResult vmkKernel::Create() {
    // Kinds 8 and 9, Kernel_6 and Kernel_7, come from the group's program at index 1; the other
    // kinds use index 0.
    const int binary = (kind_ == 8 || kind_ == 9) ? 1 : 0;
    cl_program program = programs_->Get(group_, binary);
    if (program == nullptr || kind_ < 0 || kind_ >= vmkKernelKinds) return code(0xffa3ffbfu);
    cl_int err = CL_SUCCESS;
    handle_ = cl_->clCreateKernel(program, kernel_names[kind_], &err);
    if (err == CL_SUCCESS && handle_ != nullptr) return 0;
    handle_ = nullptr;
    // List what the program does hold, for the log reader.
    cl_uint count = 0;
    // The first call asks only for the count, the second fills an array of that size. The second
    // call creates real kernel objects, which the loop below has to release.
    if (cl_int e = cl_->clCreateKernelsInProgram(program, 0, nullptr, &count); e != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 100, e, Driver());
        return code(0xff9bffc9u);
    }
    std::vector<cl_kernel> listed(count);
    if (count > 0) {
        if (cl_int e = cl_->clCreateKernelsInProgram(program, count, listed.data(), nullptr); e != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 104, e, Driver());
            return code(0xff97ffc9u);
        }
    }
    // This code doubles as the "no query failed yet" state. The first failed name query replaces
    // it and stops further queries, but the loop goes on so that every listed kernel is released.
    rvcResult rc = code(0xff8dffc9u);
    for (cl_kernel k : listed) {
        char name[100] = {};
        if (rc == code(0xff8dffc9u) &&
            cl_->clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr) != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 109, 0, Driver());
            rc = code(0xff92ffc9u);
        }
        cl_->clReleaseKernel(k);
    }
    if (rc != code(0xff8dffc9u)) return rc;
    err_->Print(0, "[G];E;%d;%d,%s,%s", 113, 0, kernel_names[kind_], Driver());
    return rc;
}

rvcResult vmkKernel::SetArg(const void* value, uint32_t index, std::size_t size) {
    const cl_int err = cl_->clSetKernelArg(handle_, index, value != nullptr ? size : 0, value);
    if (err != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 182, err, Driver());
        return code(0xff49ffc9u);
    }
    return 0;
}

// dims counts the non-zero sizes, so the used dimensions must come first: {64, 32, 0} gives 2, and
// the launch then reads the first two entries. A null local size leaves the choice of work-group
// size to the OpenCL runtime.
void vmkKernel::SetWorkSize(const std::size_t g[3], const std::size_t* l) {
    dims = 0;
    for (int i = 0; i < 3; ++i) {
        global[i] = g[i];
        if (g[i] != 0) ++dims;
    }
    use_local = l != nullptr;
    for (int i = 0; i < 3; ++i) local[i] = l != nullptr ? l[i] : 0;
}

// Blocks until the launch has finished. A non-zero result does not always mean that the kernel did
// not run: the timing and slowness checks come after completion.
rvcResult vmkKernel::Run() {
    if (queue_ == nullptr || queue_->Handle() == nullptr) return code(0xff3effbfu);
    if (handle_ == nullptr || dims == 0) return code(0xff3effbfu);
    cl_event event = nullptr;
    const cl_int err = cl_->clEnqueueNDRangeKernel(queue_->Handle(), handle_, dims, nullptr, global,
                                                   use_local ? local : nullptr, 0, nullptr, &event);
    if (err != CL_SUCCESS) {
        char name[128] = {};
        if (cl_int e = cl_->clGetKernelInfo(handle_, CL_KERNEL_FUNCTION_NAME, sizeof name - 1, name, nullptr);
            e != CL_SUCCESS) {
            err_->Print(0, "[G];E;%d;%d,%s", 209, e, Driver());
            return code(0xff2effc9u);
        }
        err_->Print(0, "[G];E;%d;%d,%s,%s", 211, err, name, Driver());
        return code(0xff2bfff8u);
    }
    // Start and end times are available only once the command has completed, and only from a queue
    // created with profiling enabled.
    cl_->clWaitForEvents(1, &event);
    cl_ulong start = 0, end = 0;
    rvcResult rc = 0;
    if (cl_int e = cl_->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_START, sizeof start, &start, nullptr);
        e != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 233, e, Driver());
        rc = code(0xff16ffc9u);
    } else if (cl_int e2 = cl_->clGetEventProfilingInfo(event, CL_PROFILING_COMMAND_END, sizeof end, &end, nullptr);
               e2 != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 237, e2, Driver());
        rc = code(0xff12ffc9u);
    }
    // The event is released on the failed-timing path too, before returning. A failure to release
    // it is only logged.
    if (cl_int e = cl_->clReleaseEvent(event); e != CL_SUCCESS) err_->Print(0, "[G];E;%d;%d,%s", 223, e, Driver());
    // The caller sees one code for either failed timing query; the log line tells which one it
    // was.
    if (rc != 0) return code(0xff28ffc9u);
    // Profiling times are in nanoseconds: a difference of 16,000,000 becomes 16 ms, which is slow
    // under the default limit of 15.
    last_ms_ = static_cast<float>(static_cast<double>(end - start) * 0.000001);
    if (last_ms_ < slow_ms) {
        slow_ = 0;
        slow_count_ = 0;
        return 0;
    }
    // The first slow launch sets the count to 1, and launches 2 to 30 of the streak still succeed.
    // The 31st fails, as does each slow one after it, until a single fast launch clears the
    // streak.
    if (slow_ == 0) {
        slow_ = 1;
        slow_count_ = 1;
        return 0;
    }
    ++slow_count_;
    if (slow_count_ <= 30) return 0;
    err_->Print(0, "[G];E;%d;%d,%d", 261, -17104951, static_cast<int>(slow_count_));
    return code(0xfef9ffc9u);
}

// The handle is cleared even when the OpenCL release fails, so the destructor does not try again.
// A second call returns an error code.
rvcResult vmkKernel::Release() {
    if (handle_ == nullptr) return code(0xff81ffc0u);
    const cl_int err = cl_->clReleaseKernel(handle_);
    handle_ = nullptr;
    if (err != CL_SUCCESS) {
        err_->Print(0, "[G];E;%d;%d,%s", 129, err, Driver());
        return code(0xff7effc9u);
    }
    return 0;
}

// The lookup is by kind alone, so the list holds at most one kernel of each kind. On failure the
// result is null, nothing is added and `changed` is left untouched. The returned pointer survives
// growth of the vector, since the elements are held by unique_ptr, but not removal of the kernel.
vmkKernel* vmkKernelList::GetOrCreate(const vmkProgram* programs, const vmkCommandQueue* queue, int kind, int group,
                                      int* changed) {
    for (auto& k : kernels_) {
        if (k->Kind() == kind) {
            if (changed != nullptr) *changed = 0;
            return k.get();
        }
    }
    if (kind < 0 || kind >= vmkKernelKinds || group < 0 || group > 1) return nullptr;
    auto kernel = std::make_unique<vmkKernel>(err_, programs, queue, kind, group, cl_);
    kernel->slow_ms = slow_ms_;
    if (kernel->Create() != 0) return nullptr;
    kernel->users[group] = 1;
    kernels_.push_back(std::move(kernel));
    if (changed != nullptr) *changed = 1;
    return kernels_.back().get();
}

// users holds flags, not counts. A kernel with flags {1, 1} survives RemoveUser(0) and goes with
// RemoveUser(1); one whose flag for `id` is already 0 is left alone.
void vmkKernelList::RemoveUser(int id) {
    if (id < 0 || id > 1) return;
    for (auto it = kernels_.begin(); it != kernels_.end();) {
        vmkKernel& k = **it;
        if (k.users[id] != 0) {
            k.users[id] = 0;
            if (k.users[0] == 0 && k.users[1] == 0) {
                it = kernels_.erase(it);  // the destructor releases the handle
                continue;
            }
        }
        ++it;
    }
}

void vmkKernelList::ReleaseAll() { kernels_.clear(); }

void vmkKernelList::SetSlowMs(float ms) {
    slow_ms_ = ms;
    for (auto& k : kernels_) k->slow_ms = ms;
}

}  // namespace ns_vmk
