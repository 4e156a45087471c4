/*
 * Each binding holds at most one use of its slot's loader, so repeated Acquire calls still need
 * only one Drop.
 */
#include "orrery/orrery/source/windows/module_bindings.h"

#include "orrery/orrery/source/core/module_loaders.h"
#include "orrery/orrery/source/windows/software_device_modules.h"

namespace Orrery {

bool CLoaderBinding::Acquire() {
    if (loader_) return true;
    RegisterSoftwareDeviceModules();
    loader_ = COrreryRuntime::Instance().AcquireLoader(slot_);
    return loader_ != nullptr;
}

void CLoaderBinding::Drop() {
    if (!loader_) return;
    COrreryRuntime::Instance().ReleaseLoader(slot_, loader_);
    // Cleared so that a later Drop, such as the destructor's, does not return the same use twice.
    loader_ = nullptr;
}

void* CLoaderBinding::Entry(size_t index) const { return loader_ ? loader_->Entry(index) : nullptr; }

}  // namespace Orrery
