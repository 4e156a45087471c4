/*
 * Builds the shared OpenCL objects on a worker thread and publishes them through one atomic flag.
 * Init makes the empty objects and starts the job; Run then loads the library, selects the device
 * and creates the context, queue and programs in that order, because each step uses the earlier
 * ones. SetUpWithTable takes the same build path without a library or a worker. The first failure
 * ends the set-up, and whatever was already built stays until the destructor takes it down in
 * reverse order.
 */
#include "vpp/opencl/platform.h"

#include "compat/registry/registry.h"
#include "vpp/opencl/warm_up.h"
#include "vpp/opencl/wrapper.h"

#include <cstdlib>
#include <new>
#include <string>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

}  // namespace

// `out` is cleared first, so a false result leaves it empty.
bool vmkReadRegistryText(const char* name, std::string* out) {
    out->clear();
    compat::registry::key key;
    if (key.open(compat::registry::root{}, "Software\\Tarnweb") != compat::registry::error_success) return false;
    std::u16string text;
    if (key.get_string(name, text) != compat::registry::error_success) return false;
    // At most 255 bytes of value data, as the value is read.
    if (text.size() > 127) text.resize(127);
    // Each UTF-16 unit yields one byte, so the result has at most 127 characters, and a surrogate
    // pair turns into two question marks.
    for (char16_t c : text) out->push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return true;
}

vmkPlatformState::vmkPlatformState(ns_util::rvcIEventCallBack* callback)
    : err_(std::make_unique<ns_util::rvcCErrHelp>(callback)) {}

vmkPlatformState::~vmkPlatformState() {
    // Set before the wait, so that a warm-up in progress can end early. The job works through a
    // bare pointer to this object, so nothing may be torn down until it has ended.
    stopping_.store(true, std::memory_order_release);
    WaitForSetup();
    manager_.reset();
    ready_.store(0, std::memory_order_release);
    // Programs and queue belong to the context, so the context goes last. The first failed release
    // skips the remaining ones. The null checks cover a state whose Init stopped before making the
    // objects.
    bool released = programs_ == nullptr || programs_->Release() == 0;
    if (released && queue_ != nullptr && queue_->Handle() != nullptr) released = queue_->Release() == 0;
    if (released && context_ != nullptr && context_->Handle() != nullptr) released = context_->Release() == 0;
    programs_.reset();
    queue_.reset();
    context_.reset();
    device_.reset();
    // The library stays loaded when a release failed: its objects may still be in use.
    if (released) library_.reset();
    else (void)library_.release();
    entry_points_ = nullptr;
    err_.reset();
}

void vmkPlatformState::WaitForSetup() {
    // There is no manager when Init returned early or the set-up ran on the caller's thread.
    if (manager_ != nullptr) manager_->WaitAll(-1);
}

rvcResult vmkPlatformState::Init() {
    // Text without leading digits also converts to 0, so "off" disables the layer just as "0"
    // does, while "1" keeps it on.
    std::string text;
    if (vmkReadRegistryText("VmkEnable", &text) && std::strtol(text.c_str(), nullptr, 10) == 0)
        return code(0xff96ffffu);
    // The match is exact and case-sensitive; other text keeps the default policy.
    if (vmkReadRegistryText("VmkDevicePolicy", &text) && text == "any") policy_ = vmkDevicePolicy::any;
    MakeObjects();
    manager_.reset(ns_util::rvcCreateThreadMgr(1, 1));
    if (manager_ == nullptr) return code(0xff86ffeeu);
    return manager_->Run(this, nullptr);
}

// The objects keep bare pointers to those made before them and to err_, which fixes the order here
// and is why the destructor resets err_ last.
void vmkPlatformState::MakeObjects() {
    device_ = std::make_unique<vmkDevice>(err_.get());
    context_ = std::make_unique<vmkContext>(device_.get(), err_.get());
    queue_ = std::make_unique<vmkCommandQueue>(device_.get(), context_.get(), err_.get());
    programs_ = std::make_unique<vmkProgram>(context_.get(), device_.get(), err_.get());
    library_ = std::make_unique<vmkLibrary>();
}

rvcResult vmkPlatformState::BuildObjects() {
    if (rvcResult rc = context_->Create(entry_points_); rc != 0) return rc;
    if (rvcResult rc = queue_->Create(entry_points_); rc != 0) return rc;
    if (rvcResult rc = programs_->Create(entry_points_); rc != 0) return rc;
    return programs_->Build();
}

rvcResult vmkPlatformState::SetUpWithTable(vmkEntryPoints* table, const vmkDeviceRecord& record) {
    if (table == nullptr) return code(0xff50ffbfu);
    if (device_ == nullptr) MakeObjects();
    entry_points_ = table;
    device_->SetEntryPoints(table);
    device_->MutableRecord() = record;
    const rvcResult rc = BuildObjects();
    // Unlike the set-up job, this path does no warm-up before reporting ready.
    if (rc == 0) ready_.store(1, std::memory_order_release);
    setup_result_.store(rc, std::memory_order_release);
    return rc;
}

rvcResult vmkPlatformState::Run(void*) {
    auto finish = [this](rvcResult rc) {
        setup_result_.store(rc, std::memory_order_release);
        return rc;
    };
    if (rvcResult rc = library_->Load(); rc != 0) return finish(rc);
    // Taken only after a successful load, since the library record can hold an incomplete table
    // after a failed one.
    entry_points_ = library_->Table();
    if (entry_points_ == nullptr) return finish(code(0xff50ffbfu));
    device_->SetEntryPoints(entry_points_);
    if (rvcResult rc = device_->Select(policy_); rc != 0) return finish(rc);
    err_->Print(0, "[G];S;%d;", 180);
    const rvcResult rc = BuildObjects();
    if (rc == 0) {
        // A driver that compiles kernels at their first launch does it now,
        // not in a user's first picture (whose run has a time limit).
        vmkWarmUpKernels(entry_points_, programs_.get(), context_.get(), queue_.get(), stopping_);
        // The release store pairs with the acquire load in IsReady: a thread that reads 1 also
        // sees the entry table and the objects built above. It must stay after all of those
        // writes.
        ready_.store(1, std::memory_order_release);
    }
    return finish(rc);
}

vmkInterface* vmkPlatformImp::CreateWrapper(unsigned* result) { return vmkWrapper::Create(this, result); }

// `init` may be null, which means no callback. On success the handle holds the first reference to
// the state, and set-up may still be running when this returns.
rvcResult vmkCreatePlatform(vmkPlatform** out, const ns_vpp::rvcVppInitParam* init) {
    if (out == nullptr) return code(0xffdfffbfu);
    *out = nullptr;
    auto state = std::make_shared<vmkPlatformState>(init != nullptr ? init->callback : nullptr);
    const rvcResult rc = state->Init();
    if (ns_util::rvcFailed(rc)) return rc;  // the state waits for nothing: no job was started
    *out = new vmkPlatformImp(std::move(state));
    return rc;
}

}  // namespace ns_vmk
