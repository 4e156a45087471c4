/*
 * Links, unlinks and inspects media elements given only as IKplUnknown pointers, by asking each
 * object for the input, output or fan-out (tee) interface of one pin kind. The chain edits are
 * built from the simpler steps: they read the downstream neighbour, cut the old link and then join
 * the new ones. The elements hold the links themselves, so no state is kept here and each call
 * asks them afresh. The second half exposes the same operations, with several sizing and encoding
 * functions, through one shared helper object that turns the boolean results into error codes.
 */
#include "orrery/orrery/source/core/wiring.h"

#include <unordered_set>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/stream_levels.h"

namespace Orrery {

namespace {

// Asks an object for one interface and gives an empty pointer when the object is null or does not
// offer it, so callers need no null check of their own. T must be the interface that iid names,
// because the untyped result is cast straight to it. QueryInterface hands over a counted
// reference, which attach takes as it is.
template <class T>
com_ptr<T> Query(IKplUnknown* object, const IID& iid) {
    com_ptr<T> answer;
    if (object == nullptr) return answer;
    void* raw = nullptr;
    if (Succeeded(object->QueryInterface(iid, &raw)) && raw != nullptr) answer.attach(static_cast<T*>(raw));
    return answer;
}

// One object may give different pointers for different interfaces, so objects are compared by
// their IKplUnknown answer.
com_ptr<IKplUnknown> Identity(IKplUnknown* object) { return Query<IKplUnknown>(object, IID_IKplUnknown); }

// The element connected after source's output. False when source has no
// output (a fan-out does not count) or the output cannot answer.
template <class Kind>
bool Downstream(IKplUnknown* source, com_ptr<typename Kind::Input>& next) {
    // A true result with next empty means a plain output that is free; callers test next
    // separately to tell this from a linked one.
    next.reset();
    auto output = Query<IOutputOf<typename Kind::Input>>(source, Kind::output);
    if (!output) return false;
    return Succeeded(output->GetConnectedInput(next.put()));
}

// The element whose downstream is target, walking from head.
template <class Kind>
bool FindPredecessor(IKplUnknown* head, IKplUnknown* target, com_ptr<IKplUnknown>& previous) {
    // With head A linked to B and B to C, a search for C looks at A, moves to B, sees C behind it
    // and yields B. The target is looked for only behind the current element, so head itself is
    // not matched unless the chain leads back to it.
    com_ptr<IKplUnknown> current(head);
    std::unordered_set<IKplUnknown*> seen;
    while (current) {
        const auto identity = Identity(current.get());
        // In a chain A, B, A the second visit to A fails to insert, which ends a walk that would
        // otherwise never stop.
        if (!seen.insert(identity.get()).second) return false;  // the chain loops
        com_ptr<typename Kind::Input> next;
        // The walk ends without a match at the tail, and also at a fan-out, since a tee has no
        // single downstream element to follow.
        if (!Downstream<Kind>(current.get(), next) || !next) return false;
        if (IsSameObject(next.get(), target)) {
            previous = current;
            return true;
        }
        current = com_ptr<IKplUnknown>(next.get());
    }
    return false;
}

}  // namespace

// Equal pointers, two nulls included, match without a query; otherwise the identities decide, so
// an input pointer can be compared with an IKplUnknown pointer of the same element.
bool IsSameObject(IKplUnknown* a, IKplUnknown* b) {
    if (a == b) return true;
    return Identity(a).get() == Identity(b).get();
}

// The plain output is tried first and the tee only when the source has no plain output; a refused
// plain connection is therefore not retried as a fan-out. A destination without the matching input
// gives false in both branches.
template <class Kind>
bool Wiring<Kind>::Connect(IKplUnknown* source, IKplUnknown* destination) {
    using Input = typename Kind::Input;
    auto input = Query<Input>(destination, Kind::input);
    if (auto output = Query<IOutputOf<Input>>(source, Kind::output)) {
        return input && Succeeded(output->Connect(input.get()));
    }
    if (auto tee = Query<ITeeOutputOf<Input>>(source, Kind::tee)) {
        return input && Succeeded(tee->AddTarget(input.get()));
    }
    return false;
}

// True means that source has an output of this kind, even if nothing was connected to it; false
// means that it has neither a plain output nor a tee.
template <class Kind>
bool Wiring<Kind>::DisconnectAll(IKplUnknown* source) {
    using Input = typename Kind::Input;
    if (auto output = Query<IOutputOf<Input>>(source, Kind::output)) {
        output->Disconnect();
        return true;
    }
    if (auto tee = Query<ITeeOutputOf<Input>>(source, Kind::tee)) {
        for (;;) {
            com_ptr<Input> target;
            // Slot 0 is asked again after each removal, so no index has to be adjusted while the
            // list shrinks. The loop ends when that slot gives an error or no target.
            if (tee->GetTarget(0, target.put()) != err::ok || !target) break;
            tee->RemoveTarget(target.get());
        }
        return true;
    }
    return false;
}

// Cuts the link only if it leads to destination, unlike DisconnectAll, which does not ask where
// the link goes.
template <class Kind>
bool Wiring<Kind>::Disconnect(IKplUnknown* source, IKplUnknown* destination) {
    using Input = typename Kind::Input;
    auto input = Query<Input>(destination, Kind::input);
    if (!input) return false;
    if (auto output = Query<IOutputOf<Input>>(source, Kind::output)) {
        com_ptr<Input> connected;
        if (Failed(output->GetConnectedInput(connected.put())) || !connected) return false;
        // A plain output's Disconnect takes no argument and would cut whatever is connected, so
        // the neighbour has to be checked first. The tee below is told which input to remove and
        // needs no such check.
        if (!IsSameObject(connected.get(), destination)) return false;
        output->Disconnect();
        return true;
    }
    if (auto tee = Query<ITeeOutputOf<Input>>(source, Kind::tee)) {
        return Succeeded(tee->RemoveTarget(input.get()));
    }
    return false;
}

template <class Kind>
bool Wiring<Kind>::IsConnected(IKplUnknown* source, IKplUnknown* destination) {
    using Input = typename Kind::Input;
    auto input = Query<Input>(destination, Kind::input);
    if (auto output = Query<IOutputOf<Input>>(source, Kind::output)) {
        com_ptr<Input> connected;
        if (Failed(output->GetConnectedInput(connected.put()))) return false;
        // Both sides are pointers of the same Input interface, so they are compared directly.
        // Testing input first keeps a free output, whose connected is null, from matching a
        // destination that has no input.
        return input && connected.get() == input.get();
    }
    if (auto tee = Query<ITeeOutputOf<Input>>(source, Kind::tee)) {
        return input && tee->HasTarget(input.get()) == err::ok;
    }
    return false;
}

template <class Kind>
bool Wiring<Kind>::IsOutputFree(IKplUnknown* source) {
    using Input = typename Kind::Input;
    if (auto output = Query<IOutputOf<Input>>(source, Kind::output)) {
        com_ptr<Input> connected;
        return Succeeded(output->GetConnectedInput(connected.put())) && !connected;
    }
    // A tee can take further targets, so having one counts as free however many targets it already
    // feeds.
    return static_cast<bool>(Query<ITeeOutputOf<Input>>(source, Kind::tee));
}

// Turns source, next into source, element, next. A source with a fan-out is refused, because
// Downstream finds no plain output on it.
template <class Kind>
bool Wiring<Kind>::InsertAfter(IKplUnknown* source, IKplUnknown* element) {
    com_ptr<typename Kind::Input> next;
    if (!Downstream<Kind>(source, next)) return false;
    // The old link is cut before element is joined to next, so next is not fed from two sides; the
    // local pointer holds a reference to next meanwhile. With a free output this step is skipped
    // and element simply becomes the tail.
    if (next && !(DisconnectAll(source) && Connect(element, next.get()))) return false;
    return Connect(source, element);
}

// Turns previous, element, next into previous, next. Only head and element are given, so the
// predecessor is found by walking; element cannot be removed when it is the head of a plain chain.
template <class Kind>
bool Wiring<Kind>::RemoveFromChain(IKplUnknown* head, IKplUnknown* element) {
    com_ptr<IKplUnknown> previous;
    if (!FindPredecessor<Kind>(head, element, previous)) return false;
    if (!DisconnectAll(previous.get())) return false;
    com_ptr<typename Kind::Input> next;
    if (!Downstream<Kind>(element, next)) return false;
    // The element was the tail: cutting it from its predecessor was all there was to do.
    if (!next) return true;
    // The element lets go of next before the predecessor takes it over, which also leaves the
    // removed element with a free output for later use.
    return DisconnectAll(element) && Connect(previous.get(), next.get());
}

// Removes the one element directly behind source and joins source to what followed it. A free
// output counts as success, since there is nothing to remove.
template <class Kind>
bool Wiring<Kind>::RemoveAfter(IKplUnknown* source) {
    com_ptr<typename Kind::Input> next;
    if (!Downstream<Kind>(source, next)) return false;
    if (!next) return true;
    return RemoveFromChain(source, next.get());
}

// On success the caller receives a counted reference and must release it. A free output gives
// false with a null result, so here, unlike in Downstream, true means that an element was found.
template <class Kind>
bool Wiring<Kind>::GetDownstream(IKplUnknown* source, IKplUnknown** out) {
    if (out == nullptr) return false;
    *out = nullptr;
    com_ptr<typename Kind::Input> next;
    if (!Downstream<Kind>(source, next) || !next) return false;
    return Succeeded(next->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out)));
}

// The member templates are defined in this source file, so other files can link only to the kinds
// instantiated here; a new pin kind needs its own line.
template struct Wiring<VideoPins>;
template struct Wiring<ASPins>;
template struct Wiring<AudioPins>;

// This kind has no fan-out branch, so an output leads to one input at most.
bool ExtWiring::Connect(IKplUnknown* source, IKplUnknown* destination) {
    auto output = Query<IExtOutput>(source, ExtPins::output);
    auto input = Query<IExtInput>(destination, ExtPins::input);
    return output && input && Succeeded(output->Connect(input.get()));
}

bool ExtWiring::DisconnectAll(IKplUnknown* source) {
    auto output = Query<IExtOutput>(source, ExtPins::output);
    if (!output) return false;
    output->Disconnect();
    return true;
}

// A destination without an input of this kind is refused before the link is looked at. As in the
// template, the neighbour must be the same object before the argument-free Disconnect is called.
bool ExtWiring::Disconnect(IKplUnknown* source, IKplUnknown* destination) {
    auto output = Query<IExtOutput>(source, ExtPins::output);
    if (!output || !Query<IExtInput>(destination, ExtPins::input)) return false;
    com_ptr<IExtInput> connected;
    if (Failed(output->GetConnectedInput(connected.put())) || !connected) return false;
    if (!IsSameObject(connected.get(), destination)) return false;
    output->Disconnect();
    return true;
}

bool ExtWiring::IsConnected(IKplUnknown* source, IKplUnknown* destination) {
    auto output = Query<IExtOutput>(source, ExtPins::output);
    if (!output) return false;
    // A destination without an input is connected to nothing (a free output
    // would otherwise match its missing input).
    auto input = Query<IExtInput>(destination, ExtPins::input);
    if (!input) return false;
    com_ptr<IExtInput> connected;
    return Succeeded(output->GetConnectedInput(connected.put())) && connected.get() == input.get();
}

// A source without this output gives false, as does a failed query, so false does not prove that
// something is connected.
bool ExtWiring::IsOutputFree(IKplUnknown* source) {
    auto output = Query<IExtOutput>(source, ExtPins::output);
    com_ptr<IExtInput> connected;
    return output && Succeeded(output->GetConnectedInput(connected.put())) && !connected;
}

// Puts element into the link from source to next, and only if that very link exists. Naming next
// is what makes this work on a fan-out, where InsertAfter could not tell which branch is meant.
bool InsertASBetween(IKplUnknown* source, IKplUnknown* next, IKplUnknown* element) {
    if (auto output = Query<IASOutput>(source, IID_IASOutput)) {
        com_ptr<IASInput> connected;
        auto next_input = Query<IASInput>(next, IID_IASInput);
        // If next has no input, next_input is null and differs from the non-null connected, so
        // that case is refused here too.
        if (Failed(output->GetConnectedInput(connected.put())) || !connected ||
            connected.get() != next_input.get()) {
            return false;
        }
        return Wiring<ASPins>::InsertAfter(source, element);
    }
    if (auto tee = Query<IASTeeOutput>(source, IID_IASTeeOutput)) {
        auto next_input = Query<IASInput>(next, IID_IASInput);
        auto element_input = Query<IASInput>(element, IID_IASInput);
        if (!next_input || !element_input) return false;
        // The order matters: the tee drops next before element is connected to it, so next does
        // not have two feeders. The chain of conditions stops at the first step that fails, and
        // the tee's other targets are not touched.
        return tee->HasTarget(next_input.get()) == err::ok && Succeeded(tee->RemoveTarget(next_input.get())) &&
               Succeeded(tee->AddTarget(element_input.get())) && Wiring<ASPins>::Connect(element, next);
    }
    return false;
}

// The reverse of InsertASBetween. With a plain output next is not consulted: source is joined to
// whatever follows element. With a tee, next names the input that is to take over the branch.
bool RemoveASBetween(IKplUnknown* source, IKplUnknown* next, IKplUnknown* element) {
    if (auto output = Query<IASOutput>(source, IID_IASOutput)) {
        com_ptr<IASInput> connected;
        auto element_input = Query<IASInput>(element, IID_IASInput);
        if (Failed(output->GetConnectedInput(connected.put())) || !connected ||
            connected.get() != element_input.get()) {
            return false;
        }
        // The check above has shown that element is directly behind source, so the walk finds its
        // predecessor at the first step.
        return Wiring<ASPins>::RemoveFromChain(source, element);
    }
    if (auto tee = Query<IASTeeOutput>(source, IID_IASTeeOutput)) {
        auto next_input = Query<IASInput>(next, IID_IASInput);
        auto element_input = Query<IASInput>(element, IID_IASInput);
        if (!next_input || !element_input) return false;
        // Both links around element are cut before the tee takes next as a direct target; adding
        // it earlier would feed next through two paths for a moment.
        return tee->HasTarget(element_input.get()) == err::ok && Succeeded(tee->RemoveTarget(element_input.get())) &&
               Wiring<ASPins>::Disconnect(element, next) && Succeeded(tee->AddTarget(next_input.get()));
    }
    return false;
}

}  // namespace Orrery

namespace Orrery {

namespace {

// Adapts the boolean operations of one pin kind to error codes, so that the helper below can
// forward a whole group of methods through one alias.
template <class Kind>
struct KindSlots {
    using W = Wiring<Kind>;
    static ErrorCode Connect(IKplUnknown* s, IKplUnknown* d) { return WiringResult(W::Connect(s, d)); }
    static ErrorCode DisconnectAll(IKplUnknown* s) { return WiringResult(W::DisconnectAll(s)); }
    static ErrorCode Disconnect(IKplUnknown* s, IKplUnknown* d) { return WiringResult(W::Disconnect(s, d)); }
    static ErrorCode IsConnected(IKplUnknown* s, IKplUnknown* d) { return WiringResult(W::IsConnected(s, d)); }
    static ErrorCode IsOutputFree(IKplUnknown* s) { return WiringResult(W::IsOutputFree(s)); }
    static ErrorCode InsertAfter(IKplUnknown* s, IKplUnknown* e) { return WiringResult(W::InsertAfter(s, e)); }
    static ErrorCode RemoveFromChain(IKplUnknown* h, IKplUnknown* e) { return WiringResult(W::RemoveFromChain(h, e)); }
    static ErrorCode RemoveAfter(IKplUnknown* s) { return WiringResult(W::RemoveAfter(s)); }
    static ErrorCode GetDownstream(IKplUnknown* s, IKplUnknown** o) { return WiringResult(W::GetDownstream(s, o)); }
};

// Holds no data: each method passes its arguments on, which lets a single instance serve all
// callers.
class CWiringHelper final : public GHelper {
public:
    using V = KindSlots<VideoPins>;
    using A = KindSlots<ASPins>;
    using U = KindSlots<AudioPins>;

    ErrorCode BuildLevelTable(const EncodeAnchor* anchors, uint8_t anchor_count, uint8_t variant, uint8_t fixedStep,
                              int32_t* anchorLevel, EncodeLevel* outLevels, uint32_t* out_count) override {
        // The namespace prefix is required here and in the next five methods. Without it the name
        // would find the member itself, and the call would recurse without end.
        return Orrery::BuildLevelTable(anchors, anchor_count, variant, fixedStep, anchorLevel, outLevels, out_count);
    }
    ErrorCode MakeEncodeConfig(uint32_t scenario, uint8_t is_content, uint8_t peer_limited, uint64_t options,
                               EncodeConfig* out) override {
        return Orrery::MakeEncodeConfig(scenario, is_content, peer_limited, options, out);
    }
    int32_t GetCameraCapabilitySummary(const CapabilityBlock* b, const SizeEntry* l, uint32_t n, uint32_t i,
                                       uint32_t o, uint8_t a, CapabilitySummary* out) override {
        return Orrery::GetCameraCapabilitySummary(b, l, n, i, o, a, out);
    }
    int32_t GetShareCapabilitySummary(const CapabilityBlock* b, const SizeEntry* l, uint32_t n, uint8_t five,
                                      uint32_t i, uint8_t thirty, uint32_t o, CapabilitySummary* out) override {
        return Orrery::GetShareCapabilitySummary(b, l, n, five, i, thirty, o, out);
    }
    int32_t GetCameraEncodeSize(const CapabilityBlock* b, const SizeEntry* l, uint32_t n, uint32_t i, uint32_t o,
                                uint8_t a, uint32_t i2, uint32_t i3, int32_t* w, int32_t* h, int32_t* cw,
                                int32_t* ch) override {
        return Orrery::GetCameraEncodeSize(b, l, n, i, o, a, i2, i3, w, h, cw, ch);
    }
    int32_t GetShareEncodeSize(const CapabilityBlock* b, const SizeEntry* l, uint32_t n, uint8_t five, uint32_t o,
                               uint32_t i, uint8_t limit, uint8_t thirty, int32_t cap_w, int32_t cap_h, int32_t* w,
                               int32_t* h, int32_t* cw, int32_t* ch) override {
        // The order is o then i, while GetShareCapabilitySummary has i before o; both are
        // uint32_t, so a swap would compile unnoticed.
        return Orrery::GetShareEncodeSize(b, l, n, five, o, i, limit, thirty, cap_w, cap_h, w, h, cw, ch);
    }
    ErrorCode ConnectVideo(IKplUnknown* s, IKplUnknown* d) override { return V::Connect(s, d); }
    ErrorCode DisconnectAllVideo(IKplUnknown* s) override { return V::DisconnectAll(s); }
    ErrorCode DisconnectVideo(IKplUnknown* s, IKplUnknown* d) override { return V::Disconnect(s, d); }
    ErrorCode IsVideoConnected(IKplUnknown* s, IKplUnknown* d) override { return V::IsConnected(s, d); }
    ErrorCode IsVideoOutputFree(IKplUnknown* s) override { return V::IsOutputFree(s); }
    ErrorCode InsertVideoAfter(IKplUnknown* s, IKplUnknown* e) override { return V::InsertAfter(s, e); }
    ErrorCode RemoveVideoFromChain(IKplUnknown* h, IKplUnknown* e) override { return V::RemoveFromChain(h, e); }
    ErrorCode RemoveVideoAfter(IKplUnknown* s) override { return V::RemoveAfter(s); }
    ErrorCode GetVideoDownstream(IKplUnknown* s, IKplUnknown** o) override { return V::GetDownstream(s, o); }
    // The Ext methods call ExtWiring directly and convert the result themselves, because KindSlots
    // covers only kinds built on the Wiring template. No insert or remove operation exists for
    // this kind.
    ErrorCode ConnectExt(IKplUnknown* s, IKplUnknown* d) override { return WiringResult(ExtWiring::Connect(s, d)); }
    ErrorCode DisconnectAllExt(IKplUnknown* s) override { return WiringResult(ExtWiring::DisconnectAll(s)); }
    ErrorCode DisconnectExt(IKplUnknown* s, IKplUnknown* d) override {
        return WiringResult(ExtWiring::Disconnect(s, d));
    }
    ErrorCode IsExtConnected(IKplUnknown* s, IKplUnknown* d) override {
        return WiringResult(ExtWiring::IsConnected(s, d));
    }
    ErrorCode IsExtOutputFree(IKplUnknown* s) override { return WiringResult(ExtWiring::IsOutputFree(s)); }
    ErrorCode ConnectAS(IKplUnknown* s, IKplUnknown* d) override { return A::Connect(s, d); }
    ErrorCode DisconnectAllAS(IKplUnknown* s) override { return A::DisconnectAll(s); }
    ErrorCode DisconnectAS(IKplUnknown* s, IKplUnknown* d) override { return A::Disconnect(s, d); }
    ErrorCode IsASConnected(IKplUnknown* s, IKplUnknown* d) override { return A::IsConnected(s, d); }
    ErrorCode IsASOutputFree(IKplUnknown* s) override { return A::IsOutputFree(s); }
    ErrorCode InsertASAfter(IKplUnknown* s, IKplUnknown* e) override { return A::InsertAfter(s, e); }
    ErrorCode RemoveASFromChain(IKplUnknown* h, IKplUnknown* e) override { return A::RemoveFromChain(h, e); }
    ErrorCode RemoveASAfter(IKplUnknown* s) override { return A::RemoveAfter(s); }
    ErrorCode GetASDownstream(IKplUnknown* s, IKplUnknown** o) override { return A::GetDownstream(s, o); }
    ErrorCode ConnectAudio(IKplUnknown* s, IKplUnknown* d) override { return U::Connect(s, d); }
    ErrorCode DisconnectAllAudio(IKplUnknown* s) override { return U::DisconnectAll(s); }
    ErrorCode DisconnectAudio(IKplUnknown* s, IKplUnknown* d) override { return U::Disconnect(s, d); }
    ErrorCode IsAudioConnected(IKplUnknown* s, IKplUnknown* d) override { return U::IsConnected(s, d); }
    ErrorCode IsAudioOutputFree(IKplUnknown* s) override { return U::IsOutputFree(s); }
    ErrorCode InsertAudioAfter(IKplUnknown* s, IKplUnknown* e) override { return U::InsertAfter(s, e); }
    ErrorCode RemoveAudioFromChain(IKplUnknown* h, IKplUnknown* e) override { return U::RemoveFromChain(h, e); }
    ErrorCode RemoveAudioAfter(IKplUnknown* s) override { return U::RemoveAfter(s); }
    ErrorCode GetAudioDownstream(IKplUnknown* s, IKplUnknown** o) override { return U::GetDownstream(s, o); }
};

}  // namespace

// The instance is built on the first call, which the language makes safe for concurrent callers,
// and each call returns the same object. Callers hold a reference and must not delete it.
GHelper& WiringHelper() {
    static CWiringHelper helper;
    return helper;
}

}  // namespace Orrery
