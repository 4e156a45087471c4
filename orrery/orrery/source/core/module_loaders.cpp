/*
 * Resolves a loader description into a table of entry addresses. Each module name is looked up in
 * a process-wide registry of built-in modules first and, if it is not there, opened as a system or
 * program-folder library. CModuleLoader::Load fills two parallel module lists and then the entry
 * list in description order, so an index passed to Entry is a position in the description. The
 * registry has its own mutex, while the loader objects have none and depend on their caller's
 * lock.
 */
#include "orrery/orrery/source/core/module_loaders.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace Orrery {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct BuiltInTable {
    std::mutex mutex;
    std::map<std::string, BuiltInModule> modules;
};

BuiltInTable& BuiltIns() {
    static BuiltInTable table;
    return table;
}

// Copies the record out under the lock, so the caller can call its functions unlocked and a later
// erase does not touch the copy.
bool FindBuiltIn(const char* name, BuiltInModule* out) {
    BuiltInTable& t = BuiltIns();
    std::lock_guard<std::mutex> lk(t.mutex);
    auto it = t.modules.find(Lower(name));
    if (it == t.modules.end()) return false;
    *out = it->second;
    return true;
}

}  // namespace

void RegisterBuiltInModule(const char* module_name, const BuiltInModule* module) {
    BuiltInTable& t = BuiltIns();
    std::lock_guard<std::mutex> lk(t.mutex);
    // A record lacking either function counts as a removal, so FindBuiltIn never hands out a null
    // present or entry.
    if (module && module->present && module->entry)
        t.modules[Lower(module_name)] = *module;
    else
        t.modules.erase(Lower(module_name));
}

bool CModuleLoader::Load() {
    // Without this a second Load would append to the old lists and shift every index. The call is
    // virtual, so a started Media Foundation loader shuts its platform down here first.
    Unload();
    for (const char* name : spec_.modules) {
        BuiltInModule built_in;
        if (FindBuiltIn(name, &built_in)) {
            // A registered name has no fallback to a library: if it is not present now, the load
            // fails.
            if (!built_in.present()) return false;
            // The empty module keeps both lists in step: with module 0 built in and module 1 a
            // library, entries naming module 1 still find it at index 1.
            modules_.emplace_back();
            built_in_.push_back(built_in);
            continue;
        }
        compat::module module = spec_.search == ModuleSearch::system ? compat::module::load_system_module(name)
                                                                     : compat::module::load_program_module(name);
        if (!module.loaded()) return false;
        modules_.push_back(std::move(module));
        built_in_.emplace_back();
    }
    for (const LoaderEntry& entry : spec_.entries) {
        const BuiltInModule& built_in = built_in_[entry.module];
        void* address = built_in.entry ? built_in.entry(entry.name) : modules_[entry.module].symbol(entry.name);
        // A missing optional entry is stored as null, not skipped. In the DXGI description, a
        // missing CreateDXGIFactory1 leaves Entry(1) null and CreateDXGIFactory2 still at
        // Entry(2).
        if (address == nullptr && entry.required) return false;
        entries_.push_back(address);
    }
    return true;
}

void CModuleLoader::Unload() {
    entries_.clear();
    built_in_.clear();
    modules_.clear();
}

const LoaderSpec& MediaFoundationSpec() {
    // The number in each entry indexes the module list, so 2 means mfreadwrite.dll.
    // CMediaFoundationLoader calls positions 0 and 1 by number, so MFStartup and MFShutdown must
    // stay first.
    static const LoaderSpec spec{{"mfplat.dll", "mf.dll", "mfreadwrite.dll"},
                                 ModuleSearch::system,
                                 {{0, "MFStartup", true},
                                  {0, "MFShutdown", true},
                                  {0, "MFCreateAttributes", true},
                                  {1, "MFCreateDeviceSourceActivate", true},
                                  {2, "MFCreateSourceReaderFromMediaSource", true},
                                  {1, "MFEnumDeviceSources", true},
                                  {0, "MFCreateMediaType", true},
                                  {0, "MFTEnumEx", true},
                                  {0, "MFCreateSample", true},
                                  {0, "MFCreateAlignedMemoryBuffer", true}}};
    return spec;
}

const LoaderSpec& DxgiSpec() {
    static const LoaderSpec spec{{"dxgi.dll"},
                                 ModuleSearch::system,
                                 {{0, "CreateDXGIFactory", true},
                                  {0, "CreateDXGIFactory1", false},
                                  {0, "CreateDXGIFactory2", false}}};
    return spec;
}

const LoaderSpec& Direct3D9Spec() {
    // Both entries are optional, so Load can succeed with neither found; users must check for
    // null.
    static const LoaderSpec spec{
        {"d3d9.dll"}, ModuleSearch::system, {{0, "Direct3DCreate9", false}, {0, "Direct3DCreate9Ex", false}}};
    return spec;
}

const LoaderSpec& Direct3D11Spec() {
    static const LoaderSpec spec{{"d3d11.dll"}, ModuleSearch::system, {{0, "D3D11CreateDevice", true}}};
    return spec;
}

const LoaderSpec& DirectCompositionSpec() {
    static const LoaderSpec spec{{"dcomp.dll"}, ModuleSearch::system, {{0, "DCompositionCreateDevice", true}}};
    return spec;
}

const LoaderSpec& ScreenCaptureSpec() {
    static const LoaderSpec spec{{"kqrshare.dll"},
                                 ModuleSearch::program_folder,
                                 {{0, "kqr_create_capturer", true}, {0, "kqr_create_viewer", true}}};
    return spec;
}

const LoaderSpec& PngWriterSpec() {
    static const LoaderSpec spec{{"libpng.dll"},
                                 ModuleSearch::program_folder,
                                 {{0, "png_create_write_struct", true},
                                  {0, "png_create_info_struct", true},
                                  {0, "png_set_write_fn", true},
                                  {0, "png_set_IHDR", true},
                                  {0, "png_write_info", true},
                                  {0, "png_write_row", true},
                                  {0, "png_write_end", true},
                                  {0, "png_destroy_write_struct", true},
                                  {0, "png_get_io_ptr", true}}};
    return spec;
}

const LoaderSpec& TurboJpegSpec() {
    static const LoaderSpec spec{{"turbojpeg.dll"},
                                 ModuleSearch::program_folder,
                                 {{0, "TJBUFSIZEYUV", true},
                                  {0, "TJBUFSIZE", true},
                                  {0, "tjInitDecompress", true},
                                  {0, "tjInitCompress", true},
                                  {0, "tjDecompressHeader2", true},
                                  {0, "tjDecompressToYUV", true},
                                  {0, "tjCompressFromYUVPlanes", true},
                                  {0, "tjDestroy", true},
                                  {0, "tjGetErrorStr", true}}};
    return spec;
}

namespace {

using MFStartupFn = int32_t (*)(uint32_t version, uint32_t flags);
using MFShutdownFn = int32_t (*)();
constexpr uint32_t kMfVersion = 0x20070;
constexpr uint32_t kMfStartLite = 1;

}  // namespace

bool CMediaFoundationLoader::Load() {
    if (!CModuleLoader::Load()) return false;
    // A negative HRESULT is a failure. started_ then stays false, so Unload makes no shutdown call
    // without a successful start.
    if (EntryAs<MFStartupFn>(0)(kMfVersion, kMfStartLite) < 0) return false;
    started_ = true;
    return true;
}

// The shutdown runs before the base clears the entry table and lets the libraries go. The class's
// destructor calls this itself because in the base destructor the virtual call reaches only
// CModuleLoader::Unload.
void CMediaFoundationLoader::Unload() {
    if (started_) {
        if (auto shutdown = EntryAs<MFShutdownFn>(1)) shutdown();
        started_ = false;
    }
    CModuleLoader::Unload();
}

}  // namespace Orrery
