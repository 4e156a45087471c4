// The device record of the OpenCL layer: which platform and device it works
// on, the device properties the rest of the layer reads, and the rule that
// decides whether the device is good enough.
//
// Two policies choose the device. The default one wants an Intel GPU of a
// known model with at least 20 compute units and OpenCL C 1.2. The policy
// "any" (registry value "VmkDevicePolicy") takes the first device of the
// first platform that has one, of any vendor and type, when it offers OpenCL
// C 1.2 or later; tests and CI run the layer on PoCL's processor device so.
//
// Threads: written only by the platform's set-up thread; read-only (from any
// thread) once the platform reports ready.
#pragma once

#include "codec/util/err_help.h"
#include "vpp/opencl/entry_points.h"

#include <cstdint>

namespace ns_vmk {

enum class vmkDevicePolicy { intel_gpu, any };

// Extension flags, one bit per name found in CL_DEVICE_EXTENSIONS.
inline constexpr uint32_t vmkExtSpir = 0x8000;
inline constexpr int vmkExtensionCount = 20;
const char* vmkExtensionName(int bit_index);

// The properties read from the device. Text fields keep at most 255 bytes
// and a terminating NUL.
struct vmkDeviceRecord {
    cl_device_id id = nullptr;
    char name[256] = {};
    char driver[256] = {};
    int32_t c_major = 0;
    int32_t c_minor = 0;
    uint32_t compute_units = 0;
    uint32_t clock_mhz = 0;
    uint64_t global_mem_mib = 0;
    uint64_t constant_kib = 0;
    uint64_t local_kib = 0;
    uint64_t max_alloc_mib = 0;
    uint32_t max_work_group = 0;
    uint32_t work_item_dims = 0;
    uint32_t work_item_sizes[3] = {};
    uint32_t vector_width[6] = {};  // char, short, int, long, float, double
    uint32_t cache_line = 0;
    uint64_t cache_kib = 0;
    uint32_t extensions = 0;
    uint32_t host_unified = 0;
    uint32_t addr64 = 0;
    uint32_t capability = 0;  // 0, 2 (OpenCL C 1.2 or a later 1.x) or 6 (2.0 or later)
    uint64_t max_alloc_bytes = 0;
};

// OpenCL C version text ("OpenCL C 1.2 ...") into major, minor and capability.
void vmkParseCVersion(const char* text, vmkDeviceRecord& record);
// The position of the first model-table entry in `name`, or -1.
int vmkModelPosition(const char* name);
// The acceptance rule of `policy` over a filled record: 1 or 0.
int vmkAccept(const vmkDeviceRecord& record, vmkDevicePolicy policy);

class vmkDevice {
public:
    explicit vmkDevice(ns_util::rvcCErrHelp* err) : err_(err) {}
    virtual ~vmkDevice() = default;

    void SetEntryPoints(const vmkEntryPoints* table) { cl_ = table; }
    // The platform to work on, or null.
    cl_platform_id ChoosePlatform(vmkDevicePolicy policy) const;
    // The device of that platform, or null.
    cl_device_id ChooseDevice(cl_platform_id platform, vmkDevicePolicy policy) const;
    // Fills the record of `device`; result code.
    rvcResult ReadInfo(cl_device_id device);
    // The four steps: 0, 0xffc8ffd0 (no platform), 0xffc2ffd0 (no device),
    // a query's code, or 0xffb8ffd0 (rejected).
    rvcResult Select(vmkDevicePolicy policy);

    const vmkDeviceRecord& Record() const { return record_; }
    vmkDeviceRecord& MutableRecord() { return record_; }
    cl_device_id Id() const { return record_.id; }
    const char* Driver() const { return record_.driver; }
    uint32_t Addr64() const { return record_.addr64; }
    uint32_t Extensions() const { return record_.extensions; }

private:
    const vmkEntryPoints* cl_ = nullptr;
    // Information queries report no messages; kept for the layer's other records' symmetry.
    [[maybe_unused]] ns_util::rvcCErrHelp* err_;
    vmkDeviceRecord record_;
};

}  // namespace ns_vmk
