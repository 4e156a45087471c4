// Hardware encoding's probe and manager over a scripted platform: the
// version check, the vendor list from friendly names and driver versions,
// the manager's states, the cores' initialisation on the worker, which
// layers get cores, and production, which finds no Media Foundation and
// leaves every layer to software.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "codec/avc/enc_wrapper/encoder_wrapper.h"
#include "codec/avc/enc_wrapper/enc_params.h"
#include "codec/avc/enc_wrapper/hw_enc_manager.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"
#include "compat/gpu/machine_model.h"

namespace {

using namespace ns_codec;

// Stands in for a real core without encoding anything: it records what the manager did to it in
// plain fields, and the tests read those back. The manager's worker runs Initialise while the test
// thread may be waiting, which is why the shared count behind inits_ is atomic.
class FakeCore : public rvcIHwEncCore {
public:
    // inits is borrowed, not owned, so the counter has to outlive the core. The tests declare the
    // platform before the manager, so the manager and the cores it holds are destroyed first.
    explicit FakeCore(int32_t vendor, std::atomic<int>* inits) : vendor_(vendor), inits_(inits) {}
    ns_util::rvcResult OnPooled() override { return 0; }
    void OnPoolReady() override { pool_ready = true; }
    ns_util::rvcResult Initialise() override {
        // Counts in the platform rather than in the core, so the total can still be read after the
        // manager has freed its cores. The release test depends on that.
        ++*inits_;
        initialised_ = true;
        return 0;
    }
    void Release() override { initialised_ = false; }
    bool available() const override { return available_; }
    bool initialised() const override { return initialised_; }
    void SetReassigned(int32_t v) override { reassigned = v; }

    int32_t vendor_;
    std::atomic<int>* inits_;
    bool available_ = true;
    bool initialised_ = false;
    bool pool_ready = false;
    int32_t reassigned = 0;
};

// Answers each platform question from a public field that a test sets beforehand, and counts the
// calls whose pairing matters. The defaults describe a machine on which each step succeeds but no
// encoder is listed, so a test changes only the fields it is about.
class FakePlatform : public rvcIHwEncodePlatform {
public:
    bool WorkstationVersion(int32_t* major, int32_t* minor) override {
        *major = major_;
        *minor = minor_;
        return true;
    }
    ns_util::rvcResult LoadMediaFoundation() override {
        // Counts attempts, including those that then fail because loadable is false.
        ++loads;
        return loadable ? 0 : hwcode::no_media_foundation;
    }
    bool StartupMediaFoundation() override { return startable; }
    void ShutdownMediaFoundation() override { ++shutdowns; }
    void UnloadMediaFoundation() override { ++unloads; }
    bool EnumerateH264Encoders(std::vector<std::optional<std::string>>* names) override {
        *names = encoders;
        return enumerable;
    }
    std::vector<rvcVideoControllerInfo> VideoControllers() override { return controllers; }
    std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t vendor) override {
        auto c = std::make_unique<FakeCore>(vendor, &inits);
        // Keeps a bare pointer while ownership moves to the caller. The pointers in cores dangle
        // once the manager releases its cores, so read them only while it still holds them.
        cores.push_back(c.get());
        return c;
    }

    int32_t major_ = 10, minor_ = 0;
    bool loadable = true, startable = true, enumerable = true;
    std::vector<std::optional<std::string>> encoders;
    std::vector<rvcVideoControllerInfo> controllers;
    std::vector<FakeCore*> cores;
    std::atomic<int> inits{0};
    int loads = 0, shutdowns = 0, unloads = 0;
};

// The accepted versions are not simply those from 6.3 upwards: 6.4 is refused although it is
// higher, and 5.9 shows that a large minor number does not make up for a low major one.
TEST(HwEncoderProbe, WindowsVersions) {
    struct Row {
        int32_t major, minor;
        bool ok;
    };
    for (const Row r : {Row{6, 2, false}, Row{6, 3, true}, Row{10, 0, true}, Row{6, 4, false}, Row{5, 9, false}}) {
        FakePlatform p;
        p.major_ = r.major;
        p.minor_ = r.minor;
        EXPECT_EQ(rvcHwEncCheckWindowsVersion(&p) == 0, r.ok) << r.major << "." << r.minor;
    }
}

TEST(HwEncoderProbe, DriverVersionsAndVendorLists) {
    // The version text splits at its dots into four numbers, most significant first, so index 3 is
    // the build that the vendor rules below turn on.
    EXPECT_EQ(rvcParseDriverVersion("27.21.14.6133").v[3], 6133u);
    const rvcHwDriverVersion v = rvcParseDriverVersion("30.0.15.1169");
    EXPECT_EQ(v.v[0], 30u);
    EXPECT_EQ(v.v[1], 0u);
    EXPECT_EQ(v.v[2], 15u);
    EXPECT_EQ(v.v[3], 1169u);
    // A fifth part is ignored and does not overwrite the fourth: v[3] is 4 here, not 5.
    EXPECT_EQ(rvcParseDriverVersion("1.2.3.4.5").v[3], 4u);
    // The expected list has one entry per core to create, and the entry is the vendor's number: 1
    // for Intel, 2 for NVIDIA, 4 for AMD. {1, 1} therefore asks for two Intel cores.
    struct Row {
        const char* what;
        std::vector<std::optional<std::string>> names;
        std::vector<rvcVideoControllerInfo> controllers;
        std::vector<int32_t> list;
    };
    // No single cut-off fits the NVIDIA rows: 27.21.14.5751 passes, 5752 is refused and 6133
    // passes again, while the older 27.20.100.9999 is refused. With no controller to give a
    // version, NVIDIA is accepted. AMD needs a controller with Radeon in its name: build 1001
    // gives no core, 1002 gives one and 30.0.13033.5003 gives two. In the mixed row Intel's
    // entries come first although AMD's encoder was listed first, so the order is by vendor and
    // not by enumeration.
    const std::vector<Row> rows = {
        {"intel", {"Intel(R) Quick Sync Video H.264 Encoder MFT"}, {}, {1, 1}},
        {"nvidia 5751", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA GeForce GTX 1060", "27.21.14.5751"}}, {2, 2}},
        {"nvidia 5752", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA GeForce GTX 1060", "27.21.14.5752"}}, {}},
        {"nvidia 6133", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA GeForce GTX 1060", "27.21.14.6133"}}, {2, 2}},
        {"nvidia 27.20.100.9999", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA Quadro", "27.20.100.9999"}}, {}},
        {"nvidia 26", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA Quadro", "26.21.14.4250"}}, {2, 2}},
        {"nvidia 30", {"NVIDIA H.264 Encoder MFT"}, {{"NVIDIA Quadro", "30.0.15.1169"}}, {2, 2}},
        {"nvidia no version", {"NVIDIA H.264 Encoder MFT"}, {}, {2, 2}},
        {"amd 1001", {"AMDh264Encoder"}, {{"AMD Radeon RX 580", "27.20.22021.1001"}}, {}},
        {"amd 1002", {"AMDh264Encoder"}, {{"AMD Radeon RX 580", "27.20.22021.1002"}}, {4}},
        {"amd twice", {"AMDh264Encoder"}, {{"AMD Radeon RX 580", "30.0.13033.5003"}}, {4, 4}},
        {"amd without Radeon", {"AMDh264Encoder"}, {{"AMD FirePro", "30.0.13033.5003"}}, {}},
        {"amd and intel", {"AMDh264Encoder", "Intel(R) Quick Sync Video H.264 Encoder MFT"},
         {{"AMD Radeon RX 580", "27.20.22021.1002"}, {"Intel(R) UHD Graphics 630", "27.20.100.9316"}}, {1, 1, 4}},
        {"last controller wins", {"NVIDIA H.264 Encoder MFT"},
         {{"NVIDIA A", "27.21.14.5752"}, {"NVIDIA B", "27.21.14.6133"}}, {2, 2}},
        {"unknown vendor", {"Software H.264 Encoder"}, {}, {}},
    };
    for (const Row& r : rows) {
        FakePlatform p;
        p.encoders = r.names;
        p.controllers = r.controllers;
        std::vector<int32_t> list;
        // A refused driver or an unknown vendor is not an error: the call still returns 0 and the
        // list is just empty.
        EXPECT_EQ(rvcHwEncEnumerateEncoders(&p, &list), 0) << r.what;
        EXPECT_EQ(list, r.list) << r.what;
    }
    FakePlatform p;
    // One encoder without a friendly name fails the whole enumeration, even though a usable Intel
    // entry comes before it.
    p.encoders = {"Intel", std::nullopt};
    std::vector<int32_t> list;
    EXPECT_EQ(rvcHwEncEnumerateEncoders(&p, &list), hwcode::no_friendly_name);
    // The nameless encoder is still in the list, so the changed answer shows that the
    // enumeration's own result is checked before the names are.
    p.enumerable = false;
    EXPECT_EQ(rvcHwEncEnumerateEncoders(&p, &list), hwcode::no_enumeration);
}

// Walks one manager through its whole life: idle, created by Start, initialising and then ready
// after StartCoreInit, and idle again after ReleaseCores. Calls made too early are refused with a
// code of their own and do not stop the sequence from continuing.
TEST(HwEncoderManager, StatesAndTheCoresInitialisationOnTheWorker) {
    FakePlatform p;
    p.encoders = {"Intel(R) Quick Sync Video H.264 Encoder MFT"};
    rvcCHwEncManager m(&p);
    EXPECT_EQ(m.state(), rvcCHwEncManager::idle);
    // Before Start there are no cores to initialise, so the call is refused.
    EXPECT_EQ(m.StartCoreInit(), hwcode::init_not_ready);
    ASSERT_EQ(m.Start(), 0);
    EXPECT_EQ(m.state(), rvcCHwEncManager::created);
    EXPECT_TRUE(m.IsAvailable());
    EXPECT_EQ(m.core_count(), 2);
    // Start has already told each core that the pool is ready, before any initialisation is asked
    // for. Reading through p.cores is valid here because the manager still owns them.
    for (FakeCore* c : p.cores) EXPECT_TRUE(c->pool_ready);
    // Cores before initialisation finished: not ready.
    rvcCHwEncManager::Slots slots{};
    // Mode 2 marks a layer that wants hardware, so this asks for a core for layer 0 alone.
    const int32_t modes[5] = {2, 0, 0, 0, 0};
    int config = 0;
    // The address of config is what identifies the configuration. Its value plays no part, as the
    // layer test shows with two ints that are both 0.
    EXPECT_EQ(m.AssignCores(&slots, &config, modes), hwcode::assign_not_ready);
    // Only starts the job; the state has to be polled until it leaves initialising before the
    // cores may be assigned.
    ASSERT_EQ(m.StartCoreInit(), 0);
    while (m.state() == rvcCHwEncManager::initialising) std::this_thread::yield();
    EXPECT_EQ(m.state(), rvcCHwEncManager::ready);
    EXPECT_EQ(p.inits.load(), 2);
    // The manager is ready by now, so this refusal comes from the null slots alone.
    EXPECT_EQ(m.AssignCores(nullptr, &config, modes), hwcode::assign_null);
    m.ReleaseCores();
    EXPECT_EQ(m.state(), rvcCHwEncManager::idle);
    EXPECT_EQ(m.core_count(), 0);
    // One successful Start is balanced by exactly one shutdown and one unload.
    EXPECT_EQ(p.shutdowns, 1);
    EXPECT_EQ(p.unloads, 1);
}

// Two neighbouring layers share a slot, the slot being the layer halved and rounded down: layer 3
// gives 1 and layer 5 gives 2. Anything outside 0 to 5 gives -1, including negative numbers and
// large ones.
TEST(HwEncoderManager, LayerSlots) {
    const struct {
        int32_t layer, slot;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, -1}, {-1, -1}, {1000, -1}};
    for (const auto& row : rows) EXPECT_EQ(ns_codec::rvcCHwEncManager::GetLayerSlot(row.layer), row.slot) << row.layer;
}

// Each row breaks a different step of Start. The caller gets the same start_failed for all of
// them, so the number of unloads is what tells how far Start came: 0 for the old Windows and for
// the failed load, 1 for the two rows that fail after loading.
TEST(HwEncoderManager, StartFailures) {
    struct Row {
        const char* what;
        int32_t major, minor;
        bool loadable, startable, enumerable;
    };
    const Row rows[] = {{"Windows 8", 6, 2, true, true, true},
                        {"no mfplat", 10, 0, false, true, true},
                        {"no start", 10, 0, true, false, true},
                        {"no enumeration", 10, 0, true, true, false}};
    for (const Row& r : rows) {
        FakePlatform p;
        p.major_ = r.major;
        p.minor_ = r.minor;
        p.loadable = r.loadable;
        p.startable = r.startable;
        p.enumerable = r.enumerable;
        // A usable encoder is listed in each row, so the scripted step is the only reason to fail.
        p.encoders = {"Intel"};
        rvcCHwEncManager m(&p);
        EXPECT_EQ(m.Start(), hwcode::start_failed) << r.what;
        EXPECT_EQ(m.state(), rvcCHwEncManager::failed) << r.what;
        EXPECT_EQ(m.core_count(), 0) << r.what;
        // What was loaded is unloaded.
        EXPECT_EQ(p.unloads, r.loadable && r.major == 10 ? 1 : 0) << r.what;
    }
}

TEST(HwEncoderManager, TopHardwareLayersGetTheCores) {
    struct Row {
        const char* what;
        std::vector<std::optional<std::string>> encoders;  // Intel gives two cores, AMD one
        // Only mode 2 counts as hardware; 0 and 1 both leave the layer without a core. In
        // with_core a 1 means that the layer's slot must be filled.
        int32_t modes[5];
        int32_t with_core[5];
    };
    const Row rows[] = {
        // One core (AMD), one configuration: only the top hardware layer.
        {"one core", {"AMD"}, {2, 2, 2, 0, 0}, {0, 0, 1, 0, 0}},
        // Two cores, one configuration: the top two hardware layers.
        {"two cores", {"Intel"}, {2, 2, 2, 0, 0}, {0, 1, 1, 0, 0}},
        // The top two layers, one of which is software: only the hardware one gets a core.
        {"mixed", {"Intel"}, {2, 0, 2, 0, 0}, {0, 0, 1, 0, 0}},
        {"no hardware layer", {"Intel"}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}},
    };
    for (const Row& r : rows) {
        FakePlatform p;
        p.encoders = r.encoders;
        // This controller matters to the AMD row alone, where build 1002 is what limits it to one
        // core. The Intel rows get their two cores regardless of it.
        p.controllers = {{"AMD Radeon", "27.20.22021.1002"}};
        rvcCHwEncManager m(&p);
        ASSERT_EQ(m.Start(), 0) << r.what;
        int config = 0;
        ASSERT_EQ(m.RegisterConfig(&config, 1), 0);
        ASSERT_EQ(m.StartCoreInit(), 0);
        while (m.state() == rvcCHwEncManager::initialising) std::this_thread::yield();
        rvcCHwEncManager::Slots slots{};
        ASSERT_EQ(m.AssignCores(&slots, &config, r.modes), 0) << r.what;
        // Checks the empty slots as well as the filled ones. In the mixed row layer 0 asks for
        // hardware and a second core is free, yet it stays empty because it is not among the top
        // two layers.
        for (int l = 0; l < 5; ++l) EXPECT_EQ(slots[l] != nullptr, r.with_core[l] == 1) << r.what << " layer " << l;
        if (slots[2] != nullptr && slots[1] != nullptr) {
            // Two layers of one configuration must not be given the same core.
            EXPECT_NE(slots[2], slots[1]);
        }
        // The top layer moving up keeps its core (repacked), and a second configuration finds none free.
        if (std::string(r.what) == "one core") {
            // Passing the same slots again is what lets the manager see the core already held.
            // With layer 3 now on top, that core moves from slot 2 to slot 3 instead of being
            // released and looked for anew.
            rvcIHwEncCore* held = slots[2];
            const int32_t up[5] = {2, 2, 2, 2, 0};
            ASSERT_EQ(m.AssignCores(&slots, &config, up), 0);
            EXPECT_EQ(slots[3], held);
            EXPECT_EQ(slots[2], nullptr);
            int other = 0;
            rvcCHwEncManager::Slots none{};
            // Finding no free core is still a success: the call returns 0 and leaves the slots
            // null, so a caller has to look at the slots and not only at the result.
            ASSERT_EQ(m.AssignCores(&none, &other, up), 0);
            for (auto* c : none) EXPECT_EQ(c, nullptr);
            // Removing the first configuration's session frees the core for the other.
            m.RemoveSession(&config);
            ASSERT_EQ(m.AssignCores(&none, &other, up), 0);
            EXPECT_EQ(none[3], held);
        }
        // Unregistering the only configuration brings the manager back to idle without a call to
        // ReleaseCores.
        ASSERT_EQ(m.UnregisterConfig(&config), 0);
        EXPECT_EQ(m.state(), rvcCHwEncManager::idle) << r.what;
    }
}

TEST(HwEncoderManager, ReleaseDuringInitialisationWaitsForTheJob) {
    // A core whose initialisation takes a while: releasing meanwhile must not free it under the job.
    class SlowCore : public FakeCore {
    public:
        using FakeCore::FakeCore;
        // Sleeps before touching the object, so the write to the core and the count both come
        // late. A core freed too early would be written to after its memory was gone.
        ns_util::rvcResult Initialise() override {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return FakeCore::Initialise();
        }
    };
    class SlowPlatform : public FakePlatform {
    public:
        std::unique_ptr<rvcIHwEncCore> CreateCore(int32_t vendor) override {
            // Unlike the base platform, this keeps no bare pointer in cores, so that list stays
            // empty here.
            return std::make_unique<SlowCore>(vendor, &inits);
        }
    };
    SlowPlatform p;
    p.encoders = {"Intel"};
    rvcCHwEncManager m(&p);
    ASSERT_EQ(m.Start(), 0);
    ASSERT_EQ(m.StartCoreInit(), 0);
    m.ReleaseCores();
    EXPECT_EQ(m.state(), rvcCHwEncManager::idle);
    EXPECT_EQ(m.core_count(), 0);
    // Both initialisations were counted by the time ReleaseCores returned. Had it not waited, the
    // count could still be below 2 here.
    EXPECT_EQ(p.inits.load(), 2);
}

TEST(HwEncoderManager, TheFrontDoorStartsAndInitialisesIt) {
    FakePlatform p;
    p.encoders = {"Intel"};
    rvcCHwEncManager m(&p);
    // Declared after the manager and therefore destroyed before it, so the wrapper does not
    // outlive the manager it was given.
    rvcCEncoderWrapper enc(0);
    enc.SetHwManagerForTest(&m);
    // Mode 1 leaves the manager alone; mode 0 starts it.
    ASSERT_EQ(enc.Init(nullptr, 1, nullptr), 0);
    EXPECT_EQ(m.state(), rvcCHwEncManager::idle);
    ASSERT_EQ(enc.Init(nullptr, 0, nullptr), 0);
    // Init creates the cores but does not initialise them; that waits for the control call below.
    EXPECT_EQ(m.state(), rvcCHwEncManager::created);
    rvcEncSettingsStore s;
    enc_front_test::PointToPoint(&s, 64, 64);
    ASSERT_EQ(enc.SetParam(1, &s.get()), 0);
    // Control 0x70000007 initialises the cores and returns once that is over.
    ASSERT_EQ(enc.Control(0x70000007, nullptr, nullptr), 0);
    // No polling loop is needed here, unlike after a direct StartCoreInit, because the control
    // call waits for the job itself.
    EXPECT_EQ(m.state(), rvcCHwEncManager::ready);
    EXPECT_EQ(p.inits.load(), 2);
    enc.Uninit();
    m.ReleaseCores();
}

TEST(HwEncoderManager, ProductionFindsNoMediaFoundation) {
    rvcCHwEncManager m(rvcProductionHwEncPlatform());
    EXPECT_EQ(m.Start(), hwcode::start_failed);
    EXPECT_EQ(m.state(), rvcCHwEncManager::failed);
    // An old operating system fails even earlier, with the same answer.
    compat::gpu::machine_model model = compat::gpu::get_machine_model();
    // Only a copy of the machine model is changed, and it applies just for the lifetime of the
    // scoped object, so other tests see the usual machine.
    model.os_major = 6;
    model.os_minor = 2;
    compat::gpu::scoped_machine_model use(model);
    // Called directly, the check gives its specific code; Start would fold it into start_failed.
    EXPECT_EQ(rvcHwEncCheckWindowsVersion(rvcProductionHwEncPlatform()), hwcode::old_windows);
}

}  // namespace
