// The OpenCL context and the command queue of the platform: one of each, on
// the chosen device, with profiling on (every kernel run is timed).
//
// Threads: created and released on the platform's set-up thread and by its
// destructor; read-only in between.
#pragma once

#include "codec/util/err_help.h"
#include "vpp/opencl/device.h"

namespace ns_vmk {

class vmkContext {
public:
    vmkContext(vmkDevice* device, ns_util::rvcCErrHelp* err) : device_(device), err_(err) {}
    virtual ~vmkContext() = default;
    vmkContext(const vmkContext&) = delete;
    vmkContext& operator=(const vmkContext&) = delete;

    rvcResult Create(const vmkEntryPoints* table);
    rvcResult Release();
    cl_context Handle() const { return handle_; }

private:
    vmkDevice* device_;
    cl_context handle_ = nullptr;
    const vmkEntryPoints* cl_ = nullptr;
    ns_util::rvcCErrHelp* err_;
};

class vmkCommandQueue {
public:
    vmkCommandQueue(vmkDevice* device, vmkContext* context, ns_util::rvcCErrHelp* err)
        : device_(device), context_(context), err_(err) {}
    virtual ~vmkCommandQueue() = default;
    vmkCommandQueue(const vmkCommandQueue&) = delete;
    vmkCommandQueue& operator=(const vmkCommandQueue&) = delete;

    rvcResult Create(const vmkEntryPoints* table);
    rvcResult Release();
    cl_command_queue Handle() const { return handle_; }

private:
    vmkDevice* device_;
    vmkContext* context_;
    cl_command_queue handle_ = nullptr;
    const vmkEntryPoints* cl_ = nullptr;
    ns_util::rvcCErrHelp* err_;
};

}  // namespace ns_vmk
