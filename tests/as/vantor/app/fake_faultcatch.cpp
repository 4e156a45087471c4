// A crash-report module of our own: keeps what the host hands it so the test
// can read the records back.
#include <cstdint>
#include <cstring>
#include <string>

namespace {
uint8_t g_install[184];
uint8_t g_request[96];
int g_installs = 0, g_uninstalls = 0, g_requests = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int faultcatch_install(const void* record) {
    std::memcpy(g_install, record, sizeof g_install);
    ++g_installs;
    return 0;
}

__attribute__((visibility("default"))) int faultcatch_uninstall() {
    ++g_uninstalls;
    return 0;
}

__attribute__((visibility("default"))) int faultcatch_generate(const void* request) {
    std::memcpy(g_request, request, sizeof g_request);
    ++g_requests;
    return 0;
}

// which 0: the install record, 1: the last request; counts in `calls`.
__attribute__((visibility("default"))) const uint8_t* fake_faultcatch_seen(int which, int calls[3]) {
    calls[0] = g_installs;
    calls[1] = g_uninstalls;
    calls[2] = g_requests;
    return which == 0 ? g_install : g_request;
}
}
