// The process-wide handle of the OpenCL layer. Creating it reads the
// registry switch and starts a set-up job on a one-thread manager of its own:
// load the OpenCL library, choose and check the device, create the context,
// the command queue and the programs. `IsReady` reports 1 once all of that
// is done; a failed set-up leaves it at 0 for ever and users stay on their
// processor paths.
//
// Registry (HKEY_CURRENT_USER "Software\Tarnweb"): "VmkEnable" (text; one
// that converts to 0 switches the layer off, a missing or non-text value
// leaves it on) and "VmkDevicePolicy" (text; "any" accepts any device with
// OpenCL C 1.2, see vpp/opencl/device.h).
//
// Threads: the creating thread, the set-up thread and the users' threads
// meet only at `IsReady` (release/acquire). The set-up state is shared
// between the handle and every wrapper made on it (reference counted), so
// the device, context, queue and programs stay alive while a wrapper uses
// them even when the handle is destroyed first. Destroying the last
// reference waits for the set-up job before releasing anything.
#pragma once

#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"
#include "vpp/opencl/kernel.h"
#include "vpp/opencl/program.h"
#include "vpp/vpp_interface.h"

#include <atomic>
#include <memory>

namespace ns_vmk {

class vmkInterface;

// What a user of the layer holds. The video-processing algorithms receive it
// as an opaque pointer and reach the layer only through these virtual
// operations, so they need none of the layer's code linked in.
class vmkPlatform {
public:
    virtual ~vmkPlatform() = default;
    virtual int32_t IsReady() = 0;
    // A new wrapper over this platform (the caller deletes it after Remove(0)
    // and Remove(1)); null and 0xfe27ffbf in *result when the platform is not
    // ready or lacks its objects (vmkWrapper::Create).
    virtual vmkInterface* CreateWrapper(unsigned* result) = 0;
};

// Everything the set-up job builds; shared by the handle and the wrappers.
class vmkPlatformState final : public ns_util::rvcIThreadRoutine {
public:
    explicit vmkPlatformState(ns_util::rvcIEventCallBack* callback);
    ~vmkPlatformState() override;

    // Registry switch, the objects and the start of the set-up job.
    rvcResult Init();
    // For tests and fuzzing without a device: builds the context, queue and
    // programs over an entry table the caller owns (a stand-in library) and
    // takes `record` as the chosen device, on the calling thread. The table
    // must outlive the state.
    rvcResult SetUpWithTable(vmkEntryPoints* table, const vmkDeviceRecord& record);
    // The set-up job: library, device, context, queue, programs, then the
    // first launch of every kernel the methods use (warm_up.h) before ready.
    rvcResult Run(void* argument) override;

    int32_t IsReady() const { return ready_.load(std::memory_order_acquire); }
    // Waits until the set-up job has ended.
    void WaitForSetup();

    vmkDevice* Device() { return device_.get(); }
    vmkContext* Context() { return context_.get(); }
    vmkCommandQueue* Queue() { return queue_.get(); }
    vmkProgram* Programs() { return programs_.get(); }
    // The entry-point table; tests may replace entries once the platform is
    // ready and before a wrapper is made (a recording table).
    vmkEntryPoints* EntryPoints() { return entry_points_; }
    ns_util::rvcCErrHelp* Err() { return err_.get(); }
    vmkDevicePolicy Policy() const { return policy_; }
    // The set-up job's result (0 while it runs or after success).
    rvcResult SetupResult() const { return setup_result_.load(std::memory_order_acquire); }

private:
    void MakeObjects();
    rvcResult BuildObjects();

    std::unique_ptr<ns_util::rvcCErrHelp> err_;
    std::unique_ptr<vmkDevice> device_;
    std::unique_ptr<vmkContext> context_;
    std::unique_ptr<vmkCommandQueue> queue_;
    std::unique_ptr<vmkProgram> programs_;
    std::unique_ptr<vmkLibrary> library_;
    vmkEntryPoints* entry_points_ = nullptr;
    std::unique_ptr<ns_util::rvcCThreadMgr> manager_;
    std::atomic<int32_t> ready_{0};
    std::atomic<rvcResult> setup_result_{0};
    // Set by the destructor: the set-up job skips the rest of its warm-up.
    std::atomic<bool> stopping_{false};
    vmkDevicePolicy policy_ = vmkDevicePolicy::intel_gpu;
};

class vmkPlatformImp final : public vmkPlatform {
public:
    explicit vmkPlatformImp(std::shared_ptr<vmkPlatformState> state) : state_(std::move(state)) {}
    ~vmkPlatformImp() override = default;

    int32_t IsReady() override { return state_->IsReady(); }
    vmkInterface* CreateWrapper(unsigned* result) override;
    const std::shared_ptr<vmkPlatformState>& State() const { return state_; }

private:
    std::shared_ptr<vmkPlatformState> state_;
};

// 0 and a starting platform in *out, or a code and null: 0xffdfffbf (no
// `out`), 0xff96ffff (switched off), 0xff86ffee (no thread manager).
rvcResult vmkCreatePlatform(vmkPlatform** out, const ns_vpp::rvcVppInitParam* init);

// The registry texts the platform reads ("" and false when absent or not text).
bool vmkReadRegistryText(const char* name, std::string* out);

}  // namespace ns_vmk
