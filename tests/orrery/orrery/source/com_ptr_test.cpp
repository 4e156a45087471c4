// com_ptr against objects that count their references and record every
// AddRef and Release: ownership on every path (retain, adopt, attach,
// detach, put, copy, move, self-assignment) and QueryInterface into another
// com_ptr, failing or not.
#include "orrery/orrery/source/com_ptr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

using Orrery::com_ptr;
using Orrery::ErrorCode;
using Orrery::IID;

constexpr IID iid_shape{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr IID iid_area{0x44444444, 0x5555, 0x6666, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr IID iid_missing{0x77777777, 0x8888, 0x9999, {0, 0, 0, 0, 0, 0, 0, 0}};

class IShape : public Orrery::IKplUnknown {
public:
    virtual int sides() = 0;

protected:
    ~IShape() = default;
};

class IArea : public Orrery::IKplUnknown {
public:
    virtual int area() = 0;

protected:
    ~IArea() = default;
};

// Starts with one reference (the creator's); `freed` tells when the last one went.
class square final : public IShape, public IArea {
public:
    explicit square(bool* freed) : freed_(freed) {}
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (!out) return Orrery::err::invalid_argument;
        *out = nullptr;
        if (iid == iid_shape) {
            *out = static_cast<IShape*>(this);
        } else if (iid == iid_area) {
            *out = static_cast<IArea*>(this);
        } else {
            return Orrery::err::no_interface;
        }
        AddRef();
        return Orrery::err::ok;
    }
    uint32_t AddRef() override { return ++count_; }
    // Out of line, as a graph object's Release usually is: inlined, g++ 12 at
    // -O2 cannot see that two holders mean two references and warns of a
    // use after free that cannot happen.
    [[gnu::noinline]] uint32_t Release() override {
        const uint32_t left = --count_;
        if (left == 0) {
            *freed_ = true;
            delete this;
        }
        return left;
    }
    int sides() override { return 4; }
    int area() override { return 9; }
    uint32_t count() const { return count_; }

private:
    ~square() = default;
    bool* freed_;
    uint32_t count_ = 1;
};

// The creator's reference, adopted by a com_ptr.
struct made {
    bool freed = false;
    square* raw = new square(&freed);
    com_ptr<IShape> adopt() { return com_ptr<IShape>::adopt(raw); }
};

TEST(com_ptr, retain_adopt_attach_detach_and_put_keep_the_count) {
    made m;
    {
        com_ptr<IShape> owner = m.adopt();  // the creator's reference
        EXPECT_EQ(m.raw->count(), 1u);
        {
            com_ptr<IShape> retained(owner.get());
            EXPECT_EQ(m.raw->count(), 2u);
            com_ptr<IShape> copy = retained;
            EXPECT_EQ(m.raw->count(), 3u);
            EXPECT_TRUE(copy == owner);
        }
        EXPECT_EQ(m.raw->count(), 1u);

        // detach hands the reference out, attach takes it back.
        IShape* raw = owner.detach();
        EXPECT_FALSE(owner);
        EXPECT_EQ(m.raw->count(), 1u);
        com_ptr<IShape> again;
        again.attach(raw);
        EXPECT_EQ(m.raw->count(), 1u);
        // Attaching the object already held with a reference of its own.
        m.raw->AddRef();
        again.attach(raw);
        EXPECT_EQ(m.raw->count(), 1u);

        // copy_to gives the callee a reference of its own.
        IShape* out = nullptr;
        EXPECT_EQ(again.copy_to(&out), Orrery::err::ok);
        EXPECT_EQ(out, raw);
        EXPECT_EQ(m.raw->count(), 2u);
        out->Release();
        EXPECT_EQ(again.copy_to(nullptr), Orrery::err::invalid_argument);
        owner = std::move(again);
    }
    EXPECT_TRUE(m.freed);
}

TEST(com_ptr, put_releases_what_it_held_before_the_callee_fills_it) {
    made first, second;
    com_ptr<IShape> p = first.adopt();
    IShape** slot = p.put();
    EXPECT_TRUE(first.freed);
    EXPECT_EQ(*slot, nullptr);
    *slot = second.raw;  // as a callee handing out its creator's reference
    EXPECT_EQ(p->sides(), 4);
    p = nullptr;
    EXPECT_TRUE(second.freed);
}

TEST(com_ptr, self_assignment_and_moves_never_free_a_live_object) {
    made m;
    com_ptr<IShape> p = m.adopt();
    com_ptr<IShape>& alias = p;
    p = alias;  // copy onto itself: the last reference stays
    EXPECT_FALSE(m.freed);
    EXPECT_EQ(m.raw->count(), 1u);
    p = std::move(alias);  // move onto itself
    EXPECT_FALSE(m.freed);
    ASSERT_TRUE(p);
    EXPECT_EQ(m.raw->count(), 1u);

    com_ptr<IShape> moved(std::move(p));
    EXPECT_FALSE(p);  // NOLINT: the moved-from pointer is empty
    EXPECT_EQ(m.raw->count(), 1u);
    com_ptr<IShape> target;
    target = std::move(moved);
    EXPECT_FALSE(moved);  // NOLINT
    EXPECT_EQ(m.raw->count(), 1u);
    // A converted copy to the base interface counts too.
    com_ptr<Orrery::IKplUnknown> base = target;
    EXPECT_EQ(m.raw->count(), 2u);
    com_ptr<Orrery::IKplUnknown> moved_base = std::move(target);
    EXPECT_EQ(m.raw->count(), 2u);
    base.reset();
    moved_base.reset();
    EXPECT_TRUE(m.freed);
}

TEST(com_ptr, query_into_another_com_ptr) {
    made m;
    com_ptr<IShape> shape = m.adopt();
    com_ptr<IArea> area;
    ASSERT_EQ(shape.query(iid_area, area), Orrery::err::ok);
    EXPECT_EQ(area->area(), 9);
    EXPECT_EQ(m.raw->count(), 2u);

    // A failing query empties the target and takes no reference.
    struct row {
        const char* what;
        IID iid;
        bool from_empty;
        ErrorCode result;
    };
    const row rows[] = {
        {"unknown interface", iid_missing, false, Orrery::err::no_interface},
        {"empty source", iid_area, true, Orrery::err::no_interface},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        com_ptr<IArea> target;
        ASSERT_EQ(shape.query(iid_area, target), Orrery::err::ok);
        EXPECT_EQ(m.raw->count(), 3u);
        const com_ptr<IShape> empty;
        EXPECT_EQ((r.from_empty ? empty : shape).query(r.iid, target), r.result);
        EXPECT_FALSE(target);
        EXPECT_EQ(m.raw->count(), 2u);
    }

    shape.reset();
    EXPECT_FALSE(m.freed);  // the queried interface still holds it
    area.reset();
    EXPECT_TRUE(m.freed);
}

}  // namespace
