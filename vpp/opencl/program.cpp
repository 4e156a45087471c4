/*
 * Creates one cl_program for each embedded OpenCL source, compiles them for a single device, and
 * hands out the handles by group and index. Create must run before Build, because Build only walks
 * the handles that Create stored; Get answers from the same per-group lists. Release empties those
 * lists and also runs at the start of Create, so a repeated Create does not leave duplicates.
 */
#include "vpp/opencl/program.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ns_vmk {
namespace {

constexpr rvcResult code(uint32_t value) { return static_cast<rvcResult>(value); }

std::mutex override_lock;
std::string overrides[vmkProgramGroups][4];

// Returns a copy made under the lock, so a later vmkSetProgramSourceForTest cannot change the text
// while Create is using it. The index test keeps an index past the four override slots from
// reading outside the array.
std::string source_of(int group, int index) {
    {
        std::lock_guard<std::mutex> hold(override_lock);
        if (index < 4 && !overrides[group][index].empty()) return overrides[group][index];
    }
    return vmkProgramSource(group, index);
}

}  // namespace

void vmkSetProgramSourceForTest(int group, int index, const std::string& text) {
    if (group < 0 || group >= vmkProgramGroups || index < 0 || index >= 4) return;
    std::lock_guard<std::mutex> hold(override_lock);
    overrides[group][index] = text;
}

rvcResult vmkProgram::Create(const vmkEntryPoints* table) {
    if (table == nullptr) return code(0xff1dffbfu);
    // Stored before Release, which needs the table to free handles left by an earlier Create.
    cl_ = table;
    if (rvcResult rc = Release(); rc != 0) return rc;
    if (context_->Handle() == nullptr) return code(0xff11ffbfu);
    cl_device_id device = device_->Id();
    if (device == nullptr) return code(0xff0effd0u);
    for (int group = 0; group < vmkProgramGroups; ++group) {
        for (int i = 0; i < vmkProgramCount(group); ++i) {
            const std::string text = source_of(group, i);
            const char* pointer = text.c_str();
            const std::size_t length = text.size();
            cl_int err = CL_SUCCESS;
            cl_program program = cl_->clCreateProgramWithSource(context_->Handle(), 1, &pointer, &length, &err);
            if (err != CL_SUCCESS) {
                err_->Print(0, "[G];E;%d;%d,%s", 253, err, device_->Driver());
                return code(0xff02ffc9u);
            }
            // Pushed in index order, so the list position equals the index that Get takes. If a
            // later source fails, the handles already pushed stay here until Release.
            programs_[group].push_back(program);
        }
    }
    return 0;
}

rvcResult vmkProgram::Build() {
    if (cl_ == nullptr) return code(0xff1dffbfu);
    cl_device_id device = device_->Id();
    for (int group = 0; group < vmkProgramGroups; ++group) {
        for (std::size_t i = 0; i < programs_[group].size(); ++i) {
            cl_program program = programs_[group][i];
            // With no callback given, the call returns only once the build has finished, so the
            // log can be read straight away.
            const cl_int err = cl_->clBuildProgram(program, 1, &device, vmkBuildOptions, nullptr, nullptr);
            if (err == CL_SUCCESS) continue;
            std::size_t size = 0;
            if (cl_int e = cl_->clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
                e != CL_SUCCESS) {
                err_->Print(0, "[G];E;%d;%d,%s", 322, e, device_->Driver());
                return code(0xfebdffc9u);
            }
            std::string log(size + 1, '\0');
            if (cl_int e = cl_->clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
                e != CL_SUCCESS) {
                err_->Print(0, "[G];E;%d;%d,%s", 329, e, device_->Driver());
                return code(0xfeb6ffc9u);
            }
            log[size] = '\0';
            const char* found = std::strstr(log.c_str(), "error");
            std::string excerpt;
            // Keeps at most 31 characters of what precedes the first "error": a log beginning
            // "a.cl:3:5: error" yields "a.cl:3:5: ". With no match, or a match at the very start,
            // the excerpt stays empty.
            if (found != nullptr && found > log.c_str())
                excerpt.assign(log.c_str(), std::min<std::size_t>(static_cast<std::size_t>(found - log.c_str()), 31));
            err_->Print(0, "[G];E;%d;%d,%s,%d %d,%s", 341, err, excerpt.c_str(), group, static_cast<int>(i),
                        device_->Driver());
            return code(0xfea7ffc9u);
        }
    }
    return 0;
}

// A handle leaves its list only after the driver has released it, so a call after a failure
// resumes at the same handle. Empty lists succeed even before a table is set. The destructor does
// not call this, so the owner must.
rvcResult vmkProgram::Release() {
    for (auto& list : programs_) {
        while (!list.empty()) {
            if (cl_ == nullptr) return code(0xfe82ffc9u);
            const cl_int err = cl_->clReleaseProgram(list.front());
            if (err != CL_SUCCESS) {
                err_->Print(0, "[G];E;%d;%d,%s", 381, err, device_->Driver());
                return code(0xfe82ffc9u);
            }
            list.erase(list.begin());
        }
    }
    return 0;
}

cl_program vmkProgram::Get(int group, int index) const {
    if (group < 0 || group >= vmkProgramGroups || index < 0) return nullptr;
    const auto& list = programs_[group];
    return static_cast<std::size_t>(index) < list.size() ? list[static_cast<std::size_t>(index)] : nullptr;
}

}  // namespace ns_vmk
