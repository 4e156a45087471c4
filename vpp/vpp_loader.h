// The codec's holder of a video-processing interface: creates one through the
// library's creation function, initialises it and deletes it again. It lives
// beside the video-processing library (which builds on the codec utility
// library) because it creates that library's object.
//
// Threads: owned by one codec object and used from its thread.
#pragma once

#include "codec/util/result.h"
#include "vpp/vpp_interface.h"

#include <memory>

namespace ns_util {

class rvcCVppLoader {
public:
    using factory_fn = rvcResult (*)(ns_vpp::rvcIVpp** out);

    // A loader with an initialised interface; null with *result = site 71,
    // kind 68 when the interface cannot be created or its Init fails (then
    // nothing is kept). `factory` is the library's creation function unless a
    // test gives another.
    static rvcCVppLoader* Create(rvcResult* result, const ns_vpp::rvcVppInitParam* params,
                                 factory_fn factory = ns_vpp::rvcCreateVppInterface);
    virtual ~rvcCVppLoader();
    rvcCVppLoader(const rvcCVppLoader&) = delete;
    rvcCVppLoader& operator=(const rvcCVppLoader&) = delete;

    // Deletes the interface, creates and initialises a new one; on failure
    // site 71, kind 68 and no interface.
    rvcResult Reinit(const ns_vpp::rvcVppInitParam* params);
    // Init on the interface held; 0 when there is none.
    rvcResult Init(const ns_vpp::rvcVppInitParam* params);
    void Unload();
    ns_vpp::rvcIVpp* vpp() const { return vpp_.get(); }

private:
    explicit rvcCVppLoader(factory_fn factory) : factory_(factory) {}
    rvcResult Load(const ns_vpp::rvcVppInitParam* params);

    factory_fn factory_;
    std::unique_ptr<ns_vpp::rvcIVpp> vpp_;
};

}  // namespace ns_util
