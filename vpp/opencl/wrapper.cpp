/*
 * Routes a user's calls by method id to a method object that is made on first use and kept until
 * removed. The wrapper shares ownership of the platform state, and its kernel and buffer lists are
 * built on that state's objects. Prepare and Run go straight to the method, while Map answers
 * types 1 and 2 itself from the buffer list.
 */
#include "vpp/opencl/wrapper.h"

#include "vpp/opencl/background_method.h"
#include "vpp/opencl/color_method.h"

#include <cstdint>

namespace ns_vmk {
namespace {
constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }
}  // namespace

// A null platform and one that is not a vmkPlatformImp both make the cast yield null, so they fail
// like a platform that is not ready. The caller owns the returned wrapper; result may be null.
vmkWrapper* vmkWrapper::Create(vmkPlatform* platform, unsigned* result) {
    auto* imp = dynamic_cast<vmkPlatformImp*>(platform);
    std::shared_ptr<vmkPlatformState> state = imp != nullptr ? imp->State() : nullptr;
    // Only a ready platform has its objects; before that the set-up thread still writes them.
    if (state == nullptr || state->IsReady() == 0 || state->Queue() == nullptr || state->Device() == nullptr ||
        state->Context() == nullptr || state->EntryPoints() == nullptr || state->Err() == nullptr) {
        if (result != nullptr) *result = 0xfe27ffbfu;
        return nullptr;
    }
    if (result != nullptr) *result = 0;
    return new vmkWrapper(std::move(state));
}

// The list initialisers read state_, not the moved-from parameter. This works because state_ is
// declared first in the class, which also makes it the last member destroyed.
vmkWrapper::vmkWrapper(std::shared_ptr<vmkPlatformState> state)
    : state_(std::move(state)),
      kernels_(state_->Err(), state_->EntryPoints()),
      buffers_(state_->Queue(), state_->Device(), state_->Context(), state_->EntryPoints(), state_->Err()) {}

vmkMethod* vmkMethodList::Find(int id) const {
    for (const auto& m : methods_)
        if (m->Id() == id) return m.get();
    return nullptr;
}

vmkMethod* vmkMethodList::Add(std::unique_ptr<vmkMethod> method) {
    methods_.push_back(std::move(method));
    return methods_.back().get();
}

// Release is called explicitly because the base destructor does not call it. erase returns the
// next valid iterator, so the loop advances by hand only when nothing was erased.
void vmkMethodList::Remove(int id) {
    for (auto it = methods_.begin(); it != methods_.end();) {
        if ((*it)->Id() == id) {
            (*it)->Release();
            it = methods_.erase(it);
        } else {
            ++it;
        }
    }
}

void vmkMethodList::ReleaseAll() {
    for (auto& m : methods_) m->Release();
    methods_.clear();
}

// Methods go first, while the kernel and buffer lists they may reach through the wrapper still
// exist.
vmkWrapper::~vmkWrapper() {
    methods_.ReleaseAll();
    buffers_.ReleaseAll();
    kernels_.ReleaseAll();
}

vmkMethod* vmkWrapper::Find(int id) { return methods_.Find(id); }

// Looking up before adding keeps at most one method per id. A method made here has not been
// initialised: only Init passes it this wrapper. Ids other than 0 and 1 give null, which each
// caller turns into its own error code.
vmkMethod* vmkWrapper::FindOrCreate(int id) {
    if (vmkMethod* m = Find(id)) return m;
    if (id == 0) return methods_.Add(std::make_unique<vmkBackgroundExtracton>());
    if (id == 1) return methods_.Add(std::make_unique<vmkColorSpaceCvt>());
    return nullptr;
}

rvcResult vmkWrapper::Init(int id) {
    vmkMethod* m = FindOrCreate(id);
    if (m == nullptr) return code(0xff08ffbau);
    return m->Init(this);
}

rvcResult vmkWrapper::Run(int id) {
    vmkMethod* m = FindOrCreate(id);
    if (m == nullptr) return code(0xfef8ffbau);
    return m->Run();
}

rvcResult vmkWrapper::Prepare(int id, vmkParam* params, unsigned count) {
    vmkMethod* m = FindOrCreate(id);
    if (m == nullptr) return code(0xfee0ffbau);
    return m->Prepare(params, count);
}

rvcResult vmkWrapper::Map(int id, vmkParam* params, unsigned count, unsigned type, int reserved) {
    if (type == 1) {
        if (params == nullptr || count == 0 || params[0].data == nullptr) return code(0xfebdffbfu);
        auto* desc = static_cast<vmkBufferDesc*>(params[0].data);
        // Types 1 and 2 ignore the method id and create no method. A host address without a buffer
        // is not an error here: mapped becomes null and the result is still 0.
        vmkBuffer* b = buffers_.FindByHost(desc->host);
        desc->mapped = b != nullptr ? b->mapped : nullptr;
        return 0;
    }
    if (type == 2) {
        if (params == nullptr || count == 0 || params[0].data == nullptr) return code(0xfed0ffbfu);
        auto* picture = static_cast<vmkPicture*>(params[0].data);
        // One buffer holds all three planes, so a single lookup by the address computed for plane
        // 0 serves the whole picture. Planes 1 and 2 are then found by adding the buffer's offsets
        // to its mapped base.
        vmkBuffer* b = buffers_.FindByHost(vmkLowestRow(*picture, 0));
        if (b == nullptr || b->mapped == nullptr) {
            picture->mapped[0] = picture->mapped[1] = picture->mapped[2] = nullptr;
            // A buffer that is not mapped has no plane pointers to give.
            return b == nullptr ? 0 : code(0xfecfffbfu);
        }
        picture->mapped[0] = b->mapped;
        picture->mapped[1] = b->mapped + b->offsets[1];
        picture->mapped[2] = b->mapped + b->offsets[2];
        return 0;
    }
    vmkMethod* m = FindOrCreate(id);
    if (m == nullptr) return code(0xfeadffbau);
    return m->Map(params, count, type, reserved);
}

rvcResult vmkWrapper::Remove(unsigned id) {
    // Removing an id that has no method also returns 0, so repeated calls are harmless to the
    // method list.
    if (id <= 1) kernels_.RemoveUser(static_cast<int>(id));
    // Method ids are 0 and 1; an id beyond int's range names none.
    if (id <= static_cast<unsigned>(INT32_MAX)) methods_.Remove(static_cast<int>(id));
    return 0;
}

}  // namespace ns_vmk
