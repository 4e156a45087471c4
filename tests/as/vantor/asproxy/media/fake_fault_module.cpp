// A crash-report module of our own under the name the cursor decoder looks
// for: keeps what it is handed so the test can read it back.
#include <cstdint>
#include <cstring>
#include <string>

namespace {
std::string g_path, g_name, g_description;
uint32_t g_flags = 0;
uint8_t g_request[96];
int g_added = 0, g_requests = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int crAddFile2A(const char* path, const char* name, const char* description,
                                                       uint32_t flags) {
    g_path = path ? path : "";
    g_name = name ? name : "";
    g_description = description ? description : "";
    g_flags = flags;
    ++g_added;
    return 0;
}

__attribute__((visibility("default"))) int crGenerateErrorReport(void* request) {
    std::memcpy(g_request, request, sizeof g_request);
    ++g_requests;
    return 0;
}

// The calls seen: counts, the added file's texts (path, name, description
// joined by '|'), its flags and the last request.
__attribute__((visibility("default"))) const uint8_t* fake_fault_module_seen(int counts[2], const char** texts,
                                                                            uint32_t* flags) {
    static std::string joined;
    counts[0] = g_added;
    counts[1] = g_requests;
    joined = g_path + "|" + g_name + "|" + g_description;
    *texts = joined.c_str();
    *flags = g_flags;
    return g_request;
}
}
