#include "vpp/vpp_global_control.h"

#include "codec/util/hw_description.h"
#include "codec/util/trace.h"

#include <atomic>

namespace ns_vpp {

namespace {
// Failure sites of the global control.
namespace global_site {
enum : uint32_t {
    missing_argument = 1,
    unknown_type = 2,
};
}  // namespace global_site

std::atomic<void*> g_stored_global_value{nullptr};
}  // namespace

ns_util::rvcResult rvcVppGlobalControl(int32_t type, void* in, void* out) {
    switch (type) {
        case vppglobal::install_trace:
            ns_util::rvcSetTraceSink(-1, static_cast<ns_util::rvcITraceCallBack*>(in));
            return 0;
        case vppglobal::probe_hardware:
            // Parses once per process, evaluates the five algorithm ids and
            // hands out the record; nothing happens without both pointers.
            ns_util::rvcProbeHardware(static_cast<const char*>(in), static_cast<const ns_util::rvcAccelCaps**>(out));
            return 0;
        case vppglobal::parse_description: return in ? ns_util::rvcParseHwDescription(static_cast<const char*>(in)) : 0;
        case vppglobal::algorithm_flags:
            if (!in || !out) return ns_util::rvcFail(global_site::missing_argument, ns_util::kind::null_pointer);
            ns_util::rvcSetAlgorithmFlags(*static_cast<const int32_t*>(in), *static_cast<const uint8_t*>(out));
            return 0;
        case vppglobal::store_value: g_stored_global_value.store(in, std::memory_order_release); return 0;
        default: return ns_util::rvcFail(global_site::unknown_type, ns_util::kind::bad_value);
    }
}

void* rvcVppGlobalValue() { return g_stored_global_value.load(std::memory_order_acquire); }

}  // namespace ns_vpp
