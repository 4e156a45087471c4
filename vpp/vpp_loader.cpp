/*
 * Builds an interface, initialises it and stores it only once that Init succeeds; first creation
 * and re-creation share this path.
 */
#include "vpp/vpp_loader.h"

#include <new>

namespace ns_util {

namespace {
constexpr rvcResult kLoadFailed = rvcFail(71, kind::bad_init);
}

rvcCVppLoader* rvcCVppLoader::Create(rvcResult* result, const ns_vpp::rvcVppInitParam* params, factory_fn factory) {
    std::unique_ptr<rvcCVppLoader> loader(new (std::nothrow) rvcCVppLoader(factory));
    rvcResult r = loader ? loader->Load(params) : kLoadFailed;
    if (result) *result = r;
    // On failure the unique_ptr still owns any loader made and deletes it on return.
    return r == 0 ? loader.release() : nullptr;
}

rvcCVppLoader::~rvcCVppLoader() { Unload(); }

rvcResult rvcCVppLoader::Load(const ns_vpp::rvcVppInitParam* params) {
    ns_vpp::rvcIVpp* made = nullptr;
    if (!factory_ || factory_(&made) != 0 || !made) return kLoadFailed;
    // Owned before Init runs, so a failed Init deletes the new interface and leaves vpp_
    // untouched.
    std::unique_ptr<ns_vpp::rvcIVpp> vpp(made);
    if (vpp->Init(params, nullptr) != 0) return kLoadFailed;
    vpp_ = std::move(vpp);
    return 0;
}

rvcResult rvcCVppLoader::Reinit(const ns_vpp::rvcVppInitParam* params) {
    Unload();
    return Load(params);
}

rvcResult rvcCVppLoader::Init(const ns_vpp::rvcVppInitParam* params) {
    // The interface's own result is returned, not kLoadFailed, and a failure here leaves it held.
    return vpp_ ? vpp_->Init(params, nullptr) : 0;
}

void rvcCVppLoader::Unload() { vpp_.reset(); }

}  // namespace ns_util
