// Shared set-up of the background element tests: the framework initialised,
// the background slots registered, the recording video-processing interface
// installed and the OpenCL binding absent (so the OpenCL-capable base takes
// the plain interface).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/pins.h"
#include "tests/orrery/elements/lum/recording_vpp_support.h"
#include "tests/orrery/elements/recording_input_support.h"

namespace bg_test {

class ElementTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // An element of `slot` answering `iid`, its output connected to `sink`.
    template <class Interface>
    Orrery::com_ptr<Interface> Make(Orrery::FactorySlot slot, const Orrery::CreateArgs& args, const Orrery::IID& iid) {
        // The previous element goes first (its output lets the sink go).
        input = nullptr;
        Orrery::com_ptr<Interface> made;
        EXPECT_EQ(Orrery::CContent::Instance(0)->CreateElement(slot, args, iid, made.put_void()), Orrery::err::ok);
        if (!made) return made;
        Orrery::com_ptr<Orrery::IVideoOutput> output;
        EXPECT_EQ(made.query(Orrery::IID_IVideoOutput, output), Orrery::err::ok);
        if (output) {
            EXPECT_EQ(output->Connect(sink.get()), Orrery::err::ok);
        }
        made.query(Orrery::IID_IVideoInput, input);
        return made;
    }

    lum_test::RecordingVpp& vpp() { return lum_test::RecordingVpp::Instance(); }
    // The packed ids of the recorded calls of one kind ('S', 'P', ...).
    std::vector<int32_t> Ids(char kind);
    size_t CountOf(char kind, int32_t id);

    Orrery::com_ptr<element_test::recording_input> sink = element_test::recording_input::make();
    Orrery::com_ptr<Orrery::IVideoInput> input;
};

}  // namespace bg_test
