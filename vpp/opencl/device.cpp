/*
 * Picks the OpenCL platform and device the layer runs on and records the device's properties.
 * Select drives the steps in order: a platform is chosen by policy, its first device is taken, the
 * properties are read into a record, and the record is judged. The policy `any` takes the first
 * platform that has a device, while the stricter path wants an Intel GPU of a listed model with
 * enough compute units. The entry points must be set beforehand, or no platform is found.
 */
#include "vpp/opencl/device.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

// The order is part of the record's meaning: entry i sets bit i of the extensions mask, so
// "cl_khr_fp16" at index 14 is bit 14. Append new names at the end to keep the existing bits.
constexpr const char* extension_names[vmkExtensionCount] = {
    "cl_intel_advanced_motion_estimation",
    "cl_intel_motion_estimation",
    "cl_intel_d3d11_nv12_media_sharing",
    "cl_intel_dx9_media_sharing",
    "cl_khr_d3d10_sharing",
    "cl_khr_d3d11_sharing",
    "cl_khr_depth_images",
    "cl_khr_global_int32_base_atomics",
    "cl_khr_global_int32_extended_atomics",
    "cl_khr_local_int32_base_atomics",
    "cl_khr_local_int32_extended_atomics",
    "cl_khr_image2d_from_buffer",
    "cl_khr_gl_sharing",
    "cl_khr_gl_event",
    "cl_khr_fp16",
    "cl_khr_spir",
    " cl_amd_device_persistent_memory",
    " cl_amd_device_attribute_query",
    " cl_amd_media_ops",
    " cl_amd_predefined_macros",
};

// Four-digit models first, so that "6200" is not taken for "620".
constexpr const char* models[] = {"4600", "4700", "5000", "5100", "5200", "5300", "5500", "5600", "5700",
                                  "6000", "6100", "6200", "6300", "520",  "530",  "620",  "630"};
// Counts the four-digit models at the front of the list, positions 0 to 12. The three-digit ones
// from position 13 on must also pass the driver test in vmkAccept, so a new four-digit entry has
// to raise this number.
constexpr int always_accepted_models = 13;

// Decimal integer with optional sign and leading digits; 0 when none.
int32_t leading_int(const char* text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// One numeric property: its query and the codes of an error.
struct numeric_query {
    cl_device_info param;
    std::size_t size;
    uint32_t error_code;
};

}  // namespace

const char* vmkExtensionName(int bit_index) {
    // An index out of range gives an empty string, never null, so the result can be printed
    // directly.
    return bit_index >= 0 && bit_index < vmkExtensionCount ? extension_names[bit_index] : "";
}

void vmkParseCVersion(const char* text, vmkDeviceRecord& record) {
    record.c_major = 0;
    record.c_minor = 0;
    record.capability = 0;
    const char* dot = std::strchr(text, '.');
    // Only the single digit before the first dot is taken as the major version: "OpenCL C 1.2"
    // gives 1 and 2. Text without a dot, or starting with one, leaves both at 0, and the second
    // test keeps dot - 1 inside the string.
    if (dot != nullptr && dot > text) {
        record.c_major = leading_int(dot - 1);
        record.c_minor = leading_int(dot + 1);
    }
    // Version 1.2 gives 2, and 2.0 or later gives 6, which contains the same bit 2, so vmkAccept
    // tests that one bit for both. Version 1.1 and older stay at 0 and are refused.
    if (record.c_major == 1 && record.c_minor >= 2) record.capability = 2;
    else if (record.c_major >= 2) record.capability = 6;
}

int vmkModelPosition(const char* name) {
    // The first match in list order wins: a name with "6200" stops at position 11 before "620" at
    // position 15 is tried.
    for (int i = 0; i < static_cast<int>(sizeof(models) / sizeof(models[0])); ++i)
        if (std::strstr(name, models[i]) != nullptr) return i;
    return -1;
}

int vmkAccept(const vmkDeviceRecord& record, vmkDevicePolicy policy) {
    if (record.id == nullptr) return 0;
    // This policy asks only for OpenCL C 1.2 or later; compute units, model and driver do not
    // count.
    if (policy == vmkDevicePolicy::any) return (record.capability & 2) != 0 ? 1 : 0;
    if (record.compute_units < 20) return 0;
    // Programs are built from source, so the device need not read SPIR.
    if ((record.capability & 2) == 0) return 0;
    const int position = vmkModelPosition(record.name);
    if (position < 0) return 0;
    if (position < always_accepted_models) return 1;
    // The remaining models are judged by the number before the driver version's first dot, which
    // must exceed 20: "21.20.16" passes and "20.19.15" does not. A driver text with no dot, or
    // nothing before it, is refused.
    const char* dot = std::strchr(record.driver, '.');
    if (dot == nullptr || dot == record.driver) return 0;
    uint64_t number = 0;
    for (const char* p = record.driver; p < dot; ++p) {
        // Characters other than digits are skipped. No digit is added once the number reaches
        // 1000000000, so a long run of digits cannot overflow the 64-bit value.
        if (*p >= '0' && *p <= '9' && number < 1000000000u) number = number * 10 + static_cast<uint64_t>(*p - '0');
    }
    return number > 20 ? 1 : 0;
}

cl_platform_id vmkDevice::ChoosePlatform(vmkDevicePolicy policy) const {
    if (cl_ == nullptr) return nullptr;
    cl_uint count = 0;
    // The first call asks only for the count, which sizes the array for the second.
    if (cl_->clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return nullptr;
    std::vector<cl_platform_id> ids(count);
    if (cl_->clGetPlatformIDs(count, ids.data(), nullptr) != CL_SUCCESS) return nullptr;
    for (cl_platform_id id : ids) {
        if (policy == vmkDevicePolicy::any) {
            cl_uint devices = 0;
            // A platform without devices reports an error or a zero count here, and the search
            // moves on to the next one.
            if (cl_->clGetDeviceIDs(id, CL_DEVICE_TYPE_ALL, 0, nullptr, &devices) == CL_SUCCESS && devices > 0)
                return id;
            continue;
        }
        std::size_t size = 0;
        if (cl_->clGetPlatformInfo(id, CL_PLATFORM_NAME, 0, nullptr, &size) != CL_SUCCESS) return nullptr;
        // The extra zero byte ends the text even if the library returns no terminator, as the
        // search below reads it as a C string.
        std::string name(size + 1, '\0');
        if (cl_->clGetPlatformInfo(id, CL_PLATFORM_NAME, size, name.data(), nullptr) != CL_SUCCESS) return nullptr;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char above 127 can be.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::strstr(name.c_str(), "intel") != nullptr) return id;
    }
    return nullptr;
}

cl_device_id vmkDevice::ChooseDevice(cl_platform_id platform, vmkDevicePolicy policy) const {
    if (cl_ == nullptr || platform == nullptr) return nullptr;
    const cl_device_type type = policy == vmkDevicePolicy::any ? CL_DEVICE_TYPE_ALL : CL_DEVICE_TYPE_GPU;
    cl_uint count = 0;
    if (cl_->clGetDeviceIDs(platform, type, 0, nullptr, &count) != CL_SUCCESS || count == 0) return nullptr;
    std::vector<cl_device_id> ids(count);
    if (cl_->clGetDeviceIDs(platform, type, count, ids.data(), nullptr) != CL_SUCCESS) return nullptr;
    // Only the first device is considered: if vmkAccept later refuses it, Select fails without
    // trying the others.
    return ids[0];
}

rvcResult vmkDevice::ReadInfo(cl_device_id device) {
    // The layer calls the library directly: faults inside it are not caught,
    // so the fault codes of each query never occur.
    if (device == nullptr) return code(0xfed4ffd0u);
    if (cl_ == nullptr) return code(0xfed4ffd0u);
    // Everything is gathered in a local record and stored at the very end, so a failed query
    // leaves the previous record_ untouched. The separate error codes tell which property failed.
    vmkDeviceRecord r;
    r.id = device;

    // Text property: size first, then the text; at most `keep` bytes kept.
    auto read_text = [&](cl_device_info param, std::string& out, uint32_t size_code, bool error_is_code,
                         uint32_t text_code) -> rvcResult {
        std::size_t size = 0;
        if (cl_->clGetDeviceInfo(device, param, 0, nullptr, &size) != CL_SUCCESS) return code(size_code);
        out.assign(size + 1, '\0');
        const cl_int err = cl_->clGetDeviceInfo(device, param, size, out.data(), nullptr);
        // Depending on the property, the caller gets either the library's own error number or the
        // code of this step.
        if (err != CL_SUCCESS) return error_is_code ? err : code(text_code);
        // Cuts the string at its first NUL, dropping the terminator and the spare byte that the
        // size included.
        out.resize(std::strlen(out.c_str()));
        return 0;
    };

    std::string text;
    if (rvcResult rc = read_text(CL_DEVICE_OPENCL_C_VERSION, text, 0xfed1ffc9u, true, 0); rc != 0) return rc;
    vmkParseCVersion(text.c_str(), r);

    cl_uint u32 = 0;
    cl_ulong u64 = 0;
    std::size_t sz = 0;
    cl_bool flag = CL_FALSE;
    auto query = [&](cl_device_info param, void* value, std::size_t size, uint32_t error_code) -> rvcResult {
        return cl_->clGetDeviceInfo(device, param, size, value, nullptr) == CL_SUCCESS ? 0 : code(error_code);
    };
    rvcResult rc = 0;
    if ((rc = query(CL_DEVICE_MAX_COMPUTE_UNITS, &u32, sizeof u32, 0xfea9ffc9u)) != 0) return rc;
    r.compute_units = u32;
    if ((rc = query(CL_DEVICE_MAX_CLOCK_FREQUENCY, &u32, sizeof u32, 0xfea7ffc9u)) != 0) return rc;
    r.clock_mhz = u32;
    if ((rc = query(CL_DEVICE_GLOBAL_MEM_SIZE, &u64, sizeof u64, 0xfea3ffc9u)) != 0) return rc;
    // Sizes are kept in whole units, rounded down: 8589934592 bytes >> 20 gives 8192 MiB, and
    // 65536 bytes >> 10 below gives 64 KiB.
    r.global_mem_mib = u64 >> 20;
    if ((rc = query(CL_DEVICE_MAX_CONSTANT_BUFFER_SIZE, &u64, sizeof u64, 0xfe9fffc9u)) != 0) return rc;
    r.constant_kib = u64 >> 10;
    if ((rc = query(CL_DEVICE_LOCAL_MEM_SIZE, &u64, sizeof u64, 0xfe9bffc9u)) != 0) return rc;
    r.local_kib = u64 >> 10;
    if ((rc = query(CL_DEVICE_MAX_WORK_GROUP_SIZE, &sz, sizeof sz, 0xfe97ffc9u)) != 0) return rc;
    r.max_work_group = static_cast<uint32_t>(sz);
    if ((rc = query(CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, &u32, sizeof u32, 0xfe93ffc9u)) != 0) return rc;
    r.work_item_dims = u32;
    {
        // u32 still holds the dimension count from the query just above, so the two must stay in
        // this order. The library rejects an array too small for all dimensions, hence the larger
        // of that count and 3, although only the first three sizes are kept.
        std::vector<std::size_t> sizes(u32 > 3 ? u32 : 3, 0);
        if ((rc = query(CL_DEVICE_MAX_WORK_ITEM_SIZES, sizes.data(), sizes.size() * sizeof(std::size_t),
                        0xfe8fffc9u)) != 0)
            return rc;
        for (int i = 0; i < 3; ++i) r.work_item_sizes[i] = static_cast<uint32_t>(sizes[static_cast<std::size_t>(i)]);
    }
    const numeric_query widths[6] = {
        {CL_DEVICE_NATIVE_VECTOR_WIDTH_CHAR, 4, 0xfe88ffc9u},  {CL_DEVICE_NATIVE_VECTOR_WIDTH_SHORT, 4, 0xfe84ffc9u},
        {CL_DEVICE_NATIVE_VECTOR_WIDTH_INT, 4, 0xfe80ffc9u},   {CL_DEVICE_NATIVE_VECTOR_WIDTH_LONG, 4, 0xfe7cffc9u},
        {CL_DEVICE_NATIVE_VECTOR_WIDTH_FLOAT, 4, 0xfe78ffc9u}, {CL_DEVICE_NATIVE_VECTOR_WIDTH_DOUBLE, 4, 0xfe74ffc9u},
    };
    for (int i = 0; i < 6; ++i) {
        if ((rc = query(widths[i].param, &u32, sizeof u32, widths[i].error_code)) != 0) return rc;
        r.vector_width[i] = u32;
    }
    if ((rc = query(CL_DEVICE_GLOBAL_MEM_CACHELINE_SIZE, &u32, sizeof u32, 0xfe70ffc9u)) != 0) return rc;
    r.cache_line = u32;
    if ((rc = query(CL_DEVICE_GLOBAL_MEM_CACHE_SIZE, &u64, sizeof u64, 0xfe6dffc9u)) != 0) return rc;
    r.cache_kib = u64 >> 10;
    if ((rc = query(CL_DEVICE_HOST_UNIFIED_MEMORY, &flag, sizeof flag, 0xfe69ffc9u)) != 0) return rc;
    r.host_unified = flag;
    if ((rc = query(CL_DEVICE_MAX_MEM_ALLOC_SIZE, &u64, sizeof u64, 0xfe66ffc9u)) != 0) return rc;
    r.max_alloc_mib = u64 >> 20;
    // The exact byte limit is kept beside the MiB value, which loses any remainder.
    r.max_alloc_bytes = u64;

    // Name and driver: 255 bytes and a NUL at most, so that they print safely.
    if ((rc = read_text(CL_DEVICE_NAME, text, 0xfe62ffc9u, true, 0)) != 0) return rc;
    std::strncpy(r.name, text.c_str(), sizeof r.name - 1);
    if ((rc = read_text(CL_DRIVER_VERSION, text, 0xfe51ffc9u, true, 0)) != 0) return rc;
    std::strncpy(r.driver, text.c_str(), sizeof r.driver - 1);

    if ((rc = read_text(CL_DEVICE_EXTENSIONS, text, 0xfe40ffc9u, false, 0xfe36ffc9u)) != 0) return rc;
    // Each name is looked for as a substring of the whole list. The shift of 1u limits the name
    // table to 32 entries.
    for (int i = 0; i < vmkExtensionCount; ++i)
        if (std::strstr(text.c_str(), extension_names[i]) != nullptr) r.extensions |= 1u << i;

    if ((rc = query(CL_DEVICE_ADDRESS_BITS, &u32, sizeof u32, 0xfddeffc9u)) != 0) return rc;
    r.addr64 = u32 == 64 ? 1 : 0;
    record_ = r;
    return 0;
}

rvcResult vmkDevice::Select(vmkDevicePolicy policy) {
    const cl_platform_id platform = ChoosePlatform(policy);
    if (platform == nullptr) return code(0xffc8ffd0u);
    const cl_device_id device = ChooseDevice(platform, policy);
    if (device == nullptr) return code(0xffc2ffd0u);
    // The judgement below reads record_, so the properties must be read first. A refused device
    // stays in the record, which makes the return value the only sign that it may not be used.
    if (rvcResult rc = ReadInfo(device); rc != 0) return rc;
    if (vmkAccept(record_, policy) == 0) return code(0xffb8ffd0u);
    return 0;
}

}  // namespace ns_vmk
