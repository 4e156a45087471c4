#include <gtest/gtest.h>

#include "orrery/orrery/source/core/wiring.h"
#include "tests/orrery/core/graph_test_support.h"

namespace {

using namespace Orrery;
using graph_test::Element;
using graph_test::VideoTee;
using V = Wiring<VideoPins>;

IKplUnknown* U(Element* e) { return static_cast<IVideoInput*>(e); }
IKplUnknown* U(VideoTee* t) { return static_cast<IVideoTeeOutput*>(t); }

// The element after e, or null.
IKplUnknown* Next(Element* e) {
    IKplUnknown* next = nullptr;
    if (!V::GetDownstream(U(e), &next)) return nullptr;
    next->Release();  // the chain holds it; the tests compare identities only
    return next;
}

IKplUnknown* Root(Element* e) {
    IKplUnknown* root = nullptr;
    U(e)->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(&root));
    root->Release();
    return root;
}

TEST(Wiring, ConnectIsIdempotentAndRefusesASecondDestination) {
    auto a = Element::Make(), b = Element::Make(), c = Element::Make();
    EXPECT_TRUE(V::Connect(U(a.get()), U(b.get())));
    EXPECT_TRUE(V::Connect(U(a.get()), U(b.get())));
    EXPECT_FALSE(V::Connect(U(a.get()), U(c.get())));
    EXPECT_TRUE(V::IsConnected(U(a.get()), U(b.get())));
    EXPECT_FALSE(V::Disconnect(U(a.get()), U(c.get())));
    EXPECT_TRUE(V::IsConnected(U(a.get()), U(b.get())));
    EXPECT_FALSE(V::IsOutputFree(U(a.get())));
    EXPECT_FALSE(V::IsConnected(U(c.get()), U(b.get())));
    EXPECT_TRUE(V::Disconnect(U(a.get()), U(b.get())));
    EXPECT_TRUE(V::IsOutputFree(U(a.get())));
}

TEST(Wiring, FanOutTakesTargetsAndLetsAllGo) {
    auto tee = VideoTee::Make();
    auto x = Element::Make(), y = Element::Make(), z = Element::Make();
    for (auto* e : {x.get(), y.get(), z.get()}) EXPECT_TRUE(V::Connect(U(tee.get()), U(e)));
    EXPECT_TRUE(V::IsOutputFree(U(tee.get())));
    EXPECT_TRUE(V::IsConnected(U(tee.get()), U(y.get())));
    EXPECT_TRUE(V::DisconnectAll(U(tee.get())));
    for (auto* e : {x.get(), y.get(), z.get()}) {
        EXPECT_FALSE(V::IsConnected(U(tee.get()), U(e)));
        EXPECT_FALSE(e->GuardTaken());
    }
}

TEST(Wiring, ChainEdits) {
    auto a = Element::Make(), b = Element::Make(), x = Element::Make(), stray = Element::Make();
    ASSERT_TRUE(V::Connect(U(a.get()), U(b.get())));
    ASSERT_TRUE(V::InsertAfter(U(a.get()), U(x.get())));  // a → x → b
    EXPECT_EQ(Next(a.get()), Root(x.get()));
    EXPECT_EQ(Next(x.get()), Root(b.get()));

    EXPECT_FALSE(V::RemoveFromChain(U(a.get()), U(stray.get())));
    ASSERT_TRUE(V::RemoveFromChain(U(a.get()), U(x.get())));  // a → b
    EXPECT_EQ(Next(a.get()), Root(b.get()));
    EXPECT_TRUE(V::IsOutputFree(U(x.get())));

    ASSERT_TRUE(V::InsertAfter(U(a.get()), U(x.get())));
    ASSERT_TRUE(V::RemoveAfter(U(a.get())));  // a → b again
    EXPECT_EQ(Next(a.get()), Root(b.get()));

    ASSERT_TRUE(V::RemoveFromChain(U(a.get()), U(b.get())));  // the last element: a is free
    EXPECT_TRUE(V::IsOutputFree(U(a.get())));
    EXPECT_TRUE(V::RemoveAfter(U(a.get())));  // a lone element
    ASSERT_TRUE(V::InsertAfter(U(a.get()), U(x.get())));  // on a free element: a → x
    EXPECT_EQ(Next(a.get()), Root(x.get()));
}

TEST(Wiring, PredecessorSearchEndsOnALoop) {
    // Unguarded elements can be wired into a ring.
    auto a = Element::Make(false), b = Element::Make(false), stray = Element::Make();
    ASSERT_TRUE(V::Connect(U(a.get()), U(b.get())));
    ASSERT_TRUE(V::Connect(U(b.get()), U(a.get())));
    EXPECT_FALSE(V::RemoveFromChain(U(a.get()), U(stray.get())));
    V::DisconnectAll(U(a.get()));
    V::DisconnectAll(U(b.get()));
}

TEST(Wiring, PlainPairFailsOnEveryElementHere) {
    auto a = Element::Make(), b = Element::Make();
    EXPECT_FALSE(ExtWiring::Connect(U(a.get()), U(b.get())));
    EXPECT_FALSE(ExtWiring::IsOutputFree(U(a.get())));
    EXPECT_EQ(WiringResult(ExtWiring::Connect(U(a.get()), U(b.get()))), err::failed);
}

TEST(Wiring, ASAndAudioKindsWireTheirOwnPins) {
    auto a = Element::Make(), b = Element::Make();
    EXPECT_TRUE(Wiring<ASPins>::Connect(U(a.get()), U(b.get())));
    EXPECT_TRUE(Wiring<ASPins>::IsConnected(U(a.get()), U(b.get())));
    EXPECT_TRUE(V::IsOutputFree(U(a.get()))) << "the video output is a separate pin";
    EXPECT_FALSE(Wiring<AudioPins>::Connect(U(a.get()), U(b.get()))) << "b's one guard is taken";
    EXPECT_TRUE(Wiring<ASPins>::DisconnectAll(U(a.get())));
    EXPECT_TRUE(Wiring<AudioPins>::Connect(U(a.get()), U(b.get())));
}

}  // namespace
