/*
 * Brings the framework up and down around a background element test and filters the recorded
 * video-processing calls by kind. A derived fixture calls this SetUp before it creates an element,
 * and drops its own element pointers before this TearDown.
 */
#include "tests/orrery/bgfx/bg_element_support.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"

namespace bg_test {

namespace {

Orrery::CRvcVmkWrapper* NoBinding() { return nullptr; }
void NoRelease(Orrery::CRvcVmkWrapper*) {}
void* NoPlatform(Orrery::CRvcVmkWrapper*) { return nullptr; }
const Orrery::CVideoVmkProcess::VmkBindingSource kNoBinding{&NoBinding, &NoRelease, &NoPlatform};

}  // namespace

void ElementTest::SetUp() {
    // A failure here ends SetUp at once, but gtest still runs TearDown.
    ASSERT_EQ(Orrery::CContent::Instance(0)->Init(), Orrery::err::ok);
    Orrery::RegisterBackgroundElements();
    Orrery::CVideoVmkProcess::SetVmkBindingSourceForTest(&kNoBinding);
    vpp().Install();
}

void ElementTest::TearDown() {
    // The element goes before the framework does.
    input = nullptr;
    vpp().Uninstall();
    vpp().Clear();
    Orrery::CVideoVmkProcess::SetVmkBindingSourceForTest(nullptr);
    Orrery::CContent::Instance(0)->Uninit();
}

// Ids come out in call order with repeats kept, so a test can check sequence as well as presence.
std::vector<int32_t> ElementTest::Ids(char kind) {
    std::vector<int32_t> out;
    for (const auto& c : vpp().Calls())
        if (c.kind == kind) out.push_back(c.id);
    return out;
}

size_t ElementTest::CountOf(char kind, int32_t id) {
    size_t n = 0;
    for (const auto& c : vpp().Calls())
        if (c.kind == kind && c.id == id) ++n;
    return n;
}

}  // namespace bg_test
