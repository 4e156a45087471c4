#include "tests/orrery/elements/lum/lum_test_support.h"

#include <dlfcn.h>

#include "compat/module/module.h"
#include "orrery/orrery/source/core/factory.h"
#include "tests/support/python.h"

namespace lum_test {

FakeLumControl& Fake() {
    static FakeLumControl* control = [] {
        const std::string path = compat::program_folder() + "/libziredevo.so";
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return static_cast<FakeLumControl*>(nullptr);
        auto entry = reinterpret_cast<FakeLumControlFn>(dlsym(module, "fake_lum_control"));
        return entry != nullptr ? entry() : nullptr;
    }();
    if (control == nullptr) {
        ADD_FAILURE() << "the fake media-AI module is not beside the program";
        std::abort();
    }
    return *control;
}

Bytes Pack(const std::string& format, const std::vector<long long>& values) {
    std::vector<std::string> args{format};
    for (long long v : values) args.push_back(std::to_string(v));
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_python(
        "import struct, sys\nsys.stdout.buffer.write(struct.pack(sys.argv[1], *map(int, sys.argv[2:])))", args,
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

long long Address(const void* p) { return static_cast<long long>(reinterpret_cast<uintptr_t>(p)); }

void LumRuntime::SetUp() {
    Fake().Clear();
    ASSERT_EQ(Orrery::CContent::Instance(0)->Init(), 0);
}

void LumRuntime::TearDown() {
    Orrery::CContent::Instance(0)->Uninit();
    std::lock_guard<std::mutex> hold(Fake().lock);
    EXPECT_EQ(Fake().processors, 0);
    EXPECT_EQ(Fake().senders, 0);
    EXPECT_EQ(Fake().sub_hosts, 0);
}

}  // namespace lum_test
