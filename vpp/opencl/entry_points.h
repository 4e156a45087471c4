// The OpenCL 1.2 entry points the layer resolves from the system library, in
// the order of its table, and the library record that loads them.
//
// The library is opened by name at run time (dlopen), never linked, so a
// machine without an OpenCL loader still runs everything else. The name is
// "libOpenCL.so.1" (the ICD loader); tests replace it to see a missing
// library or a stub that lacks an entry point.
//
// Threads: a library record belongs to the platform; it is loaded on the
// platform's set-up thread and read-only once the platform is ready.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include "codec/util/result.h"

#include <cstdint>
#include <string>

namespace ns_vmk {

using ns_util::rvcResult;

struct vmkEntryPoints {
    decltype(&::clBuildProgram) clBuildProgram;
    decltype(&::clCreateBuffer) clCreateBuffer;
    decltype(&::clCreateCommandQueue) clCreateCommandQueue;
    decltype(&::clCreateContextFromType) clCreateContextFromType;
    decltype(&::clCreateKernel) clCreateKernel;
    decltype(&::clCreateProgramWithBinary) clCreateProgramWithBinary;
    decltype(&::clCreateProgramWithSource) clCreateProgramWithSource;
    decltype(&::clEnqueueCopyBuffer) clEnqueueCopyBuffer;
    decltype(&::clEnqueueMapBuffer) clEnqueueMapBuffer;
    decltype(&::clEnqueueNDRangeKernel) clEnqueueNDRangeKernel;
    decltype(&::clEnqueueReadBuffer) clEnqueueReadBuffer;
    decltype(&::clEnqueueUnmapMemObject) clEnqueueUnmapMemObject;
    decltype(&::clEnqueueWriteBuffer) clEnqueueWriteBuffer;
    decltype(&::clFlush) clFlush;
    decltype(&::clGetCommandQueueInfo) clGetCommandQueueInfo;
    decltype(&::clGetContextInfo) clGetContextInfo;
    decltype(&::clGetDeviceIDs) clGetDeviceIDs;
    decltype(&::clGetDeviceInfo) clGetDeviceInfo;
    decltype(&::clGetPlatformIDs) clGetPlatformIDs;
    decltype(&::clGetPlatformInfo) clGetPlatformInfo;
    decltype(&::clGetProgramBuildInfo) clGetProgramBuildInfo;
    decltype(&::clGetProgramInfo) clGetProgramInfo;
    decltype(&::clReleaseCommandQueue) clReleaseCommandQueue;
    decltype(&::clReleaseContext) clReleaseContext;
    decltype(&::clReleaseEvent) clReleaseEvent;
    decltype(&::clReleaseKernel) clReleaseKernel;
    decltype(&::clReleaseMemObject) clReleaseMemObject;
    decltype(&::clReleaseProgram) clReleaseProgram;
    decltype(&::clSetKernelArg) clSetKernelArg;
    decltype(&::clWaitForEvents) clWaitForEvents;
    decltype(&::clCreateContext) clCreateContext;
    decltype(&::clGetKernelInfo) clGetKernelInfo;
    decltype(&::clGetKernelWorkGroupInfo) clGetKernelWorkGroupInfo;
    decltype(&::clGetEventProfilingInfo) clGetEventProfilingInfo;
    decltype(&::clEnqueueFillBuffer) clEnqueueFillBuffer;
    decltype(&::clFinish) clFinish;
    decltype(&::clCreateKernelsInProgram) clCreateKernelsInProgram;
    decltype(&::clCompileProgram) clCompileProgram;
    decltype(&::clLinkProgram) clLinkProgram;
};

inline constexpr int vmkEntryPointCount = 39;

// The name of entry `index` (0..38) in table order.
const char* vmkEntryPointName(int index);
// The code a missing entry `index` gives (0xffa8fff8 for entry 0, one site
// further for each later entry).
rvcResult vmkEntryPointMissing(int index);

// The library file the layer opens. Process-wide; tests set it before a
// platform is created and restore it afterwards.
inline constexpr const char* vmkDefaultLibraryName = "libOpenCL.so.1";
void vmkSetLibraryName(const std::string& name);
std::string vmkLibraryName();

class vmkLibrary {
public:
    vmkLibrary() = default;
    ~vmkLibrary();
    vmkLibrary(const vmkLibrary&) = delete;
    vmkLibrary& operator=(const vmkLibrary&) = delete;

    // Opens the library and resolves all 39 names in table order: 0,
    // 0xffaafff8 when the library cannot be opened, or the missing name's code.
    rvcResult Load();
    // Closes the library and frees the table.
    void Unload();
    vmkEntryPoints* Table() const { return table_; }

private:
    vmkEntryPoints* table_ = nullptr;
    void* module_ = nullptr;
};

}  // namespace ns_vmk
