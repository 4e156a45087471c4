#include "tests/vpp/opencl/opencl_support.h"

#include "compat/registry/registry.h"
#include "vpp/opencl/entry_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vmk_test {

int32_t message_sink::OnEvent(int32_t type, void* data) {
    if (type != 1 || data == nullptr) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    texts_.emplace_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
    return 0;
}

std::vector<std::string> message_sink::texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
}

bool message_sink::has_prefix(const std::string& prefix) {
    for (const auto& t : texts())
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

namespace {

// PoCL reads POCL_CACHE_DIR once per process: one cache folder for the
// whole test program, removed when it exits.
std::string process_cache_folder;

void remove_cache_folder() {
    std::error_code ec;
    std::filesystem::remove_all(process_cache_folder, ec);
}

void ensure_pocl_cache() {
    if (!process_cache_folder.empty()) return;
    char pattern[] = "/tmp/vmk_pocl_cache_XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    process_cache_folder = made;
    setenv("POCL_CACHE_DIR", made, 1);
    std::atexit(remove_cache_folder);
}

}  // namespace

scoped_environment::scoped_environment() {
    ensure_pocl_cache();
    char pattern[] = "/tmp/vmk_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    folder_ = made != nullptr ? made : "/tmp";
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
        had_config_ = true;
        old_config_ = old;
    }
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    std::filesystem::create_directories(folder_ + "/config");
}

scoped_environment::~scoped_environment() {
    if (had_config_) setenv("XDG_CONFIG_HOME", old_config_.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

void scoped_environment::set_text(const char* name, const std::u16string& text) {
    compat::registry::key key;
    ASSERT_EQ(key.create(compat::registry::root{}, "Software\\Tarnweb"), 0);
    ASSERT_EQ(key.set_string(name, text), 0);
}

void scoped_environment::set_dword(const char* name, uint32_t value) {
    compat::registry::key key;
    ASSERT_EQ(key.create(compat::registry::root{}, "Software\\Tarnweb"), 0);
    ASSERT_EQ(key.set_dword(name, value), 0);
}

int32_t wait_setup(ns_vmk::vmkPlatform* platform) {
    auto* imp = dynamic_cast<ns_vmk::vmkPlatformImp*>(platform);
    if (imp == nullptr) return 0;
    imp->State()->WaitForSetup();
    return platform->IsReady();
}

pocl_platform::pocl_platform() {
    env.set_text("VmkDevicePolicy", u"any");
    ns_vpp::rvcVppInitParam init;
    init.callback = &sink;
    created = ns_vmk::vmkCreatePlatform(&platform, &init);
    if (platform != nullptr) wait_setup(platform);
}

pocl_platform::~pocl_platform() { delete platform; }

ns_vmk::vmkPlatformState& pocl_platform::state() {
    return *dynamic_cast<ns_vmk::vmkPlatformImp*>(platform)->State();
}

void planes::make(int32_t format, int32_t width, int32_t height, int32_t pitch0, int32_t pitch1) {
    picture = ns_vmk::vmkPicture{};
    picture.width = width;
    picture.height = height;
    picture.cropWidth = width;
    picture.cropHeight = height;
    picture.format = format;
    uint32_t sizes[3] = {};
    int32_t strides[3] = {};
    switch (format) {
    case 0x500:
        strides[0] = pitch0;
        strides[1] = strides[2] = pitch1;
        sizes[0] = static_cast<uint32_t>(pitch0 * height);
        sizes[1] = sizes[2] = static_cast<uint32_t>(pitch1 * (height / 2));
        break;
    case 0x800:
    case 0x900:
        strides[0] = pitch0;
        strides[1] = pitch1;
        sizes[0] = static_cast<uint32_t>(pitch0 * height);
        sizes[1] = static_cast<uint32_t>(pitch1 * (height / 2));
        break;
    case 0x700:
        strides[0] = pitch0;
        sizes[0] = static_cast<uint32_t>(pitch0 * height);
        break;
    case 13:
        strides[0] = strides[1] = strides[2] = pitch0;
        sizes[0] = sizes[1] = sizes[2] = static_cast<uint32_t>(pitch0 * height);
        break;
    default:
        strides[0] = pitch0;
        sizes[0] = static_cast<uint32_t>(pitch0 * height);
        break;
    }
    for (int i = 0; i < 3; ++i) {
        storage[i].assign(sizes[i] + 2 * guard, canary);
        picture.planes[i] = sizes[i] != 0 ? plane(i) : nullptr;
        picture.plane_sizes[i] = sizes[i];
        picture.strides[i] = strides[i];
    }
}

bool planes::canaries_intact() const {
    for (const auto& s : storage) {
        if (s.empty()) continue;
        for (std::size_t i = 0; i < guard; ++i)
            if (s[i] != canary || s[s.size() - 1 - i] != canary) return false;
    }
    return true;
}

}  // namespace vmk_test

// PoCL compiles kernels with LLVM on the calling thread, and LLVM installs an
// alternate signal stack of its own there; AddressSanitizer then fails to
// remove its own one when that thread ends. Its signal stack is not needed here.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }

// PoCL keeps its compiler's objects until the process ends; they are its own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpocl.so\nleak:libLLVM-15.so\n"; }

// PoCL's worker threads are still running when the leak check stops the world
// at exit, and this compiler's leak checker misreads their dynamic TLS blocks
// (a range such as 0x600000227-0x1e00001329) and crashes about once in thirty
// loaded runs. Thread-local storage is not scanned as a root: these programs
// end their own threads before they exit, and the main thread's thread-locals
// are destroyed before the check runs.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
