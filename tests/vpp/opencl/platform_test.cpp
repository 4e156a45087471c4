// The platform: the registry switch, loading the library, the device record
// on PoCL against clinfo, and the acceptance rule on synthetic records.
#include "tests/support/child_process.h"
#include "tests/vpp/opencl/opencl_support.h"
#include "vpp/opencl/device.h"
#include "vpp/opencl/warm_up.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

using namespace ns_vmk;
using vmk_test::scoped_environment;

namespace {

// Creates platforms, waits for their set-up and compares result codes, readiness and the device
// record with expected values, then checks device acceptance and choice without loading a library.
// A test first fixes the environment and the library name, then constructs created_platform, which
// starts set-up with its own sink; setup_result() waits for the job before reading its code. The
// device tests instead pass hand-made records to vmkAccept, or drive vmkDevice through an
// entry-point table whose functions answer from the shared list fakes.
struct created_platform {
    vmk_test::message_sink sink;
    vmkPlatform* platform = nullptr;
    rvcResult rc = 0;
    created_platform() {
        ns_vpp::rvcVppInitParam init;
        init.callback = &sink;
        rc = vmkCreatePlatform(&platform, &init);
    }
    // The body runs before the sink member is destroyed, so the platform can still report while it
    // shuts down. After a refused creation the pointer is null and the delete does nothing.
    ~created_platform() { delete platform; }
    // Needs a created platform: for a null one the cast gives null as well, so callers check rc
    // first.
    rvcResult setup_result() {
        auto* imp = dynamic_cast<vmkPlatformImp*>(platform);
        imp->State()->WaitForSetup();
        return imp->State()->SetupResult();
    }
};

// Restores the default name, not the one set before, so guards do not nest. Declared ahead of
// created_platform, it is destroyed after it, and the name stays in place until the platform is
// gone.
class library_name_guard {
public:
    explicit library_name_guard(const std::string& name) { vmkSetLibraryName(name); }
    ~library_name_guard() { vmkSetLibraryName(vmkDefaultLibraryName); }
};

TEST(VmkPlatform, RegistrySwitch) {
    struct row {
        const char* what;
        int kind;  // 0 none, 1 text, 2 dword
        std::u16string text;
        bool on;
    };
    // The text rows fit a decimal reading that turns the switch off at zero or when no number is
    // found: "0x5" gives 0 because the reading ends at the x, while "-3" is non-zero and leaves it
    // on.
    const row rows[] = {
        {"zero", 1, u"0", false},       {"empty text", 1, u"", false},  {"no number", 1, u"off", false},
        {"one", 1, u"1", true},         {"missing", 0, u"", true},      {"dword counts as unreadable", 2, u"", true},
        {"signed", 1, u"-3", true},     {"leading zero text", 1, u"0x5", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scoped_environment env;
        if (r.kind == 1) env.set_text("VmkEnable", r.text);
        if (r.kind == 2) env.set_dword("VmkEnable", 0);
        // The stub library keeps the set-up short and off any real device.
        library_name_guard name("libNoSuchOpenCL.so.1");
        created_platform p;
        if (r.on) {
            EXPECT_EQ(p.rc, 0);
            ASSERT_NE(p.platform, nullptr);
            EXPECT_EQ(p.platform->IsReady(), 0);
        } else {
            EXPECT_EQ(static_cast<uint32_t>(p.rc), 0xff96ffffu);
            EXPECT_EQ(p.platform, nullptr);
        }
    }
}

TEST(VmkPlatform, NullOut) {
    EXPECT_EQ(static_cast<uint32_t>(vmkCreatePlatform(nullptr, nullptr)), 0xffdfffbfu);
}

TEST(VmkPlatform, MissingLibraryNeverReady) {
    scoped_environment env;
    library_name_guard name("libNoSuchOpenCL.so.1");
    created_platform p;
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(p.setup_result()), 0xffaafff8u);
    EXPECT_EQ(p.platform->IsReady(), 0);
}

TEST(VmkPlatform, LibraryWithoutLinkProgram) {
    scoped_environment env;
    library_name_guard name(VMK_STUB_LIBRARY);
    created_platform p;
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(p.setup_result()), 0xff82fff8u);
    EXPECT_EQ(p.platform->IsReady(), 0);
}

// The upper half of the code drops by one for each index: 0xffa8 less 18 is 0xff96, and less 38 is
// 0xff82. Moving an entry in the table therefore changes the code reported for it.
TEST(VmkPlatform, EntryPointCodesFollowTheTable) {
    EXPECT_EQ(static_cast<uint32_t>(vmkEntryPointMissing(0)), 0xffa8fff8u);
    EXPECT_EQ(static_cast<uint32_t>(vmkEntryPointMissing(18)), 0xff96fff8u);
    EXPECT_EQ(static_cast<uint32_t>(vmkEntryPointMissing(38)), 0xff82fff8u);
    EXPECT_STREQ(vmkEntryPointName(38), "clLinkProgram");
    EXPECT_STREQ(vmkEntryPointName(30), "clCreateContext");
}

TEST(VmkPlatform, DestroyRightAfterCreation) {
    // The destructor waits for the set-up job (here on PoCL) before releasing anything.
    scoped_environment env;
    env.set_text("VmkDevicePolicy", u"any");
    for (int i = 0; i < 2; ++i) {
        // Nothing waits for set-up here, so the delete at the end of each pass may meet a job that
        // is still running.
        created_platform p;
        ASSERT_EQ(p.rc, 0);
    }
}

TEST(VmkPlatform, DefaultPolicyRejectsPocl) {
    scoped_environment env;
    created_platform p;
    ASSERT_EQ(p.rc, 0);
    // PoCL's platform is not Intel's.
    EXPECT_EQ(static_cast<uint32_t>(p.setup_result()), 0xffc8ffd0u);
    EXPECT_EQ(p.platform->IsReady(), 0);
}

// clinfo --raw lines of the first PoCL device: name -> value.
std::map<std::string, std::string> clinfo_device() {
    std::map<std::string, std::string> out;
    auto r = test_support::run_program({"/usr/bin/clinfo", "--raw"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[POCL/0]", 0) != 0) continue;
        std::istringstream fields(line.substr(8));
        std::string key;
        fields >> key;
        std::string value;
        // The rest of the line still has the padding before the value, which is trimmed below; a
        // value of blanks becomes an empty string.
        std::getline(fields, value);
        const auto first = value.find_first_not_of(" \t");
        out[key] = first == std::string::npos ? "" : value.substr(first);
    }
    return out;
}

TEST(VmkPlatform, DeviceRecordMatchesClinfo) {
    vmk_test::pocl_platform p;
    ASSERT_EQ(p.created, 0);
    ASSERT_EQ(p.platform->IsReady(), 1) << "PoCL did not become ready: " << std::hex
                                        << p.state().SetupResult() << " " << ::testing::PrintToString(p.sink.texts());
    EXPECT_TRUE(p.sink.has_prefix("[G];S;180;"));
    const vmkDeviceRecord& r = p.state().Device()->Record();
    auto info = clinfo_device();
    // Checked before the look-ups because operator[] turns a missing key into an empty string,
    // which would hide the real cause behind a row of mismatches.
    ASSERT_FALSE(info.empty()) << "clinfo shows no PoCL device";
    EXPECT_EQ(std::string(r.name), info["CL_DEVICE_NAME"]);
    EXPECT_EQ(std::string(r.driver), info["CL_DRIVER_VERSION"]);
    EXPECT_EQ(std::to_string(r.compute_units), info["CL_DEVICE_MAX_COMPUTE_UNITS"]);
    EXPECT_EQ(r.addr64, info["CL_DEVICE_ADDRESS_BITS"] == "64" ? 1u : 0u);
    uint32_t flags = 0;
    for (int i = 0; i < vmkExtensionCount; ++i)
        if (info["CL_DEVICE_EXTENSIONS"].find(vmkExtensionName(i)) != std::string::npos) flags |= 1u << i;
    EXPECT_EQ(r.extensions, flags);
    EXPECT_EQ(r.capability & 2u, 2u);
}

TEST(VmkPlatform, WarmUpArgumentsFitEveryKernelOnPocl) {
    // The set-up job launched every kernel once already; a launch again shows
    // that the warm-up's argument lists match the kernels (a wrong size or a
    // missing argument fails the call).
    vmk_test::pocl_platform p;
    ASSERT_EQ(p.platform->IsReady(), 1);
    auto& st = p.state();
    for (int kind : vmkWarmUpKinds)
        EXPECT_EQ(vmkWarmUpKernel(st.EntryPoints(), st.Programs(), st.Context(), st.Queue(), kind), 0)
            << vmkKernelName(kind);
    EXPECT_FALSE(p.sink.has_prefix("[G];E;"));
}

// Makes a record that can be judged on name, driver and units: the C version is set to 1.2, since
// 1.1 is refused under both policies. The id is a made-up non-null value with no device behind it,
// so the record suits only code that reads its fields.
vmkDeviceRecord record(const char* name, const char* driver, uint32_t units) {
    vmkDeviceRecord r;
    r.id = reinterpret_cast<cl_device_id>(0x1000);
    std::strncpy(r.name, name, sizeof r.name - 1);
    std::strncpy(r.driver, driver, sizeof r.driver - 1);
    r.compute_units = units;
    vmkParseCVersion("OpenCL C 1.2 ", r);
    return r;
}

TEST(VmkDevice, AcceptanceRule) {
    struct row {
        const char* name;
        const char* driver;
        uint32_t units;
        int accepted;
    };
    // Some rows differ in one field only: 20 against 16 units for the 4600, driver 21.20 against
    // 20.19 for the 520, the name for 6200 against 620. Iris Xe is refused although its leading
    // driver number and its units exceed those of every accepted row.
    const row rows[] = {
        {"Intel(R) HD Graphics 4600", "10.18.14.4264", 20, 1},
        {"Intel(R) HD Graphics 4600", "10.18.14.4264", 16, 0},
        {"Intel(R) HD Graphics 520", "21.20.16.4590", 24, 1},
        {"Intel(R) HD Graphics 520", "20.19.15.4531", 24, 0},
        {"Intel(R) UHD Graphics 630", "27.20.100.8681", 24, 1},
        {"Intel(R) HD Graphics 6200", "10.18.15.4256", 48, 1},  // decided by "6200", not "620"
        {"Intel(R) HD Graphics 620", "10.18.15.4256", 48, 0},
        {"Intel(R) HD Graphics 530", "no dots here", 24, 0},
        {"Intel(R) HD Graphics 530", ".21", 24, 0},
        {"Intel(R) Iris Xe", "30.0.101.1191", 96, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " / " + r.driver);
        EXPECT_EQ(vmkAccept(record(r.name, r.driver, r.units), vmkDevicePolicy::intel_gpu), r.accepted);
    }
    EXPECT_EQ(vmkModelPosition("HD 6200 and 620"), 11);
    EXPECT_EQ(vmkModelPosition("nothing"), -1);
}

TEST(VmkDevice, OpenClCVersion) {
    struct row {
        const char* text;
        int major, minor;
        uint32_t capability;
    };
    // Capability gains 2 from version 1.2 on and a further 4 from 2.0 on, which makes 6. ".5" has
    // no digit before its dot and gives 0.0, as does text without a version.
    const row rows[] = {{"OpenCL C 1.1 ", 1, 1, 0}, {"OpenCL C 1.2 PoCL", 1, 2, 2}, {"OpenCL C 2.0 ", 2, 0, 6},
                        {"OpenCL C 3.0", 3, 0, 6},  {".5", 0, 0, 0},              {"none", 0, 0, 0}};
    for (const row& r : rows) {
        vmkDeviceRecord d;
        vmkParseCVersion(r.text, d);
        EXPECT_EQ(d.c_major, r.major) << r.text;
        EXPECT_EQ(d.c_minor, r.minor) << r.text;
        EXPECT_EQ(d.capability, r.capability) << r.text;
    }
    vmkDeviceRecord old = record("HD Graphics 4600", "1.0", 40);
    // Parsing again must replace the 1.2 that record() stored, capability included. The refusal
    // under the any policy then comes from the version, since that policy accepts the 1.2 record
    // below with only 2 units.
    vmkParseCVersion("OpenCL C 1.1 ", old);
    EXPECT_EQ(vmkAccept(old, vmkDevicePolicy::intel_gpu), 0);
    EXPECT_EQ(vmkAccept(old, vmkDevicePolicy::any), 0);
    vmkDeviceRecord any = record("pthread-whatever", "3.1", 2);
    EXPECT_EQ(vmkAccept(any, vmkDevicePolicy::any), 1);
    EXPECT_EQ(vmkAccept(any, vmkDevicePolicy::intel_gpu), 0);
}

// A synthetic library: platforms with names, each with a number of GPU and CPU devices.
struct fake_platform {
    const char* name;
    cl_uint gpus;
    cl_uint cpus;
};
// The fakes are plain functions without a context argument, so the list they answer from is
// global. A platform handle is its index plus one, and replacing the list changes what earlier
// handles refer to.
std::vector<fake_platform> fakes;

cl_int fake_platform_ids(cl_uint n, cl_platform_id* ids, cl_uint* count) {
    if (count != nullptr) *count = static_cast<cl_uint>(fakes.size());
    // The count above is the full number whatever n is, so a caller can ask for it first with ids
    // null. Handles start at 1 because 0 would be a null handle.
    for (cl_uint i = 0; ids != nullptr && i < n && i < fakes.size(); ++i)
        ids[i] = reinterpret_cast<cl_platform_id>(static_cast<uintptr_t>(i + 1));
    return fakes.empty() ? -1001 /* no platform */ : CL_SUCCESS;
}

// Answers every query with the name, whichever property is asked for. The reported size includes
// the terminator, and only a buffer of at least that size receives it.
cl_int fake_platform_info(cl_platform_id id, cl_platform_info, size_t size, void* value, size_t* size_ret) {
    const char* name = fakes[reinterpret_cast<uintptr_t>(id) - 1].name;
    if (size_ret != nullptr) *size_ret = std::strlen(name) + 1;
    if (value != nullptr) std::strncpy(static_cast<char*>(value), name, size);
    return CL_SUCCESS;
}

cl_int fake_device_ids(cl_platform_id id, cl_device_type type, cl_uint n, cl_device_id* ids, cl_uint* count) {
    const fake_platform& f = fakes[reinterpret_cast<uintptr_t>(id) - 1];
    // The type is a set of bits, so the counts add up: a platform with one of each has 1 device
    // for GPU alone and 2 for both.
    cl_uint have = 0;
    if (type & CL_DEVICE_TYPE_GPU) have += f.gpus;
    if (type & CL_DEVICE_TYPE_CPU) have += f.cpus;
    if (count != nullptr) *count = have;
    for (cl_uint i = 0; ids != nullptr && i < n && i < have; ++i)
        ids[i] = reinterpret_cast<cl_device_id>(static_cast<uintptr_t>(0x100 + i));
    return have == 0 ? CL_DEVICE_NOT_FOUND : CL_SUCCESS;
}

TEST(VmkDevice, PlatformAndDeviceChoice) {
    vmkEntryPoints table{};
    table.clGetPlatformIDs = fake_platform_ids;
    table.clGetPlatformInfo = fake_platform_info;
    table.clGetDeviceIDs = fake_device_ids;
    ns_util::rvcCErrHelp err;
    vmkDevice device(&err);
    device.SetEntryPoints(&table);

    fakes = {{"NVIDIA CUDA", 1, 0}, {"AMD Accelerated Parallel Processing", 1, 1}};
    EXPECT_EQ(static_cast<uint32_t>(device.Select(vmkDevicePolicy::intel_gpu)), 0xffc8ffd0u);
    // The second name matches Intel regardless of case, so the platform is found but has no GPU,
    // which gives 0xffc2ffd0 instead of 0xffc8ffd0. Its handle is index 1 plus one, hence 2.
    fakes = {{"AMD", 1, 0}, {"INTEL(R) OPENCL", 0, 4}};
    EXPECT_EQ(static_cast<uint32_t>(device.Select(vmkDevicePolicy::intel_gpu)), 0xffc2ffd0u);
    EXPECT_EQ(device.ChoosePlatform(vmkDevicePolicy::intel_gpu), reinterpret_cast<cl_platform_id>(2));
    fakes = {};
    EXPECT_EQ(static_cast<uint32_t>(device.Select(vmkDevicePolicy::any)), 0xffc8ffd0u);
    // Under the any policy a platform without devices is passed over, so the second one is chosen
    // for its single CPU.
    fakes = {{"Empty", 0, 0}, {"Portable Computing Language", 0, 1}};
    EXPECT_EQ(device.ChoosePlatform(vmkDevicePolicy::any), reinterpret_cast<cl_platform_id>(2));
}

}  // namespace
