/*
 * Tests how the loader creates, replaces and deletes the interface it owns. One test lets it build
 * the library's own wrapper; the other passes Create a factory that returns a fake. The factory is
 * a plain function with no context argument, so the fake reports its constructions, deletions and
 * Init calls through the global g_fake, which also tells it how to answer. That state outlives a
 * test, so it has to be reset before the counts mean anything.
 */
#include "vpp/vpp_loader.h"

#include <gtest/gtest.h>

using namespace ns_util;
using ns_vpp::rvcIVpp;
using ns_vpp::rvcVppInitParam;

namespace {

// A stand-in interface that counts its lives and answers Init as told.
struct fake_counts {
    int made = 0;
    int deleted = 0;
    int inits = 0;
    rvcResult init_answer = 0;
    bool factory_fails = false;
    const rvcVppInitParam* last_params = nullptr;
};
fake_counts g_fake;

class fake_vpp final : public rvcIVpp {
public:
    fake_vpp() { ++g_fake.made; }
    ~fake_vpp() override { ++g_fake.deleted; }
    rvcResult Init(const rvcVppInitParam* params, void* reserved) override {
        ++g_fake.inits;
        g_fake.last_params = params;
        EXPECT_EQ(reserved, nullptr);
        return g_fake.init_answer;
    }
    rvcResult Uninit() override { return 0; }
    rvcResult Process(int32_t, const rvcVppPicDesc*, const rvcVppPicDesc*) override { return 0; }
    rvcResult SetParam(int32_t, int32_t, void*) override { return 0; }
    rvcResult SetParam(int32_t, void*) override { return 0; }
    rvcResult GetParam(int32_t, int32_t, void*) override { return 0; }
    rvcResult GetParam(int32_t, void*) override { return 0; }
    rvcResult Control(int32_t, void*, void*) override { return 0; }
};

// On failure nothing is constructed and *out stays as it was, so made does not move.
rvcResult fake_factory(rvcIVpp** out) {
    if (g_fake.factory_fails) return rvcFail(89, kind::no_memory_object);
    *out = new fake_vpp();
    return 0;
}

}  // namespace

TEST(VppLoader, CreatesTheLibrarysInterface) {
    rvcVppInitParam params;
    // Starts non-zero, so the 0 below proves that Create wrote the result.
    rvcResult r = 1;
    std::unique_ptr<rvcCVppLoader> loader(rvcCVppLoader::Create(&r, &params));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(r, 0);
    ASSERT_NE(loader->vpp(), nullptr);
    EXPECT_NE(dynamic_cast<ns_vpp::rvcCVppWrapper*>(loader->vpp()), nullptr);
    EXPECT_EQ(loader->Init(&params), 0);
    EXPECT_EQ(loader->Reinit(&params), 0);
    EXPECT_NE(loader->vpp(), nullptr);
}

// Every way the interface can fail to come up gives site 71, kind 68, and
// leaves nothing alive.
TEST(VppLoader, FailuresLeaveNoInterface) {
    g_fake = {};
    rvcVppInitParam params;
    rvcResult r = 0;

    g_fake.factory_fails = true;
    EXPECT_EQ(rvcCVppLoader::Create(&r, &params, fake_factory), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFB8FFBCu);
    g_fake.factory_fails = false;

    g_fake.init_answer = rvcFail(5, kind::bad_value);
    r = 0;
    EXPECT_EQ(rvcCVppLoader::Create(&r, &params, fake_factory), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFB8FFBCu);
    // The failing factory built nothing, so the one object counted is that of the failed Init, and
    // it was deleted.
    EXPECT_EQ(g_fake.made, 1);
    EXPECT_EQ(g_fake.deleted, 1);
    EXPECT_EQ(g_fake.last_params, &params);

    g_fake.init_answer = 0;
    std::unique_ptr<rvcCVppLoader> loader(rvcCVppLoader::Create(&r, &params, fake_factory));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_fake.made, 2);

    // Reinit replaces the interface; a failed one leaves none, and Init then does nothing.
    EXPECT_EQ(loader->Reinit(&params), 0);
    // Object 1 fell to the failed Init, object 2 came from Create, and object 3 has just replaced
    // it.
    EXPECT_EQ(g_fake.made, 3);
    EXPECT_EQ(g_fake.deleted, 2);
    g_fake.init_answer = rvcFail(5, kind::bad_value);
    EXPECT_EQ(static_cast<uint32_t>(loader->Reinit(&params)), 0xFFB8FFBCu);
    EXPECT_EQ(loader->vpp(), nullptr);
    // The old object goes and a fourth is made and deleted, so both counts stand at 4.
    EXPECT_EQ(g_fake.made, g_fake.deleted);
    const int inits = g_fake.inits;
    EXPECT_EQ(loader->Init(&params), 0);
    EXPECT_EQ(g_fake.inits, inits);

    g_fake.init_answer = 0;
    EXPECT_EQ(loader->Reinit(&params), 0);
    loader.reset();  // the destructor unloads
    EXPECT_EQ(g_fake.made, g_fake.deleted);
}
