/*
 * Fills a table of typed function pointers from a library opened at run time, driven by one
 * constant array that pairs each symbol name with its offset in the table. Load looks the names up
 * in array order and stores each address by offset, so a name's position also fixes the error code
 * for its absence. The library name is process-wide state behind a mutex and is read once per
 * Load, so changing it does not affect a library already loaded.
 */
#include "vpp/opencl/entry_points.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ns_vmk {
namespace {

constexpr rvcResult kTableNoMemory = static_cast<rvcResult>(0xffaffff0u);
constexpr rvcResult kLibraryMissing = static_cast<rvcResult>(0xffaafff8u);

struct slot {
    const char* name;
    std::size_t offset;
};

#define VMK_SLOT(n) {#n, offsetof(vmkEntryPoints, n)}
constexpr slot slots[vmkEntryPointCount] = {
    VMK_SLOT(clBuildProgram), VMK_SLOT(clCreateBuffer), VMK_SLOT(clCreateCommandQueue),
    VMK_SLOT(clCreateContextFromType), VMK_SLOT(clCreateKernel), VMK_SLOT(clCreateProgramWithBinary),
    VMK_SLOT(clCreateProgramWithSource), VMK_SLOT(clEnqueueCopyBuffer), VMK_SLOT(clEnqueueMapBuffer),
    VMK_SLOT(clEnqueueNDRangeKernel), VMK_SLOT(clEnqueueReadBuffer), VMK_SLOT(clEnqueueUnmapMemObject),
    VMK_SLOT(clEnqueueWriteBuffer), VMK_SLOT(clFlush), VMK_SLOT(clGetCommandQueueInfo),
    VMK_SLOT(clGetContextInfo), VMK_SLOT(clGetDeviceIDs), VMK_SLOT(clGetDeviceInfo),
    VMK_SLOT(clGetPlatformIDs), VMK_SLOT(clGetPlatformInfo), VMK_SLOT(clGetProgramBuildInfo),
    VMK_SLOT(clGetProgramInfo), VMK_SLOT(clReleaseCommandQueue), VMK_SLOT(clReleaseContext),
    VMK_SLOT(clReleaseEvent), VMK_SLOT(clReleaseKernel), VMK_SLOT(clReleaseMemObject),
    VMK_SLOT(clReleaseProgram), VMK_SLOT(clSetKernelArg), VMK_SLOT(clWaitForEvents),
    VMK_SLOT(clCreateContext), VMK_SLOT(clGetKernelInfo), VMK_SLOT(clGetKernelWorkGroupInfo),
    VMK_SLOT(clGetEventProfilingInfo), VMK_SLOT(clEnqueueFillBuffer), VMK_SLOT(clFinish),
    VMK_SLOT(clCreateKernelsInProgram), VMK_SLOT(clCompileProgram), VMK_SLOT(clLinkProgram),
};
#undef VMK_SLOT
// The struct must be exactly 39 pointers with no padding; a member added without raising the count
// stops the build here.
static_assert(sizeof(vmkEntryPoints) == vmkEntryPointCount * sizeof(void (*)()));

// Guards the string below. Readers get a copy made under the lock, so no reference to the shared
// string escapes.
std::mutex name_lock;
std::string& library_name() {
    static std::string name = vmkDefaultLibraryName;
    return name;
}

}  // namespace

const char* vmkEntryPointName(int index) {
    return index >= 0 && index < vmkEntryPointCount ? slots[index].name : "";
}

// The index shifts the first argument: entry 0 passes 87 and entry 2 passes 89. Reordering the
// array therefore changes the code reported for a name.
rvcResult vmkEntryPointMissing(int index) { return ns_util::rvcFail(87u + static_cast<uint32_t>(index), 8); }

void vmkSetLibraryName(const std::string& name) {
    std::lock_guard<std::mutex> hold(name_lock);
    library_name() = name;
}

std::string vmkLibraryName() {
    std::lock_guard<std::mutex> hold(name_lock);
    return library_name();
}

vmkLibrary::~vmkLibrary() { Unload(); }

// A failed load keeps the partly filled table until the next Unload or Load, so callers must go by
// the result and not by a non-null Table().
rvcResult vmkLibrary::Load() {
    Unload();
    // aligned_alloc wants a size that is a multiple of the alignment. With 8-byte pointers the
    // table takes 312 bytes, which rounds up to 320.
    void* memory = std::aligned_alloc(32, 32 * ((sizeof(vmkEntryPoints) + 31) / 32));
    if (memory == nullptr) return kTableNoMemory;
    std::memset(memory, 0, sizeof(vmkEntryPoints));
    table_ = static_cast<vmkEntryPoints*>(memory);
    const std::string name = vmkLibraryName();
    // Kept mapped after dlclose: drivers register exit handlers of their own.
    module_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module_ == nullptr) return kLibraryMissing;
    auto* bytes = reinterpret_cast<unsigned char*>(table_);
    for (int i = 0; i < vmkEntryPointCount; ++i) {
        void* symbol = dlsym(module_, slots[i].name);
        if (symbol == nullptr) return vmkEntryPointMissing(i);
        // A data pointer from dlsym carries the function's address; copy its
        // bytes into the typed slot.
        static_assert(sizeof(symbol) == sizeof(void (*)()));
        std::memcpy(bytes + slots[i].offset, &symbol, sizeof(symbol));
    }
    return 0;
}

// May be called repeatedly or before any load. Pointers obtained from Table() dangle afterwards.
void vmkLibrary::Unload() {
    if (module_ != nullptr) {
        dlclose(module_);
        module_ = nullptr;
    }
    std::free(table_);
    table_ = nullptr;
}

}  // namespace ns_vmk
