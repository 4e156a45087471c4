/*
 * Runs the module loaders against modules served from this very process. A test registers kServed
 * under a spec's module names, puts the entry names that should resolve into g_offered, and then
 * loads, inspects the entries and unloads. The answers come from globals that outlive a test, so
 * g_offered has to be set before each load that depends on it, and g_present has to be true again
 * when a test ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "orrery/orrery/source/core/module_loaders.h"

namespace {

using namespace Orrery;

// Modules this test serves itself: each offers the entry names listed for it.
// Every entry resolves to one of the Media Foundation stand-ins below (only
// those are called).
std::set<std::string> g_offered;
// While false, a served module counts as absent whatever g_offered holds.
bool g_present = true;
std::atomic<int> g_startups{0}, g_shutdowns{0};
// Signed, so that a failure code with the top bit set reads as negative, while 0 and 1 both read
// as success.
int32_t g_startup_answer = 0;
uint32_t g_startup_version = 0, g_startup_flags = 0;

int32_t FakeStartup(uint32_t version, uint32_t flags) {
    ++g_startups;
    g_startup_version = version;
    g_startup_flags = flags;
    return g_startup_answer;
}
int32_t FakeShutdown() {
    ++g_shutdowns;
    return 0;
}
int32_t FakeOther() { return 0; }

bool Present() { return g_present; }
void* Entry(const char* name) {
    if (g_offered.count(name) == 0) return nullptr;
    const std::string n = name;
    if (n == "MFStartup") return reinterpret_cast<void*>(&FakeStartup);
    if (n == "MFShutdown") return reinterpret_cast<void*>(&FakeShutdown);
    return reinterpret_cast<void*>(&FakeOther);
}
// One descriptor serves all registered names, so the modules of one spec all offer the same
// entries.
const BuiltInModule kServed{&Present, &Entry};

// Serves the named modules for the life of one case.
class ServedModules {
public:
    explicit ServedModules(std::vector<const char*> names) : names_(std::move(names)) {
        // Walks names_ and not the parameter, which has been moved from by now.
        for (const char* n : names_) RegisterBuiltInModule(n, &kServed);
    }
    ~ServedModules() {
        for (const char* n : names_) RegisterBuiltInModule(n, nullptr);
    }

private:
    // Holds the pointers and not the text, so the strings must outlive this object; the destructor
    // reads them again.
    std::vector<const char*> names_;
};

// A name in missing that the spec doesn't have is ignored, so a misspelt one leaves the set
// complete.
std::set<std::string> AllEntriesBut(const LoaderSpec& spec, const std::set<std::string>& missing) {
    std::set<std::string> names;
    for (const LoaderEntry& e : spec.entries)
        if (missing.count(e.name) == 0) names.insert(e.name);
    return names;
}

TEST(ModuleLoaders, RequiredAndOptionalEntries) {
    struct Case {
        const char* name;
        const LoaderSpec& spec;
        std::set<std::string> missing;
        bool loads;
        std::vector<size_t> null_entries;  // checked when it loads
    };
    // The numbers are positions in spec.entries that must be null after a load that succeeds, so
    // they depend on the order of entries in the spec. DXGI without CreateDXGIFactory2 loads and
    // leaves entry 2 null, but without CreateDXGIFactory it doesn't load.
    const Case cases[] = {
        {"Direct3D 9 without the 9Ex creator", Direct3D9Spec(), {"Direct3DCreate9Ex"}, true, {1}},
        {"Direct3D 9 without any creator", Direct3D9Spec(), {"Direct3DCreate9", "Direct3DCreate9Ex"}, true, {0, 1}},
        {"DXGI without CreateDXGIFactory2", DxgiSpec(), {"CreateDXGIFactory2"}, true, {2}},
        {"DXGI without CreateDXGIFactory", DxgiSpec(), {"CreateDXGIFactory"}, false, {}},
        {"Direct3D 11 complete", Direct3D11Spec(), {}, true, {}},
        {"DirectComposition without its creator", DirectCompositionSpec(), {"DCompositionCreateDevice"}, false, {}},
        {"libpng without png_get_io_ptr", PngWriterSpec(), {"png_get_io_ptr"}, false, {}},
        {"libpng complete", PngWriterSpec(), {}, true, {}},
        {"TurboJPEG without tjGetErrorStr", TurboJpegSpec(), {"tjGetErrorStr"}, false, {}},
        {"screen capture without its viewer", ScreenCaptureSpec(), {"kqr_create_viewer"}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServedModules served(c.spec.modules);
        g_offered = AllEntriesBut(c.spec, c.missing);
        CModuleLoader loader(c.spec);
        ASSERT_EQ(loader.Load(), c.loads);
        if (c.loads) {
            for (size_t i = 0; i < c.spec.entries.size(); ++i) {
                const bool expect_null =
                    std::find(c.null_entries.begin(), c.null_entries.end(), i) != c.null_entries.end();
                EXPECT_EQ(loader.Entry(i) == nullptr, expect_null) << c.spec.entries[i].name;
            }
        }
        // Also runs after a refused load, where the entries must read null just the same.
        loader.Unload();
        for (size_t i = 0; i < c.spec.entries.size(); ++i) EXPECT_EQ(loader.Entry(i), nullptr) << "cleared";
    }
}

TEST(ModuleLoaders, AbsentModuleFailsTheLoad) {
    ServedModules served({"d3d9.dll"});
    g_offered = AllEntriesBut(Direct3D9Spec(), {});
    g_present = false;
    CModuleLoader loader(Direct3D9Spec());
    EXPECT_FALSE(loader.Load());
    // Set back before the second load, and also for the later tests, which need the modules
    // present.
    g_present = true;
    EXPECT_TRUE(loader.Load()) << "a later load tries again";
}

// Media Foundation starts as version 2.0x70 in its lite mode; a failed start
// fails the load and is never followed by a shutdown.
TEST(ModuleLoaders, MediaFoundationStartsAndShutsDownOnce) {
    ServedModules served(MediaFoundationSpec().modules);
    g_offered = AllEntriesBut(MediaFoundationSpec(), {});
    struct Case {
        const char* name;
        int32_t startup_answer;
        bool loads;
        int shutdowns;
    };
    const Case cases[] = {
        {"start succeeds", 0, true, 1},
        {"start answers a positive success", 1, true, 1},
        {"start fails", static_cast<int32_t>(0x80004005u), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_startups = 0;
        g_shutdowns = 0;
        g_startup_answer = c.startup_answer;
        {
            CMediaFoundationLoader loader;
            // A failing start is still one call to FakeStartup, so the start count is 1 in every
            // row.
            EXPECT_EQ(loader.Load(), c.loads);
            EXPECT_EQ(g_startups.load(), 1);
            EXPECT_EQ(g_startup_version, 0x20070u);
            EXPECT_EQ(g_startup_flags, 1u);
            loader.Unload();
            loader.Unload();
        }
        // Read after the block has closed, so the count covers the loader's destructor as well as
        // both Unload calls.
        EXPECT_EQ(g_shutdowns.load(), c.shutdowns);
    }

    // A required entry missing: no start at all.
    g_startups = 0;
    g_offered = AllEntriesBut(MediaFoundationSpec(), {"MFEnumDeviceSources"});
    CMediaFoundationLoader loader;
    EXPECT_FALSE(loader.Load());
    // The last row's failing start answer is still set, so a false result from Load alone could
    // also come from a failed start. The zero count shows that the entries were checked before any
    // start.
    EXPECT_EQ(g_startups.load(), 0);
}

}  // namespace
