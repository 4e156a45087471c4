/*
 * Supplies the factory with the screen-share elements and implements the GContent operations that
 * ask for them. A create operation names a slot and puts its callback or context, if it has one,
 * into the first pointer of a CreateArgs; the creator registered for that slot casts the pointer
 * back, makes the element and queries it for the interface wanted. The creators keep no state and
 * hold the new element only until the query is done.
 */
#include "orrery/orrery/source/elements/as_elements.h"

#include <mutex>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/elements/as_coordinator.h"
#include "orrery/orrery/source/elements/as_deliver_adaptor.h"
#include "orrery/orrery/source/elements/as_grabbers.h"
#include "orrery/orrery/source/elements/as_repeater.h"
#include "orrery/orrery/source/elements/as_tee.h"
#include "orrery/orrery/source/elements/as_video_converter.h"

namespace Orrery {
namespace {

// Serves each element whose static Create takes nothing but the out pointer. The query adds the
// caller's reference and the local pointer drops its own on return, so an element without the
// wanted interface is let go here.
template <class Element>
ErrorCode Make(const CreateArgs&, const IID& iid, void** out) {
    // Tested before the element is made, so a useless call does not start anything, such as the
    // worker thread of the deliver adaptor.
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    const ErrorCode made = Element::Create(element.put());
    if (made != err::ok) return made;
    return element->QueryInterface(iid, out);
}

// pointers[0]: the placement context (may be null).
ErrorCode MakeConverter(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    // The cast has to match the type CreateASData2VideoFrameConverter stored, since the slot
    // itself has none.
    const ErrorCode made =
        CreateASData2VideoFrameConverter(static_cast<IASPlacementContext*>(args.pointers[0]), element.put());
    if (made != err::ok) return made;
    return element->QueryInterface(iid, out);
}

// pointers[0]: the frame callback; a null `out` ends in the final query.
ErrorCode MakeFrameGrabber(const CreateArgs& args, const IID& iid, void** out) {
    com_ptr<IKplUnknown> element;
    const ErrorCode made =
        CASFrameGrabber::Create(static_cast<IASFrameCB_RealTime*>(args.pointers[0]), nullptr, element.put());
    if (made != err::ok) return made;
    // With a null out the grabber has already been made by now; the failing query ends the call
    // and the local pointer gives the grabber up.
    return element->QueryInterface(iid, out);
}

// pointers[0]: the sink.
ErrorCode MakeDataGrabber(const CreateArgs& args, const IID& iid, void** out) {
    if (out == nullptr) return err::invalid_argument;
    com_ptr<IKplUnknown> element;
    const ErrorCode made = CASDataGrabber::Create(static_cast<IASDataGrabberSink*>(args.pointers[0]), element.put());
    if (made != err::ok) return made;
    return element->QueryInterface(iid, out);
}

}  // namespace

void RegisterASElements() {
    static std::once_flag once;
    // Concurrent first calls are safe to make: one registers, the others wait until it is done. A
    // new element needs a line here and a create operation below that uses the same slot.
    std::call_once(once, [] {
        RegisterElementCreator(FactorySlot::ASCoordinator, &Make<CASCoordinator>);
        RegisterElementCreator(FactorySlot::ASData2VideoFrameConverter, &MakeConverter);
        RegisterElementCreator(FactorySlot::ASDeliverAdaptor, &Make<CASDeliverAdaptor>);
        RegisterElementCreator(FactorySlot::ASRepeater, &Make<CASRepeater>);
        RegisterElementCreator(FactorySlot::ASTee, &Make<CASTee>);
        RegisterElementCreator(FactorySlot::ASFrameGrabber, &MakeFrameGrabber);
        RegisterElementCreator(FactorySlot::ASDataGrabber, &MakeDataGrabber);
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateASTee(IKplUnknown** out) {
    // The element comes back as its plain IKplUnknown, which is what the wiring operations accept.
    return CreateElement(FactorySlot::ASTee, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASCoordinator(IKplUnknown** out) {
    return CreateElement(FactorySlot::ASCoordinator, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASData2VideoFrameConverter(IASPlacementContext* context, IKplUnknown** out) {
    CreateArgs args;
    args.pointers[0] = context;
    return CreateElement(FactorySlot::ASData2VideoFrameConverter, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

// Unlike its neighbours this one asks for the element's own interface. The id and the type of out
// must be changed together, because the cast hides a mismatch from the compiler.
ErrorCode GContent::CreateASRepeater(IASRepeater** out) {
    return CreateElement(FactorySlot::ASRepeater, CreateArgs{}, IID_IASRepeater, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASDeliverAdaptor(IKplUnknown** out) {
    return CreateElement(FactorySlot::ASDeliverAdaptor, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASFrameGrabber(IASFrameCB_RealTime* callback, IKplUnknown** out) {
    CreateArgs args;
    // Only the pointer is stored here, with no reference taken by this function.
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::ASFrameGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateASDataGrabber(IASDataGrabberSink* callback, IKplUnknown** out) {
    CreateArgs args;
    // MakeDataGrabber reads the sink from this same place and hands it to the grabber without
    // testing it.
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::ASDataGrabber, args, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
