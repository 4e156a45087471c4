/*
 * Exercises the shared services of the runtime and the factory that starts and stops them. Init
 * and Uninit nest, and the last Uninit destroys the services whatever their use counts. In
 * between, an acquire creates a service or adds a use, the if-created form adds a use only when
 * the service exists, and a release gives one back. Most shared services stay at zero uses until
 * teardown, while the screen capture loader goes with its last user. Fake modules beside the
 * program are opened a second time to set their answers and read their counters.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/trace.h"
#include "vpp/opencl/platform.h"
#include "tests/support/temp_files.h"

namespace {

using namespace Orrery;

// The fake modules beside this program, reached for their test hooks.
void* FakeModule(const char* file) {
    const std::string path = compat::program_folder() + "/" + file;
    // dlopen counts references per library, so a module that a binding has already loaded comes
    // back as the same instance with the same counters. Each successful call needs its own
    // dlclose.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Init and Uninit around each test make the slots start empty. The runtime object itself outlasts
// teardown, but a service pointer taken from it does not, so none may be kept from one test to the
// next.
class Runtime : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CContent::Instance(0)->Init(), err::ok); }
    void TearDown() override { CContent::Instance(0)->Uninit(); }
    COrreryRuntime& runtime = COrreryRuntime::Instance();
};

TEST_F(Runtime, SharedServicesStayUntilTeardown) {
    auto* first = runtime.AcquireFrameAllocator();
    auto* second = runtime.AcquireFrameAllocator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    runtime.ReleaseFrameAllocator(first);
    runtime.ReleaseFrameAllocator(second);
    runtime.ReleaseFrameAllocator(second);  // a count already 0 is ignored
    auto* again = runtime.AcquireFrameAllocator();
    EXPECT_EQ(again, first);
    // Had the extra release pushed the count to -1, this acquire would have brought it to 0 and
    // not 1. The pointer is also unchanged, so the allocator survived having no users.
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::frame_allocator), 1);
    uint32_t alignment = 0;
    again->pointer->GetAlignment(&alignment);
    EXPECT_EQ(alignment, 64u);
    runtime.ReleaseFrameAllocator(again);

    EXPECT_EQ(runtime.AcquireTimeScheduleIfCreated(), nullptr) << "nothing is made by the if-created form";
    auto* schedule = runtime.AcquireTimeSchedule();
    ASSERT_NE(schedule, nullptr);
    EXPECT_EQ(runtime.AcquireTimeScheduleIfCreated(), schedule);
    ASSERT_NE(runtime.Clock(), nullptr);
    ASSERT_NE(runtime.Settings(), nullptr);
}

// Every slot answers the if-created form: null (and nothing made) while the
// slot is empty, else the service with one more use.
struct slot_case {
    const char* name;
    RuntimeSlot slot;
    // void* lets one table hold slots with different service types. A pointer may only go back to
    // the release of the case it came from, which casts it to that case's Service.
    std::function<void*(COrreryRuntime&)> if_created, acquire;
    std::function<void(COrreryRuntime&, void*)> release;
};

// A case over one slot's three operations.
template <class Service>
slot_case SlotCase(const char* name, RuntimeSlot slot, Service* (COrreryRuntime::*if_created)(),
                   Service* (COrreryRuntime::*acquire)(), void (COrreryRuntime::*release)(Service*)) {
    // The lambdas capture the member pointers by value, so they stay valid after this function has
    // returned.
    return {name, slot, [=](COrreryRuntime& r) -> void* { return (r.*if_created)(); },
            [=](COrreryRuntime& r) -> void* { return (r.*acquire)(); },
            [=](COrreryRuntime& r, void* p) { (r.*release)(static_cast<Service*>(p)); }};
}

TEST_F(Runtime, IfCreatedFormsOfEverySlotMakeNothing) {
    using R = COrreryRuntime;
    // The OpenCL binding has to come after the codec binding. Acquiring it takes the codec binding
    // too, which then stays until teardown, so in the opposite order the codec case would find its
    // slot filled and fail the first null check.
    const slot_case cases[] = {
        SlotCase("login assets", RuntimeSlot::login_assets, &R::AcquireLoginAssetsIfCreated, &R::AcquireLoginAssets,
                 &R::ReleaseLoginAssets),
        SlotCase("codec binding", RuntimeSlot::codec_binding, &R::AcquireRvcWrapperIfCreated, &R::AcquireRvcWrapper,
                 &R::ReleaseRvcWrapper),
        SlotCase("pqm binding", RuntimeSlot::pqm_binding, &R::AcquirePqmWrapperIfCreated, &R::AcquirePqmWrapper,
                 &R::ReleasePqmWrapper),
        SlotCase("opencl binding", RuntimeSlot::opencl_binding, &R::AcquireRvcVmkWrapperIfCreated,
                 &R::AcquireRvcVmkWrapper, &R::ReleaseRvcVmkWrapper),
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.if_created(runtime), nullptr) << "each test starts from empty slots";
        EXPECT_EQ(c.if_created(runtime), nullptr) << "and the if-created form made nothing";
        void* made = c.acquire(runtime);
        if (!made) continue;  // a binding whose module is absent here stays empty
        const int32_t uses = runtime.UseCount(c.slot);
        void* again = c.if_created(runtime);
        EXPECT_EQ(again, made);
        EXPECT_EQ(runtime.UseCount(c.slot), uses + 1);
        c.release(runtime, again);
        c.release(runtime, made);
    }
}

TEST_F(Runtime, ScreenCaptureLoaderGoesWithItsLastUser) {
    CModuleLoader* a = runtime.AcquireLoader(RuntimeSlot::screen_capture_loader);
    ASSERT_NE(a, nullptr) << "libkqrshare.so beside the program";
    EXPECT_NE(a->Entry(1), nullptr);
    CModuleLoader* b = runtime.AcquireLoader(RuntimeSlot::screen_capture_loader);
    EXPECT_EQ(a, b);
    runtime.ReleaseLoader(RuntimeSlot::screen_capture_loader, a);
    runtime.ReleaseLoader(RuntimeSlot::screen_capture_loader, b);
    // Null shows that the slot was emptied by the second release. A frame allocator would still be
    // there at this point.
    EXPECT_EQ(runtime.AcquireLoaderIfCreated(RuntimeSlot::screen_capture_loader), nullptr) << "unloaded";
    CModuleLoader* c = runtime.AcquireLoader(RuntimeSlot::screen_capture_loader);
    ASSERT_NE(c, nullptr) << "loaded again";
    runtime.ReleaseLoader(RuntimeSlot::screen_capture_loader, c);
}

// These slots stand for Windows libraries. An acquire answers null when there is no module to
// load, so callers have to check the result.
TEST_F(Runtime, WindowsComponentsAreNotLoadedHere) {
    for (RuntimeSlot slot : {RuntimeSlot::media_foundation_loader, RuntimeSlot::d3d9_loader,
                             RuntimeSlot::d3d11_loader, RuntimeSlot::dxgi_loader, RuntimeSlot::dcomp_loader}) {
        EXPECT_EQ(runtime.AcquireLoader(slot), nullptr) << static_cast<int>(slot);
    }
}

// Keeps only the last event. The record is stored as the pointer it came with and is never read
// through, so a test may compare its address without the record having to outlive the call.
class EventSink : public IModuleEventSink {
public:
    void OnModuleEvent(uint32_t category, const void* record, uint32_t value) override {
        last_category = category;
        last_record = record;
        last_value = value;
    }
    uint32_t last_category = 0, last_value = 0;
    const void* last_record = nullptr;
};

TEST_F(Runtime, OpenClBindingHoldsTheCodecBindingAndThePlatform) {
    // The OpenCL loader finds no driver here: the layer's set-up fails on its
    // own thread, while the binding holds the platform at once.
    // An empty vendor folder, kept for the rest of the program (the loader
    // reads it once).
    static const test_support::temp_dir no_vendors;
    ASSERT_FALSE(no_vendors.path().empty());
    // This has to come before the first use of OpenCL in the program, because the loader looks at
    // the variable only once.
    setenv("OCL_ICD_VENDORS", no_vendors.path().c_str(), 1);
    CRvcVmkWrapper* vmk = runtime.AcquireRvcVmkWrapper();
    ASSERT_NE(vmk, nullptr);
    EXPECT_NE(vmk->Platform(), nullptr);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::codec_binding), 1) << "the OpenCL binding holds the codec binding";
    EXPECT_EQ(runtime.AcquireRvcVmkWrapper(), vmk);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::opencl_binding), 2);
    // dynamic_cast gives null if the platform is some other implementation, and the assertion then
    // stops the test before State is used.
    auto* platform = dynamic_cast<ns_vmk::vmkPlatformImp*>(static_cast<ns_vmk::vmkPlatform*>(vmk->Platform()));
    ASSERT_NE(platform, nullptr);
    // Set-up runs on another thread. Without the wait, IsReady could be 0 merely because set-up
    // had not finished, and the check would prove nothing.
    platform->State()->WaitForSetup();
    EXPECT_EQ(platform->IsReady(), 0);

    // Text messages of the layer go on under category 2 with their length.
    EventSink sink;
    SetModuleEventSink(0xFFFFFFFF, &sink);
    ns_util::rvcVppEventText text{};
    std::snprintf(text.text, sizeof(text.text), "[G];S;%d;", 180);
    // The text is "[G];S;180;", ten characters, and the length also counts the terminating zero.
    text.length = 11;
    EXPECT_EQ(vmk->OnEvent(ns_util::rvcEventTypeText, &text), 0);
    EXPECT_EQ(sink.last_category, 2u);
    EXPECT_EQ(sink.last_record, &text);
    EXPECT_EQ(sink.last_value, 11u);
    // The earlier event left 2 here. Clearing it makes a wrongly forwarded event visible.
    sink.last_category = 0;
    EXPECT_EQ(vmk->OnEvent(2, &text), 0);
    EXPECT_EQ(sink.last_category, 0u) << "other event types are not forwarded";
    // The sink is a local object, so it has to be unregistered before the test returns.
    SetModuleEventSink(0, nullptr);

    // Two releases match two acquires, the second of which was made inside the EXPECT_EQ above.
    runtime.ReleaseRvcVmkWrapper(vmk);
    runtime.ReleaseRvcVmkWrapper(vmk);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::codec_binding), 1) << "the binding stays until teardown";
}

TEST_F(Runtime, MediaAiSubHostsNeedTheModuleToAcceptTheCallback) {
    using SetAnswer = void (*)(int32_t);
    using Counts = int (*)(int);
    void* fake = FakeModule("libziredevo.so");  // the same instance the binding loads
    ASSERT_NE(fake, nullptr);
    auto set_answer = reinterpret_cast<SetAnswer>(dlsym(fake, "fake_lum_set_answer"));
    auto counts = reinterpret_cast<Counts>(dlsym(fake, "fake_lum_counts"));
    // The counter belongs to the module and may already have moved in an earlier test, so later
    // checks compare with this starting value and not with 0.
    const int uninitialised_before = counts(1);

    // The module answers 1 (low 16 bits non-zero): the binding fails, no sub-host.
    set_answer(1);
    EXPECT_EQ(runtime.AcquireLumSubHost(1), nullptr);
    EXPECT_EQ(runtime.AcquireLumWrapperIfCreated(), nullptr) << "the binding slot stays empty";
    EXPECT_EQ(counts(1), uninitialised_before) << "a failed load never uninitialises";

    // 0x10000 & 0xFFFF is 0, so this answer is accepted although the whole number is not zero.
    set_answer(0x10000);  // only the low 16 bits count
    CLumSubHostHolder* holder = runtime.AcquireLumSubHost(1);
    ASSERT_NE(holder, nullptr);
    EXPECT_NE(holder->SubHost(), nullptr);
    EXPECT_EQ(counts(2), 1);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::lum_binding), 1) << "held by the sub-host";
    runtime.ReleaseLumSubHost(1, holder);
    EXPECT_EQ(counts(2), 1) << "slot 7 keeps its sub-host until teardown";
    // Gives back only the reference that FakeModule took.
    dlclose(fake);
}

// Ignores the text and its length, so the tests that use it check where a trace arrives and at
// what level, not what it says.
class TraceSink : public ITraceObserver {
public:
    void OnTrace(uint32_t category, uint32_t level, const char*, uint32_t) override {
        last_category = category;
        last_level = level;
    }
    uint32_t last_category = 0, last_level = 0;
};

TEST_F(Runtime, CodecTracesArriveWithMappedLevels) {
    TraceSink sink;
    SetTraceObserver(nullptr, nullptr, &sink);
    CRvcWrapper* codec = runtime.AcquireRvcWrapper();
    ASSERT_NE(codec, nullptr);
    struct Case {
        uint32_t level, mapped;
    };
    // Levels 16 and 32 arrive as 4 and 1, while 1, 2 and 8 pass unchanged. Neighbouring cases
    // expect different levels, so a trace that never arrived would leave the previous level behind
    // and fail.
    for (const Case c : {Case{16, 4}, Case{32, 1}, Case{2, 2}, Case{8, 8}, Case{1, 1}}) {
        codec->Trace(c.level, "x", 2);
        EXPECT_EQ(sink.last_category, 4u);
        EXPECT_EQ(sink.last_level, c.mapped) << c.level;
    }
    CPqmWrapper* pqm = runtime.AcquirePqmWrapper();
    ASSERT_NE(pqm, nullptr) << "libpqm.so beside the program";
    pqm->Trace(4, "y", 2);
    EXPECT_EQ(sink.last_category, 16u);
    void* fake = FakeModule("libpqm.so");
    ASSERT_NE(fake, nullptr);
    auto trace_callback = reinterpret_cast<void* (*)()>(dlsym(fake, "fake_pqm_trace_callback"));
    // The cast matters because a base class may start at a different address from the object that
    // contains it. Comparing the bare pqm pointer could then fail even with the right callback.
    EXPECT_EQ(trace_callback(), static_cast<ns_util::rvcITraceCallBack*>(pqm))
        << "the module traces through the binding";
    dlclose(fake);
    SetTraceObserver(nullptr, nullptr, nullptr);
}

// The codec binding is the codec library's trace sink for every level while
// it lives: a trace of the library itself arrives at the framework's observer
// under category 4; once the runtime is torn down the library traces nowhere.
TEST_F(Runtime, CodecLibraryTracesThroughItsBinding) {
    TraceSink sink;
    SetTraceObserver(nullptr, nullptr, &sink);
    ns_util::rvcTrace(ns_util::trace_level::server, "before %d", 1);
    EXPECT_EQ(sink.last_category, 0u) << "no binding yet: no sink";
    CRvcWrapper* codec = runtime.AcquireRvcWrapper();
    ASSERT_NE(codec, nullptr);
    struct Case {
        int32_t level;
        uint32_t mapped;
    };
    for (const Case c : {Case{16, 4}, Case{32, 1}, Case{1, 1}, Case{8, 8}}) {
        // Each case expects category 4, so without this reset a lost trace would pass on the value
        // left by the one before.
        sink.last_category = sink.last_level = 0;
        ns_util::rvcTrace(c.level, "codec line %d", c.level);
        EXPECT_EQ(sink.last_category, 4u) << c.level;
        EXPECT_EQ(sink.last_level, c.mapped) << c.level;
    }
    // The release alone does not destroy the binding. The Uninit that follows does, because it
    // takes the initialisation count to 0.
    runtime.ReleaseRvcWrapper(codec);
    ASSERT_EQ(CContent::Instance(0)->Uninit(), err::ok);  // the binding goes with the runtime
    sink.last_category = sink.last_level = 0;
    ns_util::rvcTrace(ns_util::trace_level::error, "after teardown");
    EXPECT_EQ(sink.last_category, 0u) << "the destroyed binding is no longer the sink";
    // TearDown calls Uninit once more, so the one made in the middle of the test has to be paired
    // with a new Init.
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    SetTraceObserver(nullptr, nullptr, nullptr);
}

// Each sub-host and loader slot has its named three operations.
TEST_F(Runtime, NamedFormsReachTheirSlots) {
    using R = COrreryRuntime;
    const slot_case cases[] = {
        SlotCase("screen capture", RuntimeSlot::screen_capture_loader, &R::AcquireKqrShareLoaderIfCreated,
                 &R::AcquireKqrShareLoader, &R::ReleaseKqrShareLoader),
        SlotCase("turbojpeg", RuntimeSlot::turbojpeg_loader, &R::AcquireTurboJpegLoaderIfCreated,
                 &R::AcquireTurboJpegLoader, &R::ReleaseTurboJpegLoader),
        SlotCase("libpng", RuntimeSlot::png_loader, &R::AcquirePngLoaderIfCreated, &R::AcquirePngLoader,
                 &R::ReleasePngLoader),
        SlotCase("media foundation", RuntimeSlot::media_foundation_loader, &R::AcquireMediaFoundationLoaderIfCreated,
                 &R::AcquireMediaFoundationLoader, &R::ReleaseMediaFoundationLoader),
        SlotCase("sub-host 1", RuntimeSlot::lum_sub_host_1, &R::AcquireLumSubHost1IfCreated, &R::AcquireLumSubHost1,
                 &R::ReleaseLumSubHost1),
    };
    for (const slot_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.if_created(runtime), nullptr);
        void* made = c.acquire(runtime);
        if (!made) continue;  // a module absent here leaves its slot empty
        EXPECT_EQ(runtime.UseCount(c.slot), 1);
        EXPECT_EQ(c.if_created(runtime), made);
        EXPECT_EQ(runtime.UseCount(c.slot), 2);
        c.release(runtime, made);
        c.release(runtime, made);
    }
    // The numbered forms are slots 7 to 15: the media player's sub-host (kind 2) is the eighth.
    CLumSubHostHolder* player = runtime.AcquireLumSubHost8();
    if (player != nullptr) {
        // The loop gave back its uses of the first sub-host, so 0 here shows that the eighth form
        // did not land in the first slot. Numbering starts at 7, which puts the eighth at 7 + 7 =
        // 14.
        EXPECT_EQ(runtime.UseCount(RuntimeSlot::lum_sub_host_1), 0);
        EXPECT_EQ(runtime.UseCount(static_cast<RuntimeSlot>(14)), 1);
        runtime.ReleaseLumSubHost8(player);
    }
}

TEST(Factory, InitialisationNestsAndGuardsEverySlot) {
    GContent* content = CContent::Instance(0);
    EXPECT_EQ(CContent::Instance(1), nullptr);
    // The count is 0 only if everything before has paired its Init and Uninit. A leftover Init
    // would also spoil the not_initialised checks below.
    ASSERT_EQ(FrameworkInitCount(), 0);
    EXPECT_NE(content->GetHelper(), nullptr) << "works before Init";
    com_ptr<IContainer> container;
    EXPECT_EQ(content->CreateContainer(container.put()), err::not_initialised);
    void* out = nullptr;
    EXPECT_EQ(content->CreateElement(FactorySlot::VideoTee, {}, IID_IKplUnknown, &out), err::not_initialised);

    ASSERT_EQ(content->Init(), err::ok);
    // The second Init only raises the count to 2, so the runtime stays up until the second Uninit.
    ASSERT_EQ(content->Init(), err::ok);
    // No creator is registered for this slot, which gives not_implemented. A null output pointer
    // is reported as invalid_argument even so, which means that it is checked first.
    EXPECT_EQ(content->CreateElement(FactorySlot::VideoTee, {}, IID_IKplUnknown, &out), err::not_implemented);
    EXPECT_EQ(content->CreateElement(FactorySlot::VideoTee, {}, IID_IKplUnknown, nullptr), err::invalid_argument);
    com_ptr<IMemoryBufferAllocator> allocator;
    ASSERT_EQ(content->CreateMemoryBufferAllocator(false, 64, allocator.put()), err::ok);
    uint32_t alignment = 0;
    allocator->GetAlignment(&alignment);
    EXPECT_EQ(alignment, 64u);
    EXPECT_EQ(content->Uninit(), err::ok);
    EXPECT_EQ(FrameworkInitCount(), 1) << "the runtime stays up";
    EXPECT_NE(COrreryRuntime::Instance().Clock(), nullptr);
    EXPECT_EQ(content->Uninit(), err::ok);
    EXPECT_EQ(COrreryRuntime::Instance().Clock(), nullptr) << "torn down";
    // An Uninit without a matching Init is refused and does not take the count below 0.
    EXPECT_EQ(content->Uninit(), err::not_initialised);
}

// Teardown destroys every shared service whatever its users; the next Init
// starts from empty slots.
TEST(Factory, TeardownDestroysServicesStillInUse) {
    GContent* content = CContent::Instance(0);
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    ASSERT_EQ(content->Init(), err::ok);
    // The three services are acquired and never released, so teardown finds each with one use.
    ASSERT_NE(runtime.AcquireFrameAllocator(), nullptr);
    ASSERT_NE(runtime.AcquireTimeSchedule(), nullptr);
    ASSERT_NE(runtime.AcquireMemoryAllocator(), nullptr);
    const uint32_t generation = runtime.Generation();
    ASSERT_EQ(content->Uninit(), err::ok);
    // The generation changes with teardown, a sign that services acquired before it are gone.
    EXPECT_NE(runtime.Generation(), generation);

    ASSERT_EQ(content->Init(), err::ok);
    const RuntimeSlot slots[] = {RuntimeSlot::frame_allocator, RuntimeSlot::time_schedule,
                                 RuntimeSlot::plain_allocator};
    // The old uses must not carry over. If they did, the first acquire after the restart would
    // show 2 and not 1.
    for (RuntimeSlot slot : slots) EXPECT_EQ(runtime.UseCount(slot), 0) << static_cast<int>(slot);
    EXPECT_EQ(runtime.AcquireFrameAllocatorIfCreated(), nullptr);
    EXPECT_EQ(runtime.AcquireTimeScheduleIfCreated(), nullptr);
    EXPECT_EQ(runtime.AcquireMemoryAllocatorIfCreated(), nullptr);
    auto* again = runtime.AcquireFrameAllocator();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(runtime.UseCount(RuntimeSlot::frame_allocator), 1);
    runtime.ReleaseFrameAllocator(again);
    content->Uninit();
}

// A creator registered for a slot builds its element once the framework runs.
ErrorCode MakeContainerElement(const CreateArgs&, const IID& iid, void** out) {
    com_ptr<IContainer> container;
    const ErrorCode made = CreateContainer(container.put());
    if (made != err::ok) return made;
    // QueryInterface adds a reference for the caller. The local com_ptr drops its own on return,
    // so the container lives on through out.
    return container->QueryInterface(iid, out);
}

TEST(Factory, RegisteredCreatorsBuildTheirElements) {
    GContent* content = CContent::Instance(0);
    ASSERT_EQ(content->Init(), err::ok);
    RegisterElementCreator(FactorySlot::ASCoordinator, &MakeContainerElement);
    com_ptr<IContainer> element;
    EXPECT_EQ(content->CreateElement(FactorySlot::ASCoordinator, {}, IID_IContainer, element.put_void()), err::ok);
    EXPECT_TRUE(element);
    // Registering null takes the creator away again, so tests that run later do not find it in
    // this slot.
    RegisterElementCreator(FactorySlot::ASCoordinator, nullptr);
    content->Uninit();
}

}  // namespace
