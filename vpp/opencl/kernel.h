// Kernels of a wrapper: created by kind on first use from the platform's
// programs, with their launch sizes and the timing of their last run.
//
// A kernel launch of `slow_ms` (15 ms) or more, more than 30 times in a row,
// fails so that the caller falls back to its processor path.
//
// Threads: a kernel list belongs to one wrapper and the one thread that
// drives it; nothing here locks.
#pragma once

#include "codec/util/err_help.h"
#include "vpp/opencl/program.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace ns_vmk {

inline constexpr int vmkKernelKinds = 10;
// The kernel name of each kind ("Kernel_1b" ... "Kernel_7").
const char* vmkKernelName(int kind);

class vmkKernel {
public:
    vmkKernel(ns_util::rvcCErrHelp* err, const vmkProgram* programs, const vmkCommandQueue* queue, int kind, int group,
              const vmkEntryPoints* table)
        : err_(err), programs_(programs), queue_(queue), kind_(kind), group_(group), cl_(table) {}
    virtual ~vmkKernel();
    vmkKernel(const vmkKernel&) = delete;
    vmkKernel& operator=(const vmkKernel&) = delete;

    rvcResult Create();
    // A null pointer passes size 0.
    rvcResult SetArg(const void* value, uint32_t index, std::size_t size);
    void SetWorkSize(const std::size_t global[3], const std::size_t* local);
    rvcResult Run();
    rvcResult Release();

    int Kind() const { return kind_; }
    int Group() const { return group_; }
    cl_kernel Handle() const { return handle_; }
    float LastRunMs() const { return last_ms_; }
    uint32_t SlowCount() const { return slow_count_; }

    uint32_t users[2] = {};
    bool use_local = false;
    std::size_t global[3] = {};
    std::size_t local[3] = {};
    uint32_t dims = 0;
    // A launch this long or longer counts as slow (tests lower it).
    float slow_ms = 15.0f;

private:
    const char* Driver() const;

    ns_util::rvcCErrHelp* err_;
    const vmkProgram* programs_;
    const vmkCommandQueue* queue_;
    int kind_;
    int group_;
    cl_kernel handle_ = nullptr;
    float last_ms_ = 0;
    const vmkEntryPoints* cl_;
    uint32_t slow_ = 0;
    uint32_t slow_count_ = 0;
};

class vmkKernelList {
public:
    vmkKernelList(ns_util::rvcCErrHelp* err, const vmkEntryPoints* table) : err_(err), cl_(table) {}

    // The kernel of `kind`, created on first request (`changed` 1); null on failure.
    vmkKernel* GetOrCreate(const vmkProgram* programs, const vmkCommandQueue* queue, int kind, int group,
                           int* changed);
    void RemoveUser(int id);
    void ReleaseAll();
    // Applied to kernels created afterwards, and to existing ones.
    void SetSlowMs(float ms);

private:
    std::vector<std::unique_ptr<vmkKernel>> kernels_;
    ns_util::rvcCErrHelp* err_;
    const vmkEntryPoints* cl_;
    float slow_ms_ = 15.0f;
};

}  // namespace ns_vmk
