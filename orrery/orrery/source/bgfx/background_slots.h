// The media-graph factory's background slots and the creation steps every
// background element shares.
//
// A slot (GContent::CreateElement) answers 0x80000007 before the framework
// is initialised and 0x80000003 for a null out pointer (the factory checks
// both); the element's creation function then allocates (0x80000002), adds
// the creation reference, runs the element's Init with the slot's arguments
// (false: released, 0x80000001), queries the slot's interface into `out` and
// drops the creation reference, answering the query's result.
//
// Arguments of each slot in CreateArgs:
//   37 VideoBackgroundExtractHelper   none
//   38 VideoBackgroundExtractor       pointers[0] IBackgroundExtractorNotify* (may be null)
//   39 VideoBackgroundReplacer        ints[0] black-until-ready (non-zero: true)
//   40 VideoBackgroundReplacerLum     ints[0] background mode, data image bytes, ints[1] byte count,
//                                     floats[0] frames per second, ints[2] black-until-ready
//   54 VirtualASBackgroundHandler     ints[0] engine kind, ints[1] background mode, data image bytes,
//                                     ints[2] byte count
//   55 VirtualASBackgroundMixer       none
//   56 VirtualASBackgroundWinder      none
//   57 VideoBackgroundEraserAgent     pointers[0] creation record
//   58 VideoBackgroundDisplacerAgent  pointers[0] creation record
//   59 VideoBackgroundGamer           pointers[0] creation record
//   60 VirtualBackgroundExtractCalculator  none
//   61 VirtualBackgroundGamer         pointers[0] creation record
#pragma once

#include <new>
#include <utility>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/orrery_base.h"

namespace Orrery {

// Installs the creators of the twelve background slots (once).
void RegisterBackgroundElements();

// The creation steps after the factory's checks. `Element` is default
// constructible and has `bool Init(args...)`; it answers `iid` through its
// QueryInterface.
template <class Element, class... InitArgs>
ErrorCode CreateBackgroundElement(const IID& iid, void** out, InitArgs&&... init_args) {
    if (out == nullptr) return err::invalid_argument;
    Element* made = new (std::nothrow) Element();
    if (made == nullptr) return err::out_of_memory;
    made->AddRef();
    if (!made->Init(std::forward<InitArgs>(init_args)...)) {
        made->Release();
        return err::failed;
    }
    const ErrorCode answer = made->QueryInterface(iid, out);
    made->Release();
    return answer;
}

// One creator per slot. Each is defined beside its element; a slot whose
// element is not built yet has its creator in a file of its own named
// pending_<slot>_slot.cpp, answering 0x80000004, which the element's
// builder deletes when the element's own creator arrives.
ErrorCode MakeVideoBackgroundExtractHelper(const CreateArgs& args, const IID& iid, void** out);       // 37
ErrorCode MakeVideoBackgroundExtractor(const CreateArgs& args, const IID& iid, void** out);           // 38
ErrorCode MakeVideoBackgroundReplacer(const CreateArgs& args, const IID& iid, void** out);            // 39
ErrorCode MakeVideoBackgroundReplacerLum(const CreateArgs& args, const IID& iid, void** out);         // 40
ErrorCode MakeVirtualASBackgroundHandler(const CreateArgs& args, const IID& iid, void** out);         // 54
ErrorCode MakeVirtualASBackgroundMixer(const CreateArgs& args, const IID& iid, void** out);           // 55
ErrorCode MakeVirtualASBackgroundWinder(const CreateArgs& args, const IID& iid, void** out);          // 56
ErrorCode MakeVideoBackgroundEraserAgent(const CreateArgs& args, const IID& iid, void** out);         // 57
ErrorCode MakeVideoBackgroundDisplacerAgent(const CreateArgs& args, const IID& iid, void** out);      // 58
ErrorCode MakeVideoBackgroundGamer(const CreateArgs& args, const IID& iid, void** out);               // 59
ErrorCode MakeVirtualBackgroundExtractCalculator(const CreateArgs& args, const IID& iid, void** out);  // 60
ErrorCode MakeVirtualBackgroundGamer(const CreateArgs& args, const IID& iid, void** out);             // 61

}  // namespace Orrery
