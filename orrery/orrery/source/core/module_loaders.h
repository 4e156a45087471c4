// Optional components loaded by name when first needed, so the program runs
// without them and degrades instead of failing. Each loader resolves its entry
// points in order and stops at the first missing module or required entry.
// Loaders are loaded and unloaded under their runtime slot's lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "compat/module/module.h"

namespace Orrery {

enum class ModuleSearch { system, program_folder };

struct LoaderEntry {
    unsigned module;  // index into the loader's modules
    const char* name;
    bool required;
};

struct LoaderSpec {
    std::vector<const char*> modules;  // Windows names, mapped to shared libraries
    ModuleSearch search;
    std::vector<LoaderEntry> entries;
};

// A module this process serves itself instead of loading a library: whether
// it is there now, and its entry points by name (null for a missing one).
struct BuiltInModule {
    bool (*present)() = nullptr;
    void* (*entry)(const char* name) = nullptr;
};
// Loaders asking for `module_name` ("x.dll", any case) get this module from
// then on; null forgets it.
void RegisterBuiltInModule(const char* module_name, const BuiltInModule* module);

class CModuleLoader {
public:
    explicit CModuleLoader(const LoaderSpec& spec) : spec_(spec) {}
    virtual ~CModuleLoader() { Unload(); }
    CModuleLoader(const CModuleLoader&) = delete;
    CModuleLoader& operator=(const CModuleLoader&) = delete;

    // False at the first missing module or required entry point (call Unload then).
    virtual bool Load();
    virtual void Unload();
    // The entry point at `index` of its loader description; null when absent or not loaded.
    void* Entry(size_t index) const { return index < entries_.size() ? entries_[index] : nullptr; }
    template <class Function>
    Function EntryAs(size_t index) const {
        return reinterpret_cast<Function>(Entry(index));
    }

protected:
    const LoaderSpec& spec_;

private:
    std::vector<compat::module> modules_;
    std::vector<BuiltInModule> built_in_;  // parallel to modules_; present null for a library
    std::vector<void*> entries_;
};

// The loaders of the graph's optional components.
const LoaderSpec& MediaFoundationSpec();
const LoaderSpec& DxgiSpec();
const LoaderSpec& Direct3D9Spec();
const LoaderSpec& Direct3D11Spec();
const LoaderSpec& DirectCompositionSpec();
const LoaderSpec& ScreenCaptureSpec();  // "kqrshare.dll"
const LoaderSpec& PngWriterSpec();      // "libpng.dll"
const LoaderSpec& TurboJpegSpec();      // "turbojpeg.dll"

// Media Foundation also starts the platform after loading and shuts it down
// before unloading.
class CMediaFoundationLoader final : public CModuleLoader {
public:
    CMediaFoundationLoader() : CModuleLoader(MediaFoundationSpec()) {}
    ~CMediaFoundationLoader() override { Unload(); }
    bool Load() override;
    void Unload() override;

private:
    bool started_ = false;
};

}  // namespace Orrery
