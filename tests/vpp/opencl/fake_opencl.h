// A stand-in OpenCL library for tests and fuzzing without a device: buffers
// are host vectors (so AddressSanitizer sees any access outside them), maps
// return pointers into them, every call is recorded, and the colour kernels
// run the plain C++ reference over the buffers with the arguments set.
// Header only, so that the fuzz build can use it without the test support.
#pragma once

#include "tests/vpp/opencl/colour_reference.h"
#include "vpp/opencl/device.h"
#include "vpp/opencl/entry_points.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vmk_fake {

// What a cl_mem handle points to: create_buffer casts its address to the handle, the other
// functions cast it back, and release_mem deletes it. The vector keeps its creation size for its
// whole life.
struct memory {
    std::vector<uint8_t> bytes;
};

// What a cl_kernel handle points to. Arguments are kept as raw byte copies by index, so they last
// from one launch to the next until set_arg replaces them.
struct kernel {
    std::string name;
    std::map<cl_uint, std::vector<uint8_t>> args;
};

// The two live counters rise in the create functions and fall in the release functions, so both
// return to their starting values once all objects are released. Clearing run_colour_kernels makes
// a launch only record its sizes.
struct recorder {
    std::vector<std::string> calls;
    std::vector<std::pair<std::size_t, std::size_t>> launches;
    int live_buffers = 0;
    int live_kernels = 0;
    bool run_colour_kernels = true;
};

// A static inside an inline function is one object for the whole program, so counts and launches
// carry over from one test to the next unless the test resets them.
inline recorder& log() {
    static recorder r;
    return r;
}

inline cl_int ok() { return CL_SUCCESS; }

// An argument that was never set, or holds fewer bytes than T, reads as zero; a longer one gives
// its first sizeof(T) bytes. The memcpy avoids reading a T through a possibly misaligned byte
// pointer.
template <typename T>
T read_arg(const kernel& k, cl_uint index) {
    T value{};
    auto it = k.args.find(index);
    if (it != k.args.end() && it->second.size() >= sizeof(T)) std::memcpy(&value, it->second.data(), sizeof(T));
    return value;
}

inline memory* mem_arg(const kernel& k, cl_uint index) { return reinterpret_cast<memory*>(read_arg<cl_mem>(k, index)); }

// The colour kernel over the fake buffers, with the arguments as set.
inline void run_colour(const kernel& k) {
    memory* src = mem_arg(k, 0);
    memory* dst = mem_arg(k, 5);
    // An unset buffer argument reads as null; the launch then still reports success but writes no
    // pixels.
    if (src == nullptr || dst == nullptr) return;
    const int32_t off1 = read_arg<int32_t>(k, 1), off2 = read_arg<int32_t>(k, 2);
    const int32_t pitch0 = read_arg<int32_t>(k, 3), pitch1 = read_arg<int32_t>(k, 4);
    const int32_t doff1 = read_arg<int32_t>(k, 6), doff2 = read_arg<int32_t>(k, 7);
    const int32_t dpitch0 = read_arg<int32_t>(k, 8), dpitch1 = read_arg<int32_t>(k, 9);
    struct size_pair {
        int32_t first, second;
    };
    // Argument 10 carries both dimensions as one eight-byte value. Setting only four bytes there
    // would make both read as zero.
    const auto size = read_arg<size_pair>(k, 10);
    const int32_t rotation = read_arg<int32_t>(k, 11);
    if (std::getenv("VMK_FAKE_TRACE"))
        std::fprintf(stderr, "%s src %zu off %d %d pitch %d %d dst %zu off %d %d pitch %d %d size %dx%d rot %d\n",
                     k.name.c_str(), src->bytes.size(), off1, off2, pitch0, pitch1, dst->bytes.size(), doff1, doff2,
                     dpitch0, dpitch1, size.first, size.second, rotation);
    uint8_t* s = src->bytes.data();
    uint8_t* d = dst->bytes.data();
    const bool yuyv = k.name == "Kernel_6";
    // Argument 9 counts only for rotation 3 of a kernel other than Kernel_6. With pitches 64 and
    // 32, rotation 3 passes 64 and 32, while rotation 0 passes 64 twice.
    vmk_test::rgb_planes out{d, d + doff1, d + doff2, dpitch0, (rotation == 3 && !yuyv) ? dpitch1 : dpitch0};
    if (yuyv) {
        vmk_test::reference_yuyv(s, pitch0, size.first, size.second, rotation, out);
    } else {
        // Any name other than Kernel_2 and Kernel_3 that gets here, such as Kernel_4, falls
        // through to layout 2.
        const int layout = k.name == "Kernel_2" ? 0 : k.name == "Kernel_3" ? 1 : 2;
        vmk_test::reference_420(s, pitch0, s + off1, s + off2, pitch1, layout, size.first, size.second, rotation, out);
    }
}

inline cl_int build_program(cl_program, cl_uint, const cl_device_id*, const char*, void (*)(cl_program, void*), void*) {
    return CL_SUCCESS;
}
inline cl_mem create_buffer(cl_context, cl_mem_flags, size_t size, void*, cl_int* err) {
    // The limit is 67108864 bytes: exactly that much is accepted, one byte more is refused. It
    // equals max_alloc_bytes in device(), so change the two together.
    if (size == 0 || size > (64u << 20)) {
        if (err) *err = CL_INVALID_BUFFER_SIZE;
        return nullptr;
    }
    auto* m = new memory;
    // A non-zero fill keeps bytes that nothing has written from passing as zeroed output.
    m->bytes.assign(size, 0xCD);
    ++log().live_buffers;
    if (err) *err = CL_SUCCESS;
    return reinterpret_cast<cl_mem>(m);
}
inline cl_command_queue create_queue(cl_context, cl_device_id, cl_command_queue_properties, cl_int* err) {
    if (err) *err = CL_SUCCESS;
    return reinterpret_cast<cl_command_queue>(0x20);
}
inline cl_context create_context(const cl_context_properties*, cl_uint, const cl_device_id*,
                                 void (*)(const char*, const void*, size_t, void*), void*, cl_int* err) {
    if (err) *err = CL_SUCCESS;
    return reinterpret_cast<cl_context>(0x10);
}
inline cl_program create_program(cl_context, cl_uint, const char**, const size_t*, cl_int* err) {
    static uintptr_t next = 0x100;
    if (err) *err = CL_SUCCESS;
    // Each program gets its own handle, 0x110 first and then 0x120, so callers can tell programs
    // apart. The value is only a token and must not be dereferenced.
    return reinterpret_cast<cl_program>(next += 0x10);
}
inline cl_kernel create_kernel(cl_program, const char* name, cl_int* err) {
    auto* k = new kernel;
    k->name = name;
    ++log().live_kernels;
    if (err) *err = CL_SUCCESS;
    return reinterpret_cast<cl_kernel>(k);
}
inline void* map_buffer(cl_command_queue, cl_mem m, cl_bool, cl_map_flags, size_t offset, size_t size, cl_uint,
                        const cl_event*, cl_event*, cl_int* err) {
    auto* mem = reinterpret_cast<memory*>(m);
    // The range must be non-empty and end within the buffer: with 100 bytes, offset 60 and size 40
    // pass, size 41 fails.
    if (mem == nullptr || offset + size > mem->bytes.size() || size == 0) {
        if (err) *err = CL_INVALID_VALUE;
        return nullptr;
    }
    if (err) *err = CL_SUCCESS;
    // The pointer aliases the buffer itself, so host writes are visible to the next launch at once
    // and unmap has nothing to copy back. It stays valid until release_mem.
    return mem->bytes.data() + offset;
}
inline cl_int launch(cl_command_queue, cl_kernel k, cl_uint dims, const size_t*, const size_t* global, const size_t*,
                     cl_uint, const cl_event*, cl_event* event) {
    // A one-dimensional launch is recorded with 0 as its second size, and global[1] is not read.
    log().launches.emplace_back(global[0], dims > 1 ? global[1] : 0);
    const auto* kk = reinterpret_cast<kernel*>(k);
    // The rfind at position 0 is a prefix test. The kernel runs to completion before launch
    // returns, and the area it covers comes from argument 10, not from the global size.
    if (log().run_colour_kernels && kk->name.rfind("Kernel_", 0) == 0 && kk->name != "Kernel_1b") run_colour(*kk);
    if (event) *event = reinterpret_cast<cl_event>(0x40);
    return CL_SUCCESS;
}
inline cl_int write_buffer(cl_command_queue, cl_mem m, cl_bool, size_t offset, size_t size, const void* data, cl_uint,
                           const cl_event*, cl_event*) {
    auto* mem = reinterpret_cast<memory*>(m);
    // Checking offset first keeps the subtraction from wrapping below zero. With 100 bytes and
    // offset 60, at most 40 may be written.
    if (mem == nullptr || data == nullptr || offset > mem->bytes.size() || size > mem->bytes.size() - offset)
        return CL_INVALID_VALUE;
    std::memcpy(mem->bytes.data() + offset, data, size);
    return CL_SUCCESS;
}
inline cl_int unmap(cl_command_queue, cl_mem, void*, cl_uint, const cl_event*, cl_event*) { return CL_SUCCESS; }
inline cl_int set_arg(cl_kernel k, cl_uint index, size_t size, const void* value) {
    auto* kk = reinterpret_cast<kernel*>(k);
    // OpenCL passes a null value for local memory arguments; these are stored as that many zero
    // bytes.
    if (value == nullptr) kk->args[index].assign(size, 0);
    else kk->args[index].assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
    return CL_SUCCESS;
}
// Deletes at once, with no reference count. A kernel argument that still holds this handle
// dangles, so set it again before launching that kernel.
inline cl_int release_mem(cl_mem m) {
    delete reinterpret_cast<memory*>(m);
    --log().live_buffers;
    return CL_SUCCESS;
}
inline cl_int release_kernel(cl_kernel k) {
    delete reinterpret_cast<kernel*>(k);
    --log().live_kernels;
    return CL_SUCCESS;
}
inline cl_int profiling(cl_event, cl_profiling_info param, size_t, void* value, size_t*) {
    // Start reads 1000 and any other query 2000, so end minus start is always 1000 ns.
    const cl_ulong v = param == CL_PROFILING_COMMAND_START ? 1000 : 2000;
    std::memcpy(value, &v, sizeof v);
    return CL_SUCCESS;
}

// A table whose used entries are the stand-ins above (the others stay null).
inline ns_vmk::vmkEntryPoints table() {
    // Code under test that begins to use another entry point needs it assigned here, or it will
    // call through a null pointer.
    ns_vmk::vmkEntryPoints t{};
    t.clBuildProgram = build_program;
    t.clCreateBuffer = create_buffer;
    t.clCreateCommandQueue = create_queue;
    t.clCreateContext = create_context;
    t.clCreateProgramWithSource = create_program;
    t.clCreateKernel = create_kernel;
    t.clEnqueueMapBuffer = map_buffer;
    t.clEnqueueNDRangeKernel = launch;
    t.clEnqueueUnmapMemObject = unmap;
    t.clEnqueueWriteBuffer = write_buffer;
    t.clSetKernelArg = set_arg;
    t.clReleaseMemObject = release_mem;
    t.clReleaseKernel = release_kernel;
    t.clGetEventProfilingInfo = profiling;
    // Waiting and finishing can succeed immediately because launch has already done the work.
    t.clWaitForEvents = [](cl_uint, const cl_event*) -> cl_int { return CL_SUCCESS; };
    t.clReleaseEvent = [](cl_event) -> cl_int { return CL_SUCCESS; };
    t.clFinish = [](cl_command_queue) -> cl_int { return CL_SUCCESS; };
    t.clReleaseProgram = [](cl_program) -> cl_int { return CL_SUCCESS; };
    t.clReleaseCommandQueue = [](cl_command_queue) -> cl_int { return CL_SUCCESS; };
    t.clReleaseContext = [](cl_context) -> cl_int { return CL_SUCCESS; };
    return t;
}

inline ns_vmk::vmkDeviceRecord device() {
    ns_vmk::vmkDeviceRecord r;
    r.id = reinterpret_cast<cl_device_id>(0x30);
    std::strcpy(r.name, "stand-in");
    std::strcpy(r.driver, "1.0");
    r.capability = 2;
    r.addr64 = 1;
    r.max_alloc_bytes = 64u << 20;
    return r;
}

}  // namespace vmk_fake
