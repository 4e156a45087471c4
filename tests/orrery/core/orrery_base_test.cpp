/*
 * Checks reference counting, interface queries, aggregation, the claim flag and the recursive
 * lock. A new object has a count of zero, so its creator must take a reference, directly or
 * through com_ptr, before using it. Plain keeps its own count, while Inner passes its counting and
 * queries to an outer object, which is Owner or, without one, itself. Leaks are found by comparing
 * the live object count with its value at the start of the test, so objects alive elsewhere don't
 * matter.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace {

using namespace Orrery;

constexpr IID kIidOther{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class ISecond : public IKplUnknown {
public:
    virtual int Value() = 0;

protected:
    // Not public, so nobody can delete an object through this interface; it ends through Release.
    ~ISecond() = default;
};

// A plain object with a second interface; counts its final releases and may
// call back into itself from the hook.
class Plain : public CKplUnknown, public ISecond {
public:
    // The counter is written during the last Release, so it must outlive the object.
    explicit Plain(int* final_releases, bool touch_in_hook = false)
        : final_releases_(final_releases), touch_in_hook_(touch_in_hook) {}
    // A null out goes on to the base, which refuses it. The root interface is also left to the
    // base, so it's the same pointer whichever interface is asked.
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out != nullptr && iid == kIidOther) return Answer(static_cast<ISecond*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Both bases declare AddRef and Release. Overriding them once for both makes every interface
    // share a single count.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    int Value() override { return 7; }

protected:
    void FinalRelease() override {
        ++*final_releases_;
        if (touch_in_hook_) {
            // Helpers that call back during disconnection: must not destroy twice.
            AddRef();
            Release();
        }
    }

private:
    int* final_releases_;
    bool touch_in_hook_;
};

// An aggregatable object whose further interface forwards to the outer unknown.
class Inner : public CKplUnknown2, public ISecond {
public:
    explicit Inner(IKplUnknown* outer) : CKplUnknown2(outer) {}
    // The reference for ISecond lands on the outer object, because AddRef below forwards there;
    // the inner count doesn't move.
    ErrorCode NonDelegatingQueryInterface(const IID& iid, void** out) override {
        if (out != nullptr && iid == kIidOther) return Answer(static_cast<ISecond*>(this), out);
        return CKplUnknown2::NonDelegatingQueryInterface(iid, out);
    }
    ErrorCode QueryInterface(const IID& iid, void** out) override { return Outer()->QueryInterface(iid, out); }
    uint32_t AddRef() override { return Outer()->AddRef(); }
    uint32_t Release() override { return Outer()->Release(); }
    int Value() override { return 9; }
};

// An owner that answers the inner object's interface through it.
class Owner : public CKplUnknown {
public:
    // The owner holds its inner object by the non-delegating count. A plain AddRef would be
    // forwarded to the owner, which would then hold a reference to itself and never be destroyed.
    Owner() : inner_(new Inner(this)) { inner_->NonDelegatingAddRef(); }
    ~Owner() override { inner_->NonDelegatingRelease(); }
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        // Must be the non-delegating query: the plain one forwards to the outer object, which is
        // this one, and would recurse without end.
        if (out != nullptr && iid == kIidOther) return inner_->NonDelegatingQueryInterface(iid, out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // Borrowed: no reference is added, so the pointer is good only while the owner lives.
    Inner* inner() { return inner_; }

private:
    Inner* inner_;
};

// Reads the count by taking a reference and dropping it again. The caller must hold a reference,
// since otherwise the Release here would be the last one and destroy the object.
uint32_t Count(IKplUnknown* object) {
    object->AddRef();
    return object->Release();
}

TEST(OrreryBase, FirstReferenceIsTheCreatorsAndFinalReleaseRunsOnce) {
    const int32_t live_before = CKplUnknown::GetLiveObjectCount();
    for (bool touch : {false, true}) {
        int finals = 0;
        auto* object = new Plain(&finals, touch);
        EXPECT_EQ(object->AddRef(), 1u);
        EXPECT_EQ(object->AddRef(), 2u);
        EXPECT_EQ(object->Release(), 1u);
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(finals, 1) << "touch in hook " << touch;
    }
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live_before);
}

TEST(OrreryBase, QueryInterfaceAnswers) {
    int finals = 0;
    auto object = com_ptr<Plain>(new Plain(&finals));
    EXPECT_EQ(object->QueryInterface(IID_IKplUnknown, nullptr), err::null_out);
    // The cast picks one of the two IKplUnknown bases of Plain; without it the conversion would be
    // ambiguous.
    EXPECT_EQ(Count(static_cast<ISecond*>(object.get())), 1u) << "a refused query takes no reference";

    // Starts as a non-null value, so the test can see that a refused query clears it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object->QueryInterface(IID{0xDEAD, 0, 0, {}}, &out), err::no_interface);
    EXPECT_EQ(out, nullptr);

    // The root interface is the same pointer whichever interface is asked.
    com_ptr<ISecond> second;
    ASSERT_EQ(object.query(kIidOther, second), err::ok);
    EXPECT_EQ(second->Value(), 7);
    com_ptr<IKplUnknown> root_a, root_b;
    ASSERT_EQ(object.query(IID_IKplUnknown, root_a), err::ok);
    ASSERT_EQ(second.query(IID_IKplUnknown, root_b), err::ok);
    EXPECT_EQ(root_a.get(), root_b.get());
    // The four are object, second, root_a and root_b.
    EXPECT_EQ(Count(static_cast<ISecond*>(object.get())), 4u);
}

TEST(OrreryBase, AggregatedObjectIsCountedAndQueriedThroughItsOwner) {
    const int32_t live_before = CKplUnknown::GetLiveObjectCount();
    {
        auto owner = com_ptr<Owner>(new Owner());
        EXPECT_EQ(Count(owner.get()), 1u);
        com_ptr<ISecond> second;
        ASSERT_EQ(owner.query(kIidOther, second), err::ok);
        EXPECT_EQ(second->Value(), 9);
        EXPECT_EQ(Count(owner.get()), 2u) << "the inner interface counts on the owner";
        // One reference is from Owner's constructor and one from this call. It has to be dropped
        // again, or the inner object would outlive its owner.
        EXPECT_EQ(owner->inner()->NonDelegatingAddRef(), 2u) << "the inner count was untouched";
        owner->inner()->NonDelegatingRelease();

        // Asking the inner interface for the root gives the owner's root.
        com_ptr<IKplUnknown> via_inner, via_owner;
        ASSERT_EQ(second.query(IID_IKplUnknown, via_inner), err::ok);
        ASSERT_EQ(owner.query(IID_IKplUnknown, via_owner), err::ok);
        EXPECT_EQ(via_inner.get(), via_owner.get());
    }
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live_before);
}

TEST(OrreryBase, ObjectWithoutOwnerIsItsOwnOuter) {
    auto* inner = new Inner(nullptr);
    EXPECT_EQ(inner->AddRef(), 1u);
    void* root = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IKplUnknown, &root), err::ok);
    EXPECT_EQ(root, inner->Outer());
    // The count was 1 after AddRef and 2 after the query, so this leaves 1 and the Release below
    // destroys the object.
    EXPECT_EQ(static_cast<IKplUnknown*>(root)->Release(), 1u);
    EXPECT_EQ(inner->Release(), 0u);
}

TEST(OrreryBase, ClaimFlagIsTakenOnce) {
    int32_t flag = 0;
    EXPECT_TRUE(TryClaimFlag(&flag));
    EXPECT_FALSE(TryClaimFlag(&flag));
    ClearFlag(&flag);
    EXPECT_TRUE(TryClaimFlag(&flag));
}

TEST(OrreryBase, ReferencesMayBeTakenAndDroppedOnAnyThread) {
    const int32_t live_before = CKplUnknown::GetLiveObjectCount();
    int finals = 0;
    auto* object = new Plain(&finals);
    // Held while the threads run, so their pairs move the count between 1 and higher values.
    // Without it the first Release in a thread could destroy the object under the others.
    object->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finals, 0);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(finals, 1);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live_before);
}

TEST(OrreryBase, LockIsRecursiveForItsOwnerAndExcludesOthers) {
    CCriticalSection section;
    section.Init(0);
    int64_t shared = 0;  // guarded by section
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                CAutoLock outer(section);
                const int64_t before = shared;
                {
                    CAutoLock inner(section);  // the owner enters again
                    shared = before + 1;
                }
                // Checked after the inner lock is gone but with the outer one still held. If
                // leaving the inner lock gave up the section, another thread could change shared
                // before this line.
                EXPECT_EQ(shared, before + 1) << "nobody else ran inside the section";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared, 4 * 5000);
}

}  // namespace
