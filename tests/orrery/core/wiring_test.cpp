/*
 * Tests the operations that connect, disconnect and edit chains of graph elements by their video,
 * AS, audio and plain pins. The Wiring templates answer with a bool, while the helper object turns
 * the same outcomes into err::ok or one failure code. Connecting takes a guard on the destination
 * and disconnecting gives it back, so the tests also check guards after refusals and partial
 * edits. Elements are passed as base interface pointers and compared by their identity pointer,
 * since one object has several interface addresses.
 */
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/wiring.h"
#include "tests/orrery/core/graph_test_support.h"

namespace {

using namespace Orrery;
using graph_test::Element;
using graph_test::VideoTee;
using V = Wiring<VideoPins>;

// Casting by way of one interface selects a single base path for an object that implements
// several. The result need not be the identity pointer, for which Root exists.
IKplUnknown* U(Element* e) { return static_cast<IVideoInput*>(e); }
IKplUnknown* U(VideoTee* t) { return static_cast<IVideoTeeOutput*>(t); }

// The element after e, or null.
IKplUnknown* Next(Element* e) {
    IKplUnknown* next = nullptr;
    if (!V::GetDownstream(U(e), &next)) return nullptr;
    next->Release();  // the chain holds it; the tests compare identities only
    return next;
}

// Asks for the base interface, which by the COM rule gives the same pointer whichever interface
// was asked. The reference is dropped at once, as the caller's own pointer keeps the element
// alive.
IKplUnknown* Root(Element* e) {
    IKplUnknown* root = nullptr;
    U(e)->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(&root));
    root->Release();
    return root;
}

TEST(Wiring, ConnectIsIdempotentAndRefusesASecondDestination) {
    auto a = Element::Make(), b = Element::Make(), c = Element::Make();
    EXPECT_TRUE(V::Connect(U(a.get()), U(b.get())));
    // Repeating an existing connection counts as success and changes nothing.
    EXPECT_TRUE(V::Connect(U(a.get()), U(b.get())));
    EXPECT_FALSE(V::Connect(U(a.get()), U(c.get())));
    EXPECT_TRUE(V::IsConnected(U(a.get()), U(b.get())));
    // Naming a destination that is not the connected one fails and leaves a → b in place.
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
    // Unlike an element's single output, the tee's stays free after three connections.
    EXPECT_TRUE(V::IsOutputFree(U(tee.get())));
    EXPECT_TRUE(V::IsConnected(U(tee.get()), U(y.get())));
    EXPECT_TRUE(V::DisconnectAll(U(tee.get())));
    for (auto* e : {x.get(), y.get(), z.get()}) {
        EXPECT_FALSE(V::IsConnected(U(tee.get()), U(e)));
        // A guard left behind would keep the target from being connected again.
        EXPECT_FALSE(e->GuardTaken());
    }
}

TEST(Wiring, ChainEdits) {
    auto a = Element::Make(), b = Element::Make(), x = Element::Make(), stray = Element::Make();
    ASSERT_TRUE(V::Connect(U(a.get()), U(b.get())));
    // Opens a → b and puts x between, so both new links are checked below.
    ASSERT_TRUE(V::InsertAfter(U(a.get()), U(x.get())));  // a → x → b
    EXPECT_EQ(Next(a.get()), Root(x.get()));
    EXPECT_EQ(Next(x.get()), Root(b.get()));

    // The search walks down from a without meeting the stray, and the chain stays a → x → b.
    EXPECT_FALSE(V::RemoveFromChain(U(a.get()), U(stray.get())));
    ASSERT_TRUE(V::RemoveFromChain(U(a.get()), U(x.get())));  // a → b
    EXPECT_EQ(Next(a.get()), Root(b.get()));
    // The removed element lets go of b too, so that it can be inserted again.
    EXPECT_TRUE(V::IsOutputFree(U(x.get())));

    ASSERT_TRUE(V::InsertAfter(U(a.get()), U(x.get())));
    // Takes out whatever follows a, here x, and joins a to the element behind it.
    ASSERT_TRUE(V::RemoveAfter(U(a.get())));  // a → b again
    EXPECT_EQ(Next(a.get()), Root(b.get()));

    // Nothing follows b, so there is no link to restore.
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
    // The walk goes a, b and back to a without finding the stray, and has to stop there instead of
    // circling for ever.
    EXPECT_FALSE(V::RemoveFromChain(U(a.get()), U(stray.get())));
    // A connection holds its destination, so the ring would keep both elements alive after the
    // test's own pointers are gone.
    V::DisconnectAll(U(a.get()));
    V::DisconnectAll(U(b.get()));
}

TEST(Wiring, PlainPairFailsOnEveryElementHere) {
    auto a = Element::Make(), b = Element::Make();
    EXPECT_FALSE(ExtWiring::Connect(U(a.get()), U(b.get())));
    // An output that does not exist is reported as not free, so a caller cannot take false to mean
    // connected.
    EXPECT_FALSE(ExtWiring::IsOutputFree(U(a.get())));
    EXPECT_EQ(WiringResult(ExtWiring::Connect(U(a.get()), U(b.get()))), err::failed);
}

TEST(Wiring, ASAndAudioKindsWireTheirOwnPins) {
    auto a = Element::Make(), b = Element::Make();
    // Takes the guard of b, which the kinds share: the audio connection below is refused until
    // this one is released.
    EXPECT_TRUE(Wiring<ASPins>::Connect(U(a.get()), U(b.get())));
    EXPECT_TRUE(Wiring<ASPins>::IsConnected(U(a.get()), U(b.get())));
    EXPECT_TRUE(V::IsOutputFree(U(a.get()))) << "the video output is a separate pin";
    EXPECT_FALSE(Wiring<AudioPins>::Connect(U(a.get()), U(b.get()))) << "b's one guard is taken";
    EXPECT_TRUE(Wiring<ASPins>::DisconnectAll(U(a.get())));
    EXPECT_TRUE(Wiring<AudioPins>::Connect(U(a.get()), U(b.get())));
}

TEST(Wiring, AHalfDoneEditStaysAsFarAsItGot) {
    // a → b, and x already feeds y: inserting x after a lets b go, then cannot
    // connect x to b, and undoes nothing.
    auto a = Element::Make(), b = Element::Make(), x = Element::Make(), y = Element::Make();
    ASSERT_TRUE(V::Connect(U(a.get()), U(b.get())));
    ASSERT_TRUE(V::Connect(U(x.get()), U(y.get())));
    EXPECT_FALSE(V::InsertAfter(U(a.get()), U(x.get())));
    // With a free and b unguarded, the edit stopped after opening a → b, and the link from a to x
    // was not made.
    EXPECT_TRUE(V::IsOutputFree(U(a.get())));
    EXPECT_FALSE(b->GuardTaken());
    EXPECT_TRUE(V::IsConnected(U(x.get()), U(y.get())));
}

TEST(Wiring, ASEditsBetweenTwoElementsOfAChain) {
    using A = Wiring<ASPins>;
    auto a = Element::Make(), b = Element::Make(), x = Element::Make(), c = Element::Make();
    ASSERT_TRUE(A::Connect(U(a.get()), U(b.get())));
    // The arguments are the two neighbours and then the new element. The neighbours are checked
    // before anything is changed, so a → b survives the refusal.
    EXPECT_FALSE(InsertASBetween(U(a.get()), U(c.get()), U(x.get()))) << "c does not follow a";
    EXPECT_TRUE(A::IsConnected(U(a.get()), U(b.get())));
    ASSERT_TRUE(InsertASBetween(U(a.get()), U(b.get()), U(x.get())));  // a → x → b
    EXPECT_TRUE(A::IsConnected(U(a.get()), U(x.get())));
    EXPECT_TRUE(A::IsConnected(U(x.get()), U(b.get())));

    EXPECT_FALSE(RemoveASBetween(U(a.get()), U(b.get()), U(c.get()))) << "c does not follow a";
    // Takes the arguments in the same order: the first two stay and are joined, the third is
    // removed.
    ASSERT_TRUE(RemoveASBetween(U(a.get()), U(b.get()), U(x.get())));  // a → b
    EXPECT_TRUE(A::IsConnected(U(a.get()), U(b.get())));
    EXPECT_TRUE(A::IsOutputFree(U(x.get())));
}

// The helper's slots of one media kind.
struct KindSlots {
    const char* kind;
    ErrorCode (GHelper::*connect)(IKplUnknown*, IKplUnknown*);
    ErrorCode (GHelper::*disconnect)(IKplUnknown*, IKplUnknown*);
    ErrorCode (GHelper::*is_connected)(IKplUnknown*, IKplUnknown*);
    ErrorCode (GHelper::*is_free)(IKplUnknown*);
    ErrorCode (GHelper::*downstream)(IKplUnknown*, IKplUnknown**);
    ErrorCode (GHelper::*remove_after)(IKplUnknown*);
};

TEST(Wiring, HelperSlotsAnswerZeroOrTheOneFailureCode) {
    const KindSlots kinds[] = {
        {"video", &GHelper::ConnectVideo, &GHelper::DisconnectVideo, &GHelper::IsVideoConnected,
         &GHelper::IsVideoOutputFree, &GHelper::GetVideoDownstream, &GHelper::RemoveVideoAfter},
        {"AS", &GHelper::ConnectAS, &GHelper::DisconnectAS, &GHelper::IsASConnected, &GHelper::IsASOutputFree,
         &GHelper::GetASDownstream, &GHelper::RemoveASAfter},
        {"audio", &GHelper::ConnectAudio, &GHelper::DisconnectAudio, &GHelper::IsAudioConnected,
         &GHelper::IsAudioOutputFree, &GHelper::GetAudioDownstream, &GHelper::RemoveAudioAfter},
    };
    GHelper& h = WiringHelper();
    for (const KindSlots& k : kinds) {
        SCOPED_TRACE(k.kind);
        // Made anew for each kind, so no connection or guard carries over from the round before.
        auto a = Element::Make(), b = Element::Make(), c = Element::Make();
        com_ptr<IContainer> pinless;
        ASSERT_EQ(CreateContainer(pinless.put()), err::ok);

        // Starts out non-null, so the check below proves that a failed call clears the output. It
        // holds no reference, so overwriting it loses none.
        IKplUnknown* out = U(c.get());
        EXPECT_EQ((h.*k.downstream)(U(a.get()), &out), err::failed) << "nothing follows a";
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ((h.*k.is_free)(U(a.get())), err::ok);
        EXPECT_EQ((h.*k.remove_after)(U(a.get())), err::ok) << "a lone element";
        EXPECT_EQ((h.*k.connect)(U(a.get()), U(b.get())), err::ok);
        EXPECT_EQ((h.*k.connect)(U(a.get()), U(b.get())), err::ok) << "already connected counts as done";
        EXPECT_EQ((h.*k.connect)(U(a.get()), U(c.get())), err::failed) << "not the pin's 0x80000101";
        // A refused connection must leave the guard of c alone, or c would be blocked without
        // being connected.
        EXPECT_FALSE(c->GuardTaken());
        EXPECT_EQ((h.*k.connect)(pinless.get(), U(c.get())), err::failed) << "a source without pins";
        EXPECT_EQ((h.*k.connect)(U(c.get()), pinless.get()), err::failed) << "a destination without an input";
        EXPECT_EQ((h.*k.is_free)(U(a.get())), err::failed);
        EXPECT_EQ((h.*k.is_free)(pinless.get()), err::failed);
        EXPECT_EQ((h.*k.is_connected)(U(a.get()), U(b.get())), err::ok);
        EXPECT_EQ((h.*k.is_connected)(U(a.get()), U(c.get())), err::failed);
        EXPECT_EQ((h.*k.is_connected)(U(a.get()), pinless.get()), err::failed);
        ASSERT_EQ((h.*k.downstream)(U(a.get()), &out), err::ok);
        EXPECT_EQ(out, Root(b.get()));
        // A successful lookup hands the caller a reference of its own, which has to be given back.
        out->Release();
        EXPECT_EQ((h.*k.disconnect)(U(a.get()), U(c.get())), err::failed);
        EXPECT_EQ((h.*k.disconnect)(U(a.get()), U(b.get())), err::ok);
        EXPECT_FALSE(b->GuardTaken());
    }

    // A fan-out's output is always free, and it lets a target go that it never had.
    auto tee = VideoTee::Make();
    auto x = Element::Make(), stray = Element::Make();
    EXPECT_EQ(h.IsVideoOutputFree(U(tee.get())), err::ok);
    EXPECT_EQ(h.ConnectVideo(U(tee.get()), U(x.get())), err::ok);
    EXPECT_EQ(h.IsVideoOutputFree(U(tee.get())), err::ok);
    EXPECT_EQ(h.IsVideoConnected(U(tee.get()), U(x.get())), err::ok);
    EXPECT_EQ(h.DisconnectVideo(U(tee.get()), U(stray.get())), err::ok);
    EXPECT_EQ(h.DisconnectAllVideo(U(tee.get())), err::ok);
    EXPECT_FALSE(x->GuardTaken());
}

// An element with the plain pair's output and (optionally) its input; no
// element of the system has them, so the pair's operations are seen here only.
class ExtElement : public CKplUnknown, public IExtOutput, public IExtInput {
public:
    // The constructor is private, so elements are made on the heap and owned through a counted
    // pointer.
    static com_ptr<ExtElement> Make(bool has_input = true) { return com_ptr<ExtElement>(new ExtElement(has_input)); }
    // Gives back the reference to a destination that is still connected, which would otherwise
    // never be freed.
    ~ExtElement() override { Disconnect(); }

    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out != nullptr && iid == IID_IExtOutput) return Answer(static_cast<IExtOutput*>(this), out);
        // Without an input the request falls through to the base class, like one for an interface
        // the element does not know.
        if (out != nullptr && has_input_ && iid == IID_IExtInput) return Answer(static_cast<IExtInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    // The base class and both interfaces bring their own declaration; overriding them here sends
    // each path to the one shared count.
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IExtInput* input) override {
        if (input == nullptr) return err::invalid_argument;
        // Must come before the occupied check, or repeating the same connection would be answered
        // as already connected.
        if (input == input_) return err::nothing;
        if (input_ != nullptr) return err::already_connected;
        input_ = input;
        // The reference is held until Disconnect, so the destination outlives the connection.
        input_->AddRef();
        return err::ok;
    }
    ErrorCode Disconnect() override {
        if (input_ != nullptr) input_->Release();
        // Cleared after the release, so a second Disconnect, such as the destructor's, finds
        // nothing to release.
        input_ = nullptr;
        return err::ok;
    }
    ErrorCode GetConnectedInput(IExtInput** out) override {
        if (out == nullptr) return err::invalid_argument;
        *out = input_;
        // An open output is answered with err::ok and a null pointer, so callers must look at the
        // pointer and not just the code. A non-null one has to be released by them.
        if (input_ != nullptr) input_->AddRef();
        return err::ok;
    }

private:
    explicit ExtElement(bool has_input) : has_input_(has_input) {}
    bool has_input_;
    IExtInput* input_ = nullptr;
};

IKplUnknown* U(ExtElement* e) { return static_cast<IExtOutput*>(e); }

TEST(Wiring, PlainPairOnElementsThatHaveIt) {
    GHelper& h = WiringHelper();
    auto a = ExtElement::Make(), b = ExtElement::Make(), c = ExtElement::Make();
    auto output_only = ExtElement::Make(false);
    EXPECT_EQ(h.IsExtOutputFree(U(a.get())), err::ok);
    EXPECT_EQ(h.IsExtConnected(U(a.get()), U(output_only.get())), err::failed)
        << "a free output is not connected to an element without an input";
    EXPECT_EQ(h.ConnectExt(U(a.get()), U(output_only.get())), err::failed);
    EXPECT_EQ(h.ConnectExt(U(a.get()), U(b.get())), err::ok);
    // The pin answers err::nothing to the repeated connection, which the helper passes on as
    // success.
    EXPECT_EQ(h.ConnectExt(U(a.get()), U(b.get())), err::ok);
    // Here the pin answers err::already_connected, and the helper turns it into its single failure
    // code.
    EXPECT_EQ(h.ConnectExt(U(a.get()), U(c.get())), err::failed);
    EXPECT_EQ(h.IsExtConnected(U(a.get()), U(b.get())), err::ok);
    EXPECT_EQ(h.IsExtConnected(U(a.get()), U(c.get())), err::failed);
    EXPECT_EQ(h.IsExtOutputFree(U(a.get())), err::failed);
    EXPECT_EQ(h.DisconnectExt(U(a.get()), U(c.get())), err::failed);
    EXPECT_EQ(h.IsExtConnected(U(a.get()), U(b.get())), err::ok);
    EXPECT_EQ(h.DisconnectExt(U(a.get()), U(b.get())), err::ok);
    EXPECT_EQ(h.IsExtOutputFree(U(a.get())), err::ok);
    // The output accepts a new destination once the old one has been let go.
    EXPECT_EQ(h.ConnectExt(U(a.get()), U(c.get())), err::ok);
    EXPECT_EQ(h.DisconnectAllExt(U(a.get())), err::ok);
    EXPECT_EQ(h.IsExtOutputFree(U(a.get())), err::ok);
    // The temporary element lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    EXPECT_EQ(h.DisconnectAllExt(U(Element::Make().get())), err::failed) << "a graph element has no plain pair";
}

}  // namespace
