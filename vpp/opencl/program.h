// The program list of the OpenCL layer: the OpenCL C programs carried inside
// the executable (embedded from vpp/opencl/programs/*.cl at build time),
// created from source and built once by the platform's set-up job.
//
// Group 0 holds one program (the background-extraction kernels); group 1
// three (I420/NV12/NV21, YUYV, and one whose kernels no method creates).
//
// Threads: created, built and released on the platform's set-up thread and
// by its destructor; read-only while wrappers use it.
#pragma once

#include "codec/util/err_help.h"
#include "vpp/opencl/context_queue.h"

#include <string>
#include <vector>

namespace ns_vmk {

inline constexpr int vmkProgramGroups = 2;
inline constexpr const char* vmkBuildOptions = "-cl-std=CL1.2 -cl-mad-enable -cl-fast-relaxed-math";

// The embedded sources (generated at build time).
int vmkProgramCount(int group);
const char* vmkProgramSource(int group, int index);

// Replaces the source of one program for the programs created afterwards
// (tests: an injected syntax error); an empty text restores the embedded one.
void vmkSetProgramSourceForTest(int group, int index, const std::string& text);

class vmkProgram {
public:
    vmkProgram(vmkContext* context, vmkDevice* device, ns_util::rvcCErrHelp* err)
        : context_(context), device_(device), err_(err) {}
    virtual ~vmkProgram() = default;
    vmkProgram(const vmkProgram&) = delete;
    vmkProgram& operator=(const vmkProgram&) = delete;

    rvcResult Create(const vmkEntryPoints* table);
    rvcResult Build();
    rvcResult Release();

    // Program `index` of `group`, or null.
    cl_program Get(int group, int index) const;
    const vmkDevice* Device() const { return device_; }

private:
    std::vector<cl_program> programs_[vmkProgramGroups];
    vmkContext* context_;
    vmkDevice* device_;
    const vmkEntryPoints* cl_ = nullptr;
    ns_util::rvcCErrHelp* err_;
};

}  // namespace ns_vmk
