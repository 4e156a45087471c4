// The video-processing interface: the one public object of the library. It
// creates each algorithm by id on first use, keeps it until Uninit and
// forwards calls to it.
//
// Threads: the interface takes no lock; calls on one interface come from one
// thread at a time (each user keeps its own interface). Algorithms may run
// jobs on the interface's pool inside a call.
#pragma once

#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"
#include "vpp/vpp_algo_base.h"

#include <cstdint>
#include <map>
#include <memory>

namespace ns_vpp {

// Five words; only the third, the event sink, is read.
struct rvcVppInitParam {
    uint64_t reserved0 = 0;
    uint64_t reserved1 = 0;
    ns_util::rvcIEventCallBack* callback = nullptr;
    uint64_t reserved3 = 0;
    uint64_t reserved4 = 0;
};

// Control codes the interface handles itself.
namespace vppcontrol {
inline constexpr int32_t share_threads = 0x70000001;
inline constexpr int32_t store_value = 0x70000004;
}  // namespace vppcontrol

class rvcIVpp {
public:
    virtual ~rvcIVpp() = default;
    virtual rvcResult Init(const rvcVppInitParam* params, void* reserved) = 0;
    virtual rvcResult Uninit() = 0;
    virtual rvcResult Process(rvcVppAlgoType id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) = 0;
    virtual rvcResult SetParam(rvcVppAlgoType id, int32_t param, void* value) = 0;
    // `packed`: algorithm in bits 0-23, parameter id in bits 24-31.
    virtual rvcResult SetParam(rvcVppAlgoType packed, void* value) = 0;
    virtual rvcResult GetParam(rvcVppAlgoType id, int32_t param, void* out) = 0;
    virtual rvcResult GetParam(rvcVppAlgoType packed, void* out) = 0;
    virtual rvcResult Control(rvcVppAlgoType code, void* a, void* b) = 0;
};

class rvcCVppWrapperImpl final : public rvcIVpp {
public:
    // Builds an algorithm for an id (null when none serves it); the library's
    // factory unless a test gives another.
    using algorithm_factory = rvcIVppAlgoBase* (*)(int32_t id);

    explicit rvcCVppWrapperImpl(algorithm_factory factory = rvcCreateVppAlgorithm);
    ~rvcCVppWrapperImpl() override;

    rvcResult Init(const rvcVppInitParam* params, void* reserved) override;
    rvcResult Uninit() override;
    rvcResult Process(rvcVppAlgoType id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(rvcVppAlgoType id, int32_t param, void* value) override;
    rvcResult SetParam(rvcVppAlgoType packed, void* value) override;
    rvcResult GetParam(rvcVppAlgoType id, int32_t param, void* out) override;
    rvcResult GetParam(rvcVppAlgoType packed, void* out) override;
    rvcResult Control(rvcVppAlgoType code, void* a, void* b) override;

    // How often the factory was asked (for tests of the remembered ids).
    int32_t factory_calls() const { return factory_calls_; }

private:
    rvcIVppAlgoBase* GetAlgorithm(int32_t key);
    void Release();

    algorithm_factory factory_;
    std::map<int32_t, std::unique_ptr<rvcIVppAlgoBase>> algorithms_;
    // Replaced by a fresh one on Uninit, which lets the pool go (deleted
    // only when this interface created it).
    std::unique_ptr<ns_util::rvcCThreadMgrWrapper> threads_;
    std::unique_ptr<ns_util::rvcCErrHelp> err_;
    int32_t stored_value_ = 0;
    int32_t factory_calls_ = 0;
};

class rvcCVppWrapper final : public rvcIVpp {
public:
    static rvcCVppWrapper* Create();
    explicit rvcCVppWrapper(std::unique_ptr<rvcCVppWrapperImpl> impl) : impl_(std::move(impl)) {}

    rvcResult Init(const rvcVppInitParam* params, void* reserved) override;
    rvcResult Uninit() override;
    rvcResult Process(rvcVppAlgoType id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(rvcVppAlgoType id, int32_t param, void* value) override;
    rvcResult SetParam(rvcVppAlgoType packed, void* value) override;
    rvcResult GetParam(rvcVppAlgoType id, int32_t param, void* out) override;
    rvcResult GetParam(rvcVppAlgoType packed, void* out) override;
    rvcResult Control(rvcVppAlgoType code, void* a, void* b) override;

    rvcCVppWrapperImpl* impl() const { return impl_.get(); }

private:
    std::unique_ptr<rvcCVppWrapperImpl> impl_;
};

// Creates an interface into *out (0), kind -65 for a null `out`, -16 when it
// cannot be created.
rvcResult rvcCreateVppInterface(rvcIVpp** out);

}  // namespace ns_vpp
