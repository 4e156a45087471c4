// A wrapper is one user's working set on a ready OpenCL platform: its
// methods (0 background extraction, 1 colour conversion), the kernels they
// created and the device buffers that mirror the user's pictures and blocks.
//
// Per picture the user calls Prepare(id, ...), Run(id) and, to read results
// held on the device, Map(id, ..., type 1 or 2, 0); at the end Remove(0),
// Remove(1) and destruction. Any failure leaves the wrapper usable; the user
// treats it as the end of its OpenCL path.
//
// Threads: a wrapper and everything in it belong to the one thread of its
// user; nothing is locked. Wrappers on one platform share its command queue;
// every launch and transfer waits for completion. A wrapper keeps the
// platform's set-up state alive.
#pragma once

#include "vpp/opencl/buffer.h"
#include "vpp/opencl/kernel.h"
#include "vpp/opencl/platform.h"

#include <memory>
#include <vector>

namespace ns_vmk {

// One entry of a parameter list: what type, data and value mean depends on the method.
struct vmkParam {
    int32_t type = 0;
    void* data = nullptr;
    int32_t value = 0;
};

class vmkInterface {
public:
    virtual ~vmkInterface() = default;
    virtual rvcResult Init(int id) = 0;
    virtual rvcResult Run(int id) = 0;
    virtual rvcResult Remove(unsigned id) = 0;
    virtual rvcResult Prepare(int id, vmkParam* params, unsigned count) = 0;
    virtual rvcResult Map(int id, vmkParam* params, unsigned count, unsigned type, int reserved) = 0;
};

class vmkWrapper;

class vmkMethod {
public:
    explicit vmkMethod(int id) : id_(id) {}
    virtual ~vmkMethod() = default;
    virtual rvcResult Init(vmkWrapper*) { return 0; }
    virtual rvcResult Release() { return 0; }
    virtual rvcResult Run() { return 0; }
    virtual rvcResult Prepare(vmkParam*, unsigned) { return 0; }
    virtual rvcResult Map(vmkParam*, unsigned, unsigned, int) { return 0; }
    int Id() const { return id_; }

protected:
    int id_;
    vmkWrapper* wrapper_ = nullptr;
    ns_util::rvcCErrHelp* err_ = nullptr;
};

// The wrapper's methods, each found by its id.
class vmkMethodList {
public:
    vmkMethodList() = default;
    ~vmkMethodList() { ReleaseAll(); }
    vmkMethodList(const vmkMethodList&) = delete;
    vmkMethodList& operator=(const vmkMethodList&) = delete;

    vmkMethod* Find(int id) const;
    // Keeps the method (not yet in the list) and answers it.
    vmkMethod* Add(std::unique_ptr<vmkMethod> method);
    // Releases and drops every method of the id.
    void Remove(int id);
    // Releases and drops every method.
    void ReleaseAll();
    size_t Count() const { return methods_.size(); }

private:
    std::vector<std::unique_ptr<vmkMethod>> methods_;
};

class vmkWrapper final : public vmkInterface {
public:
    // A wrapper over a ready platform; null and 0xfe27ffbf in *result when the
    // platform lacks its queue, device, context, entry points or error helper.
    static vmkWrapper* Create(vmkPlatform* platform, unsigned* result);
    ~vmkWrapper() override;

    rvcResult Init(int id) override;
    rvcResult Run(int id) override;
    rvcResult Remove(unsigned id) override;
    rvcResult Prepare(int id, vmkParam* params, unsigned count) override;
    rvcResult Map(int id, vmkParam* params, unsigned count, unsigned type, int reserved) override;

    vmkKernelList& Kernels() { return kernels_; }
    vmkBufferList& Buffers() { return buffers_; }
    const vmkProgram* Programs() const { return state_->Programs(); }
    const vmkCommandQueue* Queue() const { return state_->Queue(); }
    const vmkDevice* Device() const { return state_->Device(); }
    ns_util::rvcCErrHelp* Err() const { return state_->Err(); }

    // Test hooks: the slow-launch threshold of every kernel and the longest
    // background-extraction run (microseconds) before it fails.
    void SetSlowMsForTest(float ms) { kernels_.SetSlowMs(ms); }
    void SetRunLimitUsForTest(uint64_t us) { run_limit_us_ = us; }
    uint64_t RunLimitUs() const { return run_limit_us_; }

private:
    explicit vmkWrapper(std::shared_ptr<vmkPlatformState> state);
    vmkMethod* Find(int id);
    vmkMethod* FindOrCreate(int id);

    std::shared_ptr<vmkPlatformState> state_;
    vmkMethodList methods_;
    vmkKernelList kernels_;
    vmkBufferList buffers_;
    uint64_t run_limit_us_ = 500000;
};

}  // namespace ns_vmk
