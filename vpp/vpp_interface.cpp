/*
 * Keeps one algorithm object per id and routes processing, parameter and control calls to it. An
 * algorithm is built on the first call that names its id, is handed the shared thread wrapper,
 * error helper and stored value, and then lives in the map until Init, Uninit or destruction
 * clears it. The outer rvcCVppWrapper only forwards to the implementation and fails with a site
 * number of its own when there is none.
 */
#include "vpp/vpp_interface.h"

#include <new>

namespace ns_vpp {

namespace {

using ns_util::rvcFail;
namespace kind = ns_util::kind;

// Kinds of the interface's own failures (the site numbers only tell places apart).
constexpr uint32_t kind_null_block = 64;     // -64
constexpr uint32_t kind_missing = 65;        // -65
constexpr uint32_t kind_invalid_value = 67;  // -67

inline int32_t algo_of(rvcVppAlgoType packed) { return rvcVppAlgoId(packed); }
inline int32_t sub_of(rvcVppAlgoType packed) { return rvcVppAlgoSub(packed); }

}  // namespace

// --- rvcCVppWrapperImpl -------------------------------------------------------

rvcCVppWrapperImpl::rvcCVppWrapperImpl(algorithm_factory factory)
    : factory_(factory), threads_(std::make_unique<ns_util::rvcCThreadMgrWrapper>()) {}

rvcCVppWrapperImpl::~rvcCVppWrapperImpl() { Release(); }

void rvcCVppWrapperImpl::Release() {
    // Algorithms first: they may hold the pool wrapper or the error helper.
    algorithms_.clear();
    // Replaced rather than reset to null, because GetAlgorithm and Control use threads_ without a
    // check, also after Uninit. stored_value_ is not cleared here, so it outlives Init and Uninit.
    threads_ = std::make_unique<ns_util::rvcCThreadMgrWrapper>();
    err_.reset();
}

rvcResult rvcCVppWrapperImpl::Init(const rvcVppInitParam* params, void*) {
    // A repeated Init starts over: algorithms built earlier are destroyed along with the
    // parameters set on them.
    Uninit();
    err_ = std::make_unique<ns_util::rvcCErrHelp>(params ? params->callback : nullptr);
    return 0;
}

rvcResult rvcCVppWrapperImpl::Uninit() {
    Release();
    return 0;
}

// Finds or builds the algorithm for a key. A null from the factory is stored too, so an unserved
// id costs one factory call and later lookups answer null from the map.
rvcIVppAlgoBase* rvcCVppWrapperImpl::GetAlgorithm(int32_t key) {
    if (auto it = algorithms_.find(key); it != algorithms_.end()) return it->second.get();
    ++factory_calls_;
    std::unique_ptr<rvcIVppAlgoBase> algo(factory_ ? factory_(key) : nullptr);
    if (algo) {
        rvcResult r = 0;
        (void)threads_->Acquire(threads_->threads(), &r);
        // When Acquire fails the algorithm is still kept, just without the thread wrapper.
        if (!ns_util::rvcFailed(r)) algo->SetParam(vppparam::share_threads, threads_.get());
        if (err_) algo->SetParam(vppparam::err_help, err_.get());
        // Zero counts as not set. The algorithm receives the member's address, not a copy of the
        // number.
        if (stored_value_ != 0) algo->SetParam(vppparam::stored_value, &stored_value_);
    }
    // Taken before the move below, which leaves algo empty.
    rvcIVppAlgoBase* p = algo.get();
    algorithms_.emplace(key, std::move(algo));
    return p;
}

rvcResult rvcCVppWrapperImpl::Process(int32_t id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    id = algo_of(id);
    // A missing descriptor is a missing argument, for every algorithm.
    if (!in || !out) return rvcFail(70, kind_missing);
    // Bit 0 of the combined fields is set if one of them is odd: 0, 0, 1920 and 1081 give 1 and
    // fail. Id 5 is exempt.
    if (id != 5) {
        // Odd crop fields fail before anything is created.
        for (const rvcVppPicDesc* d : {in, out})
            if (((d->cropX | d->cropY | d->cropWidth | d->cropHeight) & 1) != 0) return rvcFail(71, kind_invalid_value);
    }
    rvcIVppAlgoBase* algo = GetAlgorithm(id);
    if (!algo) return rvcFail(72, kind_missing);
    // The algorithm gets copies; the output's extension block becomes the
    // 16-byte output crop rectangle (x, y, width, height), the input keeps its own.
    const rvcVppPicDesc in_copy = *in;
    rvcVppPicDesc out_copy = *out;
    int32_t out_rect[4] = {out->cropX, out->cropY, out->cropWidth, out->cropHeight};
    // out_rect lives on this stack frame, so the pointer is valid only until Process returns.
    out_copy.ext = out_rect;
    out_copy.extSize = static_cast<int32_t>(sizeof out_rect);
    const rvcResult r = algo->Process(&in_copy, &out_copy);
    if (ns_util::rvcFailed(r) && err_) err_->Print(1, "[P]=%d", r);
    return r;
}

// The id is used as the map key unmasked, so it must be a plain algorithm id; a packed word would
// be looked up as a different key.
rvcResult rvcCVppWrapperImpl::SetParam(int32_t id, int32_t param, void* value) {
    rvcIVppAlgoBase* algo = GetAlgorithm(id);
    return algo ? algo->SetParam(param, value) : rvcFail(73, kind_missing);
}

// The parameter id is limited to 0-255 here; larger ones such as 0x70001 need the three-argument
// form.
rvcResult rvcCVppWrapperImpl::SetParam(int32_t packed, void* value) {
    rvcIVppAlgoBase* algo = GetAlgorithm(algo_of(packed));
    return algo ? algo->SetParam(sub_of(packed), value) : rvcFail(74, kind_missing);
}

rvcResult rvcCVppWrapperImpl::GetParam(int32_t id, int32_t param, void* out) {
    rvcIVppAlgoBase* algo = GetAlgorithm(id);
    return algo ? algo->GetParam(param, out) : rvcFail(75, kind_missing);
}

rvcResult rvcCVppWrapperImpl::GetParam(int32_t packed, void* out) {
    rvcIVppAlgoBase* algo = GetAlgorithm(algo_of(packed));
    return algo ? algo->GetParam(sub_of(packed), out) : rvcFail(76, kind_missing);
}

// The interface's own codes are compared as whole words before the rest is split into algorithm
// and sub-operation.
rvcResult rvcCVppWrapperImpl::Control(int32_t code, void* a, void* b) {
    if (code == vppcontrol::share_threads) {
        if (!a) return 0;
        (void)threads_->Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(a));
        // Algorithms already built are given the wrapper again after the share; null entries stand
        // for ids without a class.
        for (auto& [key, algo] : algorithms_)
            if (algo) algo->SetParam(vppparam::share_threads, threads_.get());
        return 0;
    }
    if (code == vppcontrol::store_value) {
        if (!a) return rvcFail(77, kind_null_block);
        stored_value_ = *static_cast<int32_t*>(a);
        return 0;
    }
    rvcIVppAlgoBase* algo = GetAlgorithm(algo_of(code));
    return algo ? algo->Control(sub_of(code), a, b) : rvcFail(78, kind_missing);
}

// --- rvcCVppWrapper -----------------------------------------------------------

rvcCVppWrapper* rvcCVppWrapper::Create() {
    auto impl = std::unique_ptr<rvcCVppWrapperImpl>(new (std::nothrow) rvcCVppWrapperImpl());
    if (!impl) return nullptr;
    // If this allocation fails, impl still owns the implementation and frees it on return.
    return new (std::nothrow) rvcCVppWrapper(std::move(impl));
}

rvcResult rvcCVppWrapper::Init(const rvcVppInitParam* p, void* r) {
    return impl_ ? impl_->Init(p, r) : rvcFail(80, kind_missing);
}
rvcResult rvcCVppWrapper::Uninit() { return impl_ ? impl_->Uninit() : rvcFail(81, kind_missing); }
rvcResult rvcCVppWrapper::Process(int32_t id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) {
    return impl_ ? impl_->Process(id, in, out) : rvcFail(82, kind_missing);
}
rvcResult rvcCVppWrapper::SetParam(int32_t id, int32_t param, void* value) {
    return impl_ ? impl_->SetParam(id, param, value) : rvcFail(83, kind_missing);
}
rvcResult rvcCVppWrapper::SetParam(int32_t packed, void* value) {
    return impl_ ? impl_->SetParam(packed, value) : rvcFail(84, kind_missing);
}
rvcResult rvcCVppWrapper::GetParam(int32_t id, int32_t param, void* out) {
    return impl_ ? impl_->GetParam(id, param, out) : rvcFail(85, kind_missing);
}
rvcResult rvcCVppWrapper::GetParam(int32_t packed, void* out) {
    return impl_ ? impl_->GetParam(packed, out) : rvcFail(86, kind_missing);
}
rvcResult rvcCVppWrapper::Control(int32_t code, void* a, void* b) {
    return impl_ ? impl_->Control(code, a, b) : rvcFail(87, kind_missing);
}

// *out is written only on success, so a failed call leaves the caller's pointer as it was.
rvcResult rvcCreateVppInterface(rvcIVpp** out) {
    if (!out) return rvcFail(88, kind_missing);
    rvcCVppWrapper* w = rvcCVppWrapper::Create();
    if (!w) return ns_util::rvcErrorClass(rvcFail(89, kind::no_memory_object));
    *out = w;
    return 0;
}

}  // namespace ns_vpp
