/*
 * Keeps the program's single factory object, which counts framework initialisations and hands
 * element creation to registered functions. Modules put their creators into a table of atomic
 * pointers, one per slot; a create call checks the count, the slot and the pointer, then runs the
 * creator. The first Init starts the runtime and the matching last Uninit tears it down, so calls
 * must be balanced. The count is read and written under the lock, while the table needs none.
 */
#include "orrery/orrery/source/core/factory.h"

#include <array>
#include <atomic>
#include <cstdlib>

#include "compat/clock/clock.h"
#include "orrery/orrery/source/core/ds_session.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/wiring.h"

namespace Orrery {

namespace {

constexpr const char* kPooledAllocatorTag = "N/A";

// Installed while the program's modules start; read by every create.
std::array<std::atomic<ElementCreator>, static_cast<size_t>(FactorySlot::Count)> g_creators{};

class CContentImpl final : public GContent {
public:
    CContentImpl() { lock_.Init(0); }

    // The lock is held throughout start-up, so a second caller waits for the result. Failure tears
    // the runtime down and leaves the count at 0, so a later Init starts afresh.
    ErrorCode Init() override {
        CAutoLock hold(lock_);
        if (count_ > 0) {
            ++count_;
            return err::ok;
        }
        std::srand(compat::tick_count());
        // There is no apartment to join here; the runtime is all there is to start.
        if (!COrreryRuntime::Instance().Init()) {
            COrreryRuntime::Instance().Teardown();
            return err::failed;
        }
        // The core's own elements.
        RegisterDSSessionCreator();
        count_ = 1;
        return err::ok;
    }

    ErrorCode Uninit() override {
        CAutoLock hold(lock_);
        if (count_ == 0) return err::not_initialised;
        if (--count_ == 0) COrreryRuntime::Instance().Teardown();
        return err::ok;
    }

    ErrorCode InitComMTA() override { return err::ok; }
    ErrorCode NoOp() override { return err::ok; }
    GHelper* GetHelper() override { return &WiringHelper(); }

    ErrorCode CreateContainer(IContainer** out) override {
        if (!Initialised()) return err::not_initialised;
        // The namespace is needed, since the bare name would find this member instead.
        return Orrery::CreateContainer(out);
    }

    ErrorCode CreateMemoryBufferAllocator(bool pooled, int32_t alignment, IMemoryBufferAllocator** out) override {
        if (!Initialised()) return err::not_initialised;
        const auto n = static_cast<uint32_t>(alignment);
        return pooled ? CRecyclableMemoryBufferAllocator::Create(kPooledAllocatorTag, n, out)
                      : CMemoryBufferAllocator::Create(n, out);
    }

    // The frame-grabber slots make no check of `out`: a null callback fails
    // their initialisation first, and a null `out` ends in the grabber's
    // final query (0x80000006).
    static bool ChecksOut(FactorySlot slot) {
        return slot != FactorySlot::VideoFrameGrabber && slot != FactorySlot::ASFrameGrabber &&
               slot != FactorySlot::AudioFrameGrabber;
    }

    // The lock is released before the creator runs, so a caller must keep its own Init outstanding
    // until this returns.
    ErrorCode CreateElement(FactorySlot slot, const CreateArgs& args, const IID& iid, void** out) override {
        if (!Initialised()) return err::not_initialised;
        if (out == nullptr && ChecksOut(slot)) return err::invalid_argument;
        const auto index = static_cast<size_t>(slot);
        // A negative slot becomes a huge index in the cast and is refused here, as is Count
        // itself.
        if (index >= g_creators.size()) return err::invalid_argument;
        // Pairs with the release store in RegisterElementCreator, so whatever the registering
        // thread wrote beforehand is visible to the creator.
        const ElementCreator creator = g_creators[index].load(std::memory_order_acquire);
        if (creator == nullptr) return err::not_implemented;
        return creator(args, iid, out);
    }

    int32_t Count() {
        CAutoLock hold(lock_);
        return count_;
    }

private:
    bool Initialised() {
        CAutoLock hold(lock_);
        return count_ > 0;
    }

    CCriticalSection lock_;
    int32_t count_ = 0;
};

CContentImpl& Content() {
    // Built on first use, which C++ makes thread-safe, so static start-up order does not matter.
    static CContentImpl content;
    return content;
}

}  // namespace

// An index out of range is ignored without notice, and a second registration replaces the first.
void RegisterElementCreator(FactorySlot slot, ElementCreator creator) {
    const auto index = static_cast<size_t>(slot);
    if (index < g_creators.size()) g_creators[index].store(creator, std::memory_order_release);
}

GContent* CContent::Instance(int32_t flag) { return flag != 0 ? nullptr : &Content(); }

int32_t FrameworkInitCount() { return Content().Count(); }

}  // namespace Orrery
