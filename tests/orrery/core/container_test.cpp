/*
 * Exercises a key-value store whose items carry a numeric type tag, together with the free
 * functions that copy and clear a single value. Ownership runs through the tests: a value owns its
 * blob bytes and holds a reference on its object, so copying duplicates the bytes or adds a
 * reference, and clearing undoes it. A container gives up an object in the same way when the item
 * is replaced or the container is destroyed. Typed getters demand the exact tag. A locked store
 * can still be read, but refuses changes until it is reset.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "tests/orrery/core/graph_test_support.h"

namespace {

using namespace Orrery;

// Puts the number in the lowest byte of Data1, which is the first byte in memory on a
// little-endian machine. The ordering test depends on this.
constexpr IID Key(uint8_t first) { return IID{first, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}; }
constexpr IID kKey = {0x2CB90F9A, 0x6DCB, 0x4213, {0x8C, 0xD1, 0x22, 0x90, 0xC5, 0xFA, 0x11, 0x9C}};

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
// The caller receives the sole reference through the com_ptr.
com_ptr<IContainer> NewContainer() {
    com_ptr<IContainer> container;
    EXPECT_EQ(CreateContainer(container.put()), err::ok);
    return container;
}

// Key(n) holds the type whose tag is n, from 1 for bool to 8 for pointer, which lets one loop
// check the tags. The 64-bit value has bits in both halves, so a cut to 32 bits would show, and
// the two fractions are exact in binary, so plain equality is right.
TEST(Container, EachTypeRoundTripsWithItsTag) {
    auto c = NewContainer();
    auto object = graph_test::Element::Make();
    int anchor = 0;
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(c->SetBool(Key(1), true), err::ok);
    ASSERT_EQ(c->SetInt32(Key(2), -5), err::ok);
    ASSERT_EQ(c->SetUInt64(Key(3), 0xFFFFFFFF00000001ull), err::ok);
    ASSERT_EQ(c->SetFloat(Key(4), 1.5f), err::ok);
    ASSERT_EQ(c->SetDouble(Key(5), -2.25), err::ok);
    ASSERT_EQ(c->SetBlob(Key(6), bytes, 3), err::ok);
    ASSERT_EQ(c->SetUnknown(Key(7), static_cast<IVideoInput*>(object.get())), err::ok);
    ASSERT_EQ(c->SetPointer(Key(8), &anchor), err::ok);

    for (int tag = 1; tag <= 8; ++tag) {
        int32_t stored = -1;
        ASSERT_EQ(c->GetItemType(Key(static_cast<uint8_t>(tag)), &stored), err::ok);
        EXPECT_EQ(stored, tag);
    }
    bool b = false;
    int32_t i = 0;
    uint64_t u = 0;
    float f = 0;
    double d = 0;
    uint32_t size = 0;
    void* p = nullptr;
    EXPECT_EQ(c->GetBool(Key(1), &b), err::ok);
    EXPECT_TRUE(b);
    EXPECT_EQ(c->GetInt32(Key(2), &i), err::ok);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(c->GetUInt64(Key(3), &u), err::ok);
    EXPECT_EQ(u, 0xFFFFFFFF00000001ull);
    EXPECT_EQ(c->GetFloat(Key(4), &f), err::ok);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(c->GetDouble(Key(5), &d), err::ok);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(c->GetBlobSize(Key(6), &size), err::ok);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(c->GetPointer(Key(8), &p), err::ok);
    EXPECT_EQ(p, &anchor);
    com_ptr<IVideoInput> input;
    // The object is asked for the named interface, and the reference that comes with the answer is
    // released by the com_ptr.
    EXPECT_EQ(c->GetUnknown(Key(7), IID_IVideoInput, input.put_void()), err::ok);
    EXPECT_NE(input.get(), nullptr);
}

TEST(Container, CopyValueFollowsTheRuleOfEachTag) {
    int anchor = 0;
    uint8_t bytes[] = {7, 8, 9};
    struct Case {
        int32_t tag;
        bool copied;  // else the target is left empty
    };
    // Tag 7, the object, is left out here and tested below with its reference count. An unknown
    // tag still makes CopyValue return true, but the target ends up empty. With 0x107 the low byte
    // is 7, so the tag must be compared whole and not by its low byte.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, true}, Case{4, true}, Case{5, true},
                         Case{6, true}, Case{8, true}, Case{9, false}, Case{-1, false}, Case{0x107, false}}) {
        SCOPED_TRACE(c.tag);
        ContainerValue source;
        ZeroValue(&source);
        source.tag = c.tag;
        // The pattern fills all eight payload bytes, because the copy must carry the entire
        // payload even for a narrow type such as bool, and also for tag 0.
        source.payload.u64 = 0x0102030405060708ull;
        if (c.tag == static_cast<int32_t>(ValueTag::blob)) {
            // The payload is later compared as 64 bits, so bytes that the length may not cover are
            // cleared first.
            source.payload.u64 = 0;
            source.payload.length = sizeof(bytes);
            source.data = bytes;
        } else if (c.tag == static_cast<int32_t>(ValueTag::pointer) || c.tag == 9) {
            source.payload.pointer = &anchor;
        }
        // The target holds a blob of its own beforehand: copying frees it first.
        ContainerValue target;
        ZeroValue(&target);
        const uint8_t old[] = {1};
        // The data of this value, like that of the blob source, points to a local array. Neither
        // may be passed to ClearValue, which would try to free memory that the value does not own.
        ContainerValue held;
        ZeroValue(&held);
        held.tag = static_cast<int32_t>(ValueTag::blob);
        held.payload.length = 1;
        held.data = const_cast<uint8_t*>(old);
        ASSERT_TRUE(CopyValue(&target, held));
        // A different address proves that the target has bytes of its own, which the next copy
        // then has to free.
        ASSERT_NE(target.data, old);

        ASSERT_TRUE(CopyValue(&target, source));
        if (!c.copied) {
            EXPECT_EQ(target.tag, 0);
            EXPECT_EQ(target.payload.u64, 0u);
            EXPECT_EQ(target.data, nullptr);
            continue;
        }
        EXPECT_EQ(target.tag, c.tag);
        EXPECT_EQ(target.payload.u64, source.payload.u64);
        if (c.tag == static_cast<int32_t>(ValueTag::blob)) {
            ASSERT_NE(target.data, bytes) << "a blob gets bytes of its own";
            EXPECT_EQ(std::memcmp(target.data, bytes, sizeof(bytes)), 0);
        }
        // Releases the blob copied in this round before the target goes out of scope.
        ClearValue(&target);
        EXPECT_EQ(target.tag, 0);
    }

    // An object gains a reference, and clearing gives it back.
    auto object = graph_test::Element::Make();
    ContainerValue source;
    ZeroValue(&source);
    source.tag = static_cast<int32_t>(ValueTag::object);
    source.payload.object = static_cast<IVideoInput*>(object.get());
    ContainerValue target;
    ZeroValue(&target);
    // The count is compared with a starting value and not with a fixed number, so the test does
    // not depend on who else holds the object.
    const uint32_t before = graph_test::RefCount(source.payload.object);
    ASSERT_TRUE(CopyValue(&target, source));
    EXPECT_EQ(graph_test::RefCount(source.payload.object), before + 1);
    ClearValue(&target);
    EXPECT_EQ(graph_test::RefCount(source.payload.object), before);
}

// The stored 9 would fit an int32, yet the getter refuses it: the tag must match and nothing is
// converted.
TEST(Container, TypedGettersRefuseAndLeaveTheOutValue) {
    auto c = NewContainer();
    ASSERT_EQ(c->SetUInt64(kKey, 9), err::ok);
    int32_t value = 1234;
    EXPECT_EQ(c->GetInt32(kKey, &value), err::item_type_mismatch);
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(c->GetInt32(Key(9), &value), err::item_not_found);
    EXPECT_EQ(value, 1234);
    // The item also has the wrong type for this getter, so the code shows that the null check
    // comes first.
    EXPECT_EQ(c->GetPointer(kKey, nullptr), err::null_out);
    EXPECT_EQ(c->DeleteItem(Key(9)), err::item_not_found);
}

// A buffer of exactly the blob's size is enough, while one byte less is refused. The length
// pointer may be null, and when given it receives the stored 6 and not the buffer's 16.
TEST(Container, BlobNeedsARoomyBuffer) {
    auto c = NewContainer();
    const char text[] = "abcdef";
    ASSERT_EQ(c->SetBlob(kKey, text, 6), err::ok);
    char small[5] = {};
    EXPECT_EQ(c->GetBlob(kKey, small, 5, nullptr), err::buffer_too_small);
    char exact[6] = {};
    EXPECT_EQ(c->GetBlob(kKey, exact, 6, nullptr), err::ok);
    EXPECT_EQ(std::memcmp(exact, text, 6), 0);
    uint32_t length = 0;
    char big[16] = {};
    EXPECT_EQ(c->GetBlob(kKey, big, 16, &length), err::ok);
    EXPECT_EQ(length, 6u);
}

TEST(Container, LockedStoreRefusesChangesButReads) {
    auto c = NewContainer();
    ASSERT_EQ(c->SetInt32(kKey, 1), err::ok);
    ASSERT_EQ(c->LockStore(), err::ok);
    EXPECT_EQ(c->SetInt32(kKey, 2), err::failed);
    EXPECT_EQ(c->DeleteAllItems(), err::failed);
    EXPECT_EQ(c->DeleteItem(kKey), err::failed);
    int32_t value = 0;
    EXPECT_EQ(c->GetInt32(kKey, &value), err::ok);
    EXPECT_EQ(value, 1);

    auto* concrete = static_cast<CContainer*>(c.get());
    // Resetting empties the store and also lifts the lock, as the successful SetInt32 afterwards
    // shows. It takes the concrete class, hence the cast.
    ResetContainer(concrete);
    int32_t count = -1;
    c->GetCount(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c->SetInt32(kKey, 3), err::ok);
}

// The comparison runs over the bytes in memory, not over numbers. As a number 0x100 would come
// first, but its bytes start 00 01 and so it lands at index 2, after Key(2) and Key(1).
TEST(Container, ItemsAreOrderedByKeyBytesDescending) {
    auto c = NewContainer();
    ASSERT_EQ(c->SetInt32(Key(1), 1), err::ok);
    ASSERT_EQ(c->SetInt32(Key(2), 2), err::ok);
    // Data1 is little-endian: 0x100 stores its first byte as 00, so it sorts last.
    ASSERT_EQ(c->SetInt32(IID{0x100, 0, 0, {}}, 3), err::ok);
    IID key{};
    ContainerValue value;
    ASSERT_EQ(c->GetItemByIndex(0, &key, &value), err::ok);
    EXPECT_EQ(key, Key(2));
    ClearValue(&value);
    ASSERT_EQ(c->GetItemByIndex(2, &key, &value), err::ok);
    EXPECT_EQ(value.payload.i32, 3);
    ClearValue(&value);
    // An index equal to the count is already past the end, and the value handed in stays empty.
    EXPECT_EQ(c->GetItemByIndex(3, &key, &value), err::nothing);
    EXPECT_EQ(value.tag, 0);
}

// The copy replaces the target's items and does not merge them: the open target ends with 2 items,
// not 3, as Key(7) is gone. A locked target keeps its single item.
TEST(Container, CopyAllItemsToReplacesAnOpenTargetAndLeavesALockedOne) {
    auto source = NewContainer();
    ASSERT_EQ(source->SetInt32(Key(1), 1), err::ok);
    ASSERT_EQ(source->SetBlob(Key(2), "xy", 2), err::ok);

    auto locked = NewContainer();
    ASSERT_EQ(locked->SetInt32(Key(5), 5), err::ok);
    locked->LockStore();
    EXPECT_EQ(source->CopyAllItemsTo(locked.get()), err::failed);
    int32_t count = 0;
    locked->GetCount(&count);
    EXPECT_EQ(count, 1);

    auto open = NewContainer();
    ASSERT_EQ(open->SetInt32(Key(7), 7), err::ok);
    EXPECT_EQ(source->CopyAllItemsTo(open.get()), err::ok);
    open->GetCount(&count);
    EXPECT_EQ(count, 2);
    char blob[2] = {};
    EXPECT_EQ(open->GetBlob(Key(2), blob, 2, nullptr), err::ok);
    EXPECT_EQ(std::memcmp(blob, "xy", 2), 0);
}

TEST(Container, StoredObjectLivesUntilReplacedOrDestroyed) {
    auto c = NewContainer();
    auto* element = new graph_test::Element();
    // The element is held by a raw pointer, so the test owns exactly this one reference. That
    // makes the counts below absolute: 2 while the container holds it, 1 otherwise.
    element->AddRef();
    ASSERT_EQ(c->SetUnknown(kKey, static_cast<IVideoInput*>(element)), err::ok);
    EXPECT_EQ(graph_test::RefCount(static_cast<IVideoInput*>(element)), 2u);
    ASSERT_EQ(c->SetInt32(kKey, 1), err::ok);  // replacing releases it
    EXPECT_EQ(graph_test::RefCount(static_cast<IVideoInput*>(element)), 1u);
    ASSERT_EQ(c->SetUnknown(kKey, static_cast<IVideoInput*>(element)), err::ok);
    c.reset();
    EXPECT_EQ(graph_test::RefCount(static_cast<IVideoInput*>(element)), 1u);
    element->Release();

    auto holder = NewContainer();
    // A null object is a valid item. Reading it reports no_interface and not item_not_found, since
    // the key does exist.
    ASSERT_EQ(holder->SetUnknown(kKey, nullptr), err::ok);
    void* out = nullptr;
    EXPECT_EQ(holder->GetUnknown(kKey, IID_IVideoInput, &out), err::no_interface);
}

TEST(Container, SettingAnItemToItsOwnStoredValueKeepsIt) {
    auto c = NewContainer();
    ASSERT_EQ(c->SetBlob(kKey, "abc", 3), err::ok);
    ContainerValue copy;
    ASSERT_EQ(c->GetItem(kKey, &copy), err::ok);
    ASSERT_EQ(c->SetItem(kKey, &copy), err::ok);
    // Clearing the caller's copy before reading back shows that the stored blob does not rely on
    // the copy's bytes.
    ClearValue(&copy);
    char blob[3] = {};
    EXPECT_EQ(c->GetBlob(kKey, blob, 3, nullptr), err::ok);
    EXPECT_EQ(std::memcmp(blob, "abc", 3), 0);
}

TEST(Container, CreationAndTheInt32Reader) {
    EXPECT_EQ(CreateContainer(nullptr), err::invalid_argument);
    EXPECT_FALSE(CreateContainerBool(nullptr));
    com_ptr<IContainer> made;
    ASSERT_TRUE(CreateContainerBool(made.put()));
    int32_t count = -1;
    ASSERT_EQ(made->GetCount(&count), err::ok);
    EXPECT_EQ(count, 0);

    // GetAttributeInt32 passes the container's answer on and stores only a value it read.
    ASSERT_EQ(made->SetUInt64(kKey, 5), err::ok);
    // The start value of 77 has to survive both failures, a missing key and a wrong type, so a
    // caller can preset a default.
    int32_t value = 77;
    EXPECT_EQ(GetAttributeInt32(made.get(), Key(1), &value), err::item_not_found);
    EXPECT_EQ(GetAttributeInt32(made.get(), kKey, &value), err::item_type_mismatch);
    EXPECT_EQ(value, 77);
    ASSERT_EQ(made->SetInt32(kKey, -5), err::ok);
    EXPECT_EQ(GetAttributeInt32(made.get(), kKey, &value), err::ok);
    EXPECT_EQ(value, -5);
}

}  // namespace
