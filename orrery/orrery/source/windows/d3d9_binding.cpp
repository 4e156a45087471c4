/*
 * Borrows the runtime's d3d9 loader, looks up the two creation functions in it by index, and hands
 * it back once per successful acquire.
 */
#include "orrery/orrery/source/windows/d3d9_binding.h"

#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/windows/software_device_modules.h"

namespace Orrery {

namespace {
constexpr size_t kCreate9 = 0, kCreate9Ex = 1;  // entries of the d3d9 loader
}

bool CD3d9Binding::Acquire() {
    if (loader_) return true;
    // Registration comes before the runtime is asked for the loader.
    RegisterSoftwareDeviceModules();
    loader_ = COrreryRuntime::Instance().AcquireD3d9Loader();
    return loader_ != nullptr;
}

void CD3d9Binding::Drop() {
    if (!loader_) return;
    COrreryRuntime::Instance().ReleaseD3d9Loader(loader_);
    // Clearing the pointer keeps the destructor's Drop from releasing the loader twice.
    loader_ = nullptr;
}

CD3d9Binding::Create9 CD3d9Binding::Direct3DCreate9() const {
    return loader_ ? loader_->EntryAs<Create9>(kCreate9) : nullptr;
}

CD3d9Binding::Create9Ex CD3d9Binding::Direct3DCreate9Ex() const {
    return loader_ ? loader_->EntryAs<Create9Ex>(kCreate9Ex) : nullptr;
}

}  // namespace Orrery
