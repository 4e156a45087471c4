// A stand-in for the product's screen-share library, built as libKqrShare.so
// for the installer's tests. It writes every call to $VANTOR_FAKE_KQR_LOG; its
// service state is $VANTOR_FAKE_KQR_STATE (default 6), and
// $VANTOR_FAKE_KQR_FAIL names a step that fails: helper, control, state or install.
#include "installer/product_modules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void Note(const char* what) {
    const char* path = std::getenv("VANTOR_FAKE_KQR_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}

bool Fails(const char* step) {
    const char* fail = std::getenv("VANTOR_FAKE_KQR_FAIL");
    return fail != nullptr && std::strcmp(fail, step) == 0;
}

class ServiceControl final : public IKqrServiceControl {
public:
    long QueryInterface(const void*, void** out) override {
        *out = nullptr;
        return -1;
    }
    unsigned long AddRef() override { return ++refs_; }
    unsigned long Release() override {
        Note("release control");
        const unsigned long left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    int32_t InstallService() override {
        Note("install");
        return Fails("install") ? 7 : 0;
    }
    int32_t UninstallService() override {
        Note("uninstall");
        return 0;
    }
    int32_t GetServiceState(uint32_t* state) override {
        Note("state");
        if (Fails("state")) return 1;
        const char* value = std::getenv("VANTOR_FAKE_KQR_STATE");
        *state = value != nullptr ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0)) : 6u;
        return 0;
    }

private:
    unsigned long refs_ = 1;
};

class Helper final : public IKqrShareHelper {
public:
    long QueryInterface(const void*, void** out) override {
        *out = nullptr;
        return -1;
    }
    unsigned long AddRef() override { return ++refs_; }
    unsigned long Release() override {
        Note("release helper");
        const unsigned long left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    int32_t Reserved3() override { return 0; }
    int32_t Reserved4() override { return 0; }
    int32_t GetServiceControl(IKqrServiceControl** out) override {
        Note("control");
        if (Fails("control")) {
            *out = nullptr;
            return 1;
        }
        *out = new ServiceControl();
        return 0;
    }

private:
    unsigned long refs_ = 1;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void kqr_create_helper(IKqrShareHelper** helper) {
    Note("create");
    *helper = Fails("helper") ? nullptr : new Helper();
}
