#include "common/platform/util/h/ref_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct probe_t : kpl::ref_count_t<kpl::null_lock> {
    explicit probe_t(int* deleted) : deleted_(deleted) {}
    ~probe_t() override { ++*deleted_; }
    int* deleted_;
};

struct probe_st_t : kpl::ref_count_t<kpl::null_lock_checker> {
    explicit probe_st_t(int* deleted) : deleted_(deleted) {}
    ~probe_st_t() override { ++*deleted_; }
    int* deleted_;
};

// Two interfaces over one count.
struct first_it : virtual kpl::ref_count_it {
    virtual int first() = 0;
};
struct second_it : virtual kpl::ref_count_it {
    virtual int second() = 0;
};
constexpr uint64_t iid_second = 0x5ec0;

struct multi_t : first_it, second_it, kpl::ref_count_t<kpl::null_lock> {
    explicit multi_t(int* deleted) : deleted_(deleted) {}
    ~multi_t() override { ++*deleted_; }
    int first() override { return 1; }
    int second() override { return 2; }
    void* query(uint64_t iid) override {
        if (iid == kpl::iid_identity) return static_cast<first_it*>(this);
        if (iid == iid_second) return static_cast<second_it*>(this);
        return ref_count_t::query(iid);
    }
    int* deleted_;
};

template <class T>
void check_count_cycle() {
    int deleted = 0;
    T* p = new T(&deleted);
    EXPECT_EQ(p->ref_count(), 0u);
    EXPECT_EQ(p->add_ref(), 1u);
    EXPECT_EQ(p->add_ref(), 2u);
    EXPECT_EQ(p->release(), 1u);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(p->release(), 0u);
    EXPECT_EQ(deleted, 1);
}

TEST(RefCount, CountCycleDeletesOnLastRelease) {
    check_count_cycle<probe_t>();
    check_count_cycle<probe_st_t>();
}

TEST(RefCount, AnswersOwnIdsAndNullForOthers) {
    int deleted = 0;
    kpl::ref_auto_ptr<probe_t> p = kpl::make_ref<probe_t>(&deleted);
    EXPECT_EQ(p->query(kpl::iid_ref_count), static_cast<kpl::ref_count_it*>(p.get()));
    EXPECT_EQ(p->query(kpl::iid_identity), static_cast<kpl::ref_count_it*>(p.get()));
    EXPECT_EQ(p->query(0x1234), nullptr);
}

TEST(RefCount, EveryInterfaceSeesOneCount) {
    int deleted = 0;
    auto* obj = new multi_t(&deleted);
    first_it* a = obj;
    auto* b = static_cast<second_it*>(a->query(iid_second));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->second(), 2);
    auto* rc = static_cast<kpl::ref_count_it*>(b->query(kpl::iid_ref_count));
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->add_ref(), 1u);
    EXPECT_EQ(a->ref_count(), 1u);
    EXPECT_EQ(b->add_ref(), 2u);
    EXPECT_EQ(a->query(kpl::iid_identity), b->query(kpl::iid_identity));
    EXPECT_EQ(a->release(), 1u);
    EXPECT_EQ(rc->release(), 0u);
    EXPECT_EQ(deleted, 1);
}

TEST(RefCount, InterlockedCountSurvivesManyThreads) {
    int deleted = 0;
    auto* p = new probe_t(&deleted);
    p->add_ref();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([p] {
            for (int i = 0; i < 10000; ++i) {
                p->add_ref();
                p->release();
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(p->ref_count(), 1u);
    EXPECT_EQ(p->release(), 0u);
    EXPECT_EQ(deleted, 1);
}

TEST(RefAutoPtr, CopiesRetainAndResetsRelease) {
    int deleted = 0;
    {
        kpl::ref_auto_ptr<probe_t> a(new probe_t(&deleted));
        EXPECT_EQ(a->ref_count(), 1u);
        kpl::ref_auto_ptr<probe_t> b = a;
        EXPECT_EQ(a->ref_count(), 2u);
        kpl::ref_auto_ptr<probe_t> c;
        c = b;
        EXPECT_EQ(a->ref_count(), 3u);
        c = std::move(b);
        EXPECT_EQ(a->ref_count(), 2u);
        c.reset();
        EXPECT_EQ(a->ref_count(), 1u);
        kpl::ref_auto_ptr<probe_t> empty;
        empty.reset();  // nothing happens
        EXPECT_FALSE(empty);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(ThreadChecker, RecordsConstructingThread) {
    int deleted = 0;
    uint32_t here = 0, there = 0;
    {
        probe_st_t a(&deleted);
        here = a.owner_thread_id();
        std::thread([&] {
            probe_st_t b(&deleted);
            there = b.owner_thread_id();
        }).join();
    }
    EXPECT_NE(here, 0u);
    EXPECT_NE(here, there);
}

}  // namespace
