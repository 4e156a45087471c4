// The single-algorithm elements over a recording video-processing interface
// (every parameter, run and query recorded and passed to the real library;
// algorithm 15, which the library lacks, copies its input): parameter
// staging as the elements promise it, processed frames with their markers
// and geometry, frames that pass unprocessed, face lists only at their exact
// size, and the directional converter's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/elements/picture_elements.h"
#include "orrery/orrery/source/elements/single_algorithm_elements.h"
#include "orrery/orrery/source/vproc/video_process.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "vpp/vpp_interface.h"

namespace {

using namespace Orrery;
using element_test::recording_input;
using ns_util::rvcVppPicDesc;
using rvcResult = int32_t;

// Feeds single frames to picture elements and checks both sides: the calls that reach the
// processing interface and the frame that reaches the sink. The fixture installs MakeRecording as
// the creator, so the interface behind an element is a RecordingVpp that appends to a global list;
// globals are used because a test never holds the recorder itself. TakeCalls empties that list, so
// each check covers just the calls since the previous one. Frame builds the input and Make joins a
// new element to the sink.
struct Call {
    char kind;  // 'S' SetParam, 'P' Process, 'C' Control, 'G' GetParam
    int32_t id;
    std::vector<uint8_t> value;  // SetParam: the first bytes of the value
    int32_t extSize = 0;         // Process: the input's extension size
};

// Guards g_calls alone; the two forced answers below are set between deliveries.
std::mutex g_lock;
std::vector<Call> g_calls;
// When true, setting parameter 15 answers 1, which the element takes as a refusal.
bool g_fail_beautify_strength = false;
// The answer to query 16: with 1 the directional converter doubles a fitting picture, with 0 it
// passes the frame on.
int32_t g_directional_answer = 1;

// Owns the real interface and forwards to it, except for the calls it answers itself: running 15,
// setting 15 and querying 16.
class RecordingVpp final : public ns_vpp::rvcIVpp {
public:
    RecordingVpp() { ns_vpp::rvcCreateVppInterface(&real_); }
    ~RecordingVpp() override { delete real_; }
    rvcResult Init(const ns_vpp::rvcVppInitParam* p, void* r) override { return real_->Init(p, r); }
    rvcResult Uninit() override { return real_->Uninit(); }
    rvcResult Process(int32_t id, const rvcVppPicDesc* in, const rvcVppPicDesc* out) override {
        // Recorded before the run, so a run that fails is listed as well. A null input is recorded
        // with extension size 0.
        Record({'P', id, {}, in != nullptr ? in->extSize : 0});
        if (id == 15) {  // a copy stands for the beautification
            for (int p = 0; p < 3; ++p) {
                // Plane 0 has the full size and the chroma planes half of it each way: 60 x 30
                // luma goes with 30 x 15 chroma. Rows are copied one at a time because the strides
                // can differ, for instance 64 in the source and 60 in the output.
                const int32_t w = p == 0 ? in->width : in->width / 2, h = p == 0 ? in->height : in->height / 2;
                for (int32_t r = 0; r < h; ++r) std::memcpy(out->plane[p] + r * out->stride[p], in->plane[p] + r * in->stride[p], w);
            }
            return 0;
        }
        return real_->Process(id, in, out);
    }
    // This overload is forwarded without a record, so only parameters set through the packed form
    // below show up in the list.
    rvcResult SetParam(int32_t id, int32_t param, void* value) override { return real_->SetParam(id, param, value); }
    rvcResult SetParam(int32_t packed, void* value) override {
        std::vector<uint8_t> bytes(12);
        // Copies no more than the value behind the pointer holds: 1 byte for 28, 12 for
        // 0x03000014, otherwise 8. A fixed 12 would read past the end of a double.
        std::memcpy(bytes.data(), value, packed == 28 ? 1 : (packed == 0x03000014 ? 12 : 8));
        if (packed == 28) bytes.resize(1);
        // Cuts off the unused tail, since vectors compare equal only at the same length and the
        // tests compare with the 8 bytes of a double.
        if (packed == 15 || packed == 0x0100001C) bytes.resize(8);
        Record({'S', packed, bytes});
        // Answered here and not forwarded, so the strength can be accepted or refused at will.
        if (packed == 15) return g_fail_beautify_strength ? 1 : 0;
        return real_->SetParam(packed, value);
    }
    rvcResult GetParam(int32_t id, int32_t param, void* out) override { return real_->GetParam(id, param, out); }
    rvcResult GetParam(int32_t packed, void* out) override {
        Record({'G', packed, {}});
        if (packed == 16) {
            *static_cast<int32_t*>(out) = g_directional_answer;
            return 0;
        }
        return real_->GetParam(packed, out);
    }
    rvcResult Control(int32_t code, void* a, void* b) override {
        Record({'C', code, {}});
        return real_->Control(code, a, b);
    }

private:
    static void Record(Call c) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_calls.push_back(std::move(c));
    }
    ns_vpp::rvcIVpp* real_ = nullptr;
};

// Ownership of the new recorder passes to the caller through the out pointer.
bool MakeRecording(ns_vpp::rvcIVpp** out) {
    *out = new RecordingVpp();
    return true;
}

// Swaps in an empty list under the lock, so no call is lost or seen twice between two takes.
std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> hold(g_lock);
    return std::exchange(g_calls, {});
}

// The SetParam calls, as (id, value bytes).
std::vector<std::pair<int32_t, std::vector<uint8_t>>> Params(const std::vector<Call>& calls) {
    // The order of the calls is kept, so comparing the result also checks which parameter was sent
    // first.
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> out;
    for (const Call& c : calls)
        if (c.kind == 'S') out.emplace_back(c.id, c.value);
    return out;
}

// Gives the double's bytes as they lie in memory, which makes the comparison exact, without a
// tolerance.
std::vector<uint8_t> DoubleBytes(double v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
}

// A missing item counts as not marked, the same as a stored false.
bool Marked(IContainer* f, const IID& key) {
    bool v = false;
    return f->GetBool(key, &v) == err::ok && v;
}

class SingleAlgorithmTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterPictureElements();
        // Must come before any element is made to process, or the element would work on an
        // interface that records nothing.
        CVideoProcess::SetVppCreatorForTest(&MakeRecording);
        g_fail_beautify_strength = false;
        g_directional_answer = 1;
        // Drops calls left over from an earlier test, because the list outlives the fixture.
        TakeCalls();
        ASSERT_EQ(CMemoryBufferAllocator::Create(64, allocator.put()), err::ok);
    }
    void TearDown() override {
        // The creator is global too; resetting it keeps the recorder out of tests that run later
        // in the same process.
        CVideoProcess::SetVppCreatorForTest(nullptr);
        CContent::Instance(0)->Uninit();
    }

    // Creates the element, connects its output to the sink and returns its input. The iid has to
    // belong to Interface, since the pointer is stored untyped. Failures are reported with EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    template <class Interface>
    com_ptr<IVideoInput> Make(FactorySlot slot, const CreateArgs& args, const IID& iid, com_ptr<Interface>* own) {
        EXPECT_EQ(CContent::Instance(0)->CreateElement(slot, args, iid, own->put_void()), err::ok);
        com_ptr<IVideoInput> input;
        com_ptr<IVideoOutput> output;
        EXPECT_EQ(own->query(IID_IVideoInput, input), err::ok);
        EXPECT_EQ(own->query(IID_IVideoOutput, output), err::ok);
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
        return input;
    }

    // An I420 picture of w x h with a valid rectangle, optional face buffer
    // of `face_bytes` and optional upscale request.
    com_ptr<IContainer> Frame(int32_t w, int32_t h, const OrreryRect* rect, uint32_t face_bytes = 0,
                              bool upscale = false, int32_t format = kFormatI420) {
        // Alpha adds a full-size plane: 64 x 48 takes 4608 bytes as I420 and 7680 as I420A.
        const uint32_t bytes = static_cast<uint32_t>(format == kFormatI420A ? w * h * 5 / 2 : w * h * 3 / 2);
        com_ptr<IMemoryBuffer> buffer;
        EXPECT_EQ(allocator->Alloc(bytes, buffer.put()), err::ok);
        uint8_t* data = nullptr;
        buffer->GetData(&data);
        // i * 13 alone repeats every 256 bytes, which is four rows at width 64. The shifted term
        // changes the pattern every 128 bytes, so a copy that starts at the wrong row does not
        // match by chance.
        for (uint32_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 13) ^ (i >> 7));
        buffer->SetLength(bytes);
        com_ptr<IContainer> f;
        EXPECT_EQ(CreateContainer(f.put()), err::ok);
        SetFrameBuffer(f.get(), buffer.get());
        SetFrameFormat(f.get(), format);
        SetFrameInt_27A82BF8(f.get(), 0);
        const OrrerySize size{w, h};
        SetFrameSize(f.get(), &size);
        // With a null rectangle the attribute is left out entirely, which is a case of its own for
        // the elements.
        if (rect != nullptr) SetFrameRect(f.get(), rect);
        SetFrameInt_69DF7BB1(f.get(), 5);
        if (face_bytes != 0) {
            com_ptr<IMemoryBuffer> faces;
            EXPECT_EQ(allocator->Alloc(face_bytes, faces.put()), err::ok);
            faces->SetLength(face_bytes);
            f->SetUnknown(key::video_faces, faces.get());
        }
        if (upscale) f->SetBool(key::video_upscale, true);
        f->LockStore();
        return f;
    }

    com_ptr<IMemoryBufferAllocator> allocator;
    com_ptr<recording_input> sink = recording_input::make();
};

TEST_F(SingleAlgorithmTest, BeautifierStagesItsStrength) {
    CreateArgs args;
    // The strength given at creation counts as staged and goes out with the first frame.
    args.real = 0.5;
    com_ptr<IVideoFaceBeautifier> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoFaceBeautifier, args, IID_IVideoFaceBeautifier, &element);
    const OrreryRect rect{4, 2, 60, 30};
    const com_ptr<IContainer> frame = Frame(64, 48, &rect, 1004);
    ASSERT_EQ(input->Receive(frame.get()), err::ok);
    auto calls = TakeCalls();
    ASSERT_GE(calls.size(), 2u);
    // The strength has to be set before the picture is processed: the first call is the parameter,
    // the last one the run.
    EXPECT_EQ(calls[0].kind, 'S');
    EXPECT_EQ(calls[0].id, 15);
    EXPECT_EQ(calls[0].value, DoubleBytes(0.5));
    EXPECT_EQ(calls.back().kind, 'P');
    EXPECT_EQ(calls.back().extSize, 48);  // the face list travels in the picture information
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_TRUE(Marked(out, key::video_beautified));
    EXPECT_EQ(GetFrameSize(out).width, 60);
    EXPECT_EQ(GetFrameSize(out).height, 30);
    const OrreryRect got = GetFrameRect(out);
    // The OR is zero only when x and y are both zero.
    EXPECT_EQ(got.x | got.y, 0);
    EXPECT_EQ(got.width, 60);
    EXPECT_EQ(GetFrameInt_69DF7BB1(out), 5);
    // The copy stands for the algorithm: the output is the rectangle, packed.
    const uint8_t* src = GetFrameData(frame.get());
    const uint8_t* dst = GetFrameData(out);
    // Output row r is 60 bytes, packed, and comes from source row r + 2 at column 4: row 0 starts
    // at source byte 2 * 64 + 4 = 132.
    for (int r = 0; r < 30; ++r) ASSERT_EQ(std::memcmp(dst + r * 60, src + (r + 2) * 64 + 4, 60), 0) << r;

    // Later frames send nothing until a new strength is staged.
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr, 1000).get()), err::ok);
    calls = TakeCalls();
    EXPECT_TRUE(Params(calls).empty());
    EXPECT_EQ(calls.back().extSize, 0) << "a face buffer of 1000 bytes is ignored";
    // Staging alone sends nothing; the new value goes out once, with the next frame.
    ASSERT_EQ(element->SetStrength(0.25), err::ok);
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr).get()), err::ok);
    EXPECT_EQ(Params(TakeCalls()), (std::vector<std::pair<int32_t, std::vector<uint8_t>>>{{15, DoubleBytes(0.25)}}));
}

// A refused strength stays pending: every frame tries again and passes unprocessed.
TEST_F(SingleAlgorithmTest, RefusedStrengthIsRetriedAndFramesPass) {
    g_fail_beautify_strength = true;
    CreateArgs args;
    args.real = 0.5;
    com_ptr<IVideoFaceBeautifier> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoFaceBeautifier, args, IID_IVideoFaceBeautifier, &element);
    // Two rounds show the retry: each frame brings exactly one attempt, and the same container
    // comes out.
    for (int i = 0; i < 2; ++i) {
        const com_ptr<IContainer> frame = Frame(64, 48, nullptr);
        ASSERT_EQ(input->Receive(frame.get()), err::ok);
        EXPECT_EQ(Params(TakeCalls()).size(), 1u);
        EXPECT_EQ(sink->frames().back().get(), frame.get());
    }
    // Once accepted, the pending strength is sent one last time and its frame is processed; the
    // frame after that sends nothing.
    g_fail_beautify_strength = false;
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr).get()), err::ok);
    EXPECT_EQ(Params(TakeCalls()).size(), 1u);
    EXPECT_TRUE(Marked(sink->frames().back().get(), key::video_beautified));
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr).get()), err::ok);
    EXPECT_TRUE(Params(TakeCalls()).empty());
}

TEST_F(SingleAlgorithmTest, DenoiseSendsItsParametersOnlyWhenGiven) {
    com_ptr<IVideoTemporalDenoise> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoTemporalDenoise, CreateArgs{}, IID_IVideoTemporalDenoise, &element);
    // No parameters were given, so the picture is denoised without any being sent.
    ASSERT_EQ(input->Receive(Frame(256, 144, nullptr).get()), err::ok);
    auto calls = TakeCalls();
    EXPECT_TRUE(Params(calls).empty());
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_TRUE(Marked(sink->frames()[0].get(), key::video_denoised));
    EXPECT_EQ(element->SetParams(nullptr), err::invalid_argument);
    const TemporalDenoiseParams params{3, -7, true};
    ASSERT_EQ(element->SetParams(&params), err::ok);
    ASSERT_EQ(input->Receive(Frame(256, 144, nullptr).get()), err::ok);
    const auto sent = Params(TakeCalls());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 0x03000014);
    // The value is laid out as two 32-bit integers at offsets 0 and 4 and a flag byte at 8, here
    // 3, -7 and 1.
    int32_t first = 0, second = 0;
    std::memcpy(&first, sent[0].second.data(), 4);
    std::memcpy(&second, sent[0].second.data() + 4, 4);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, -7);
    EXPECT_EQ(sent[0].second[8], 1);
    // A picture the library leaves alone (smaller than 64 x 64) goes on with its own pixels.
    const com_ptr<IContainer> small = Frame(32, 32, nullptr);
    ASSERT_EQ(input->Receive(small.get()), err::ok);
    EXPECT_FALSE(Marked(sink->frames().back().get(), key::video_denoised));
    // The data pointers are compared, not the containers: the pixels must not be copied, but a new
    // container around them would be accepted.
    EXPECT_EQ(GetFrameData(sink->frames().back().get()), GetFrameData(small.get()));
}

TEST_F(SingleAlgorithmTest, LightAdaptionModesAndPaddedOutput) {
    CreateArgs args;
    // Mode 1 at creation sends only the mode byte; the strength of 0.8 does not appear among the
    // parameters.
    args.ints[0] = 1;
    args.real = 0.8;
    com_ptr<IVideoLightAdaption> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoLightAdaption, args, IID_IVideoLightAdaption, &element);
    const OrreryRect rect{2, 2, 638, 358};
    ASSERT_EQ(input->Receive(Frame(640, 360, &rect, 1004).get()), err::ok);
    auto calls = TakeCalls();
    EXPECT_EQ(Params(calls), (std::vector<std::pair<int32_t, std::vector<uint8_t>>>{{28, {1}}}));
    EXPECT_EQ(calls.back().extSize, 48);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_TRUE(Marked(out, key::video_light_adapted));
    EXPECT_EQ(GetFrameSize(out).width, 640);
    // The output is padded while the rectangle keeps the real picture: 638 x 358 grows to 640 x
    // 368, the next multiples of 16, which makes 353280 bytes in all.
    EXPECT_EQ(GetFrameSize(out).height, 368);
    const OrreryRect got = GetFrameRect(out);
    EXPECT_EQ(got.width, 638);
    EXPECT_EQ(got.height, 358);
    EXPECT_EQ(GetFrameDataLength(out), 640u * 368 * 3 / 2);

    // A strength on its own is sent without repeating the mode.
    ASSERT_EQ(element->SetStrength(0.3), err::ok);
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr).get()), err::ok);
    EXPECT_EQ(Params(TakeCalls()),
              (std::vector<std::pair<int32_t, std::vector<uint8_t>>>{{0x0100001C, DoubleBytes(0.3)}}));
    // Changing the mode sends both values, the mode first and then the strength.
    ASSERT_EQ(element->SetMode(0, 0.6), err::ok);
    ASSERT_EQ(input->Receive(Frame(64, 48, nullptr).get()), err::ok);
    EXPECT_EQ(Params(TakeCalls()),
              (std::vector<std::pair<int32_t, std::vector<uint8_t>>>{{28, {0}}, {0x0100001C, DoubleBytes(0.6)}}));
}

TEST_F(SingleAlgorithmTest, InvalidAndUnconvertibleFrames) {
    com_ptr<IVideoTemporalDenoise> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoTemporalDenoise, CreateArgs{}, IID_IVideoTemporalDenoise, &element);
    EXPECT_EQ(input->Receive(nullptr), err::invalid_argument);
    com_ptr<IContainer> bare;
    // A container without any frame attributes is refused like a null one, and neither reaches the
    // sink.
    ASSERT_EQ(CreateContainer(bare.put()), err::ok);
    EXPECT_EQ(input->Receive(bare.get()), err::invalid_argument);
    EXPECT_EQ(sink->count(), 0u);
    // I420 with alpha cannot be prepared: it goes on as it came.
    const com_ptr<IContainer> alpha = Frame(64, 48, nullptr, 0, false, kFormatI420A);
    ASSERT_EQ(input->Receive(alpha.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->frames()[0].get(), alpha.get());
}

TEST_F(SingleAlgorithmTest, DirectionalConverterDoublesFlaggedPictures) {
    // The converter is asked for by the base interface, as the test needs nothing from it but its
    // video pins.
    com_ptr<IKplUnknown> element;
    com_ptr<IVideoInput> input = Make(FactorySlot::VideoDirectionalCubicConverter, CreateArgs{}, IID_IKplUnknown, &element);
    const com_ptr<IContainer> flagged = Frame(960, 540, nullptr, 0, true);
    ASSERT_EQ(input->Receive(flagged.get()), err::ok);
    ASSERT_EQ(sink->count(), 1u);
    IContainer* out = sink->frames()[0].get();
    EXPECT_EQ(GetFrameSize(out).width, 1920);
    EXPECT_EQ(GetFrameSize(out).height, 1080);
    // The request is gone from the result, so a later element does not see it as still open.
    EXPECT_FALSE(Marked(out, key::video_upscale));
    uint32_t blob = 0;
    // The result carries no rectangle; the whole 1920 x 1080 picture counts.
    EXPECT_NE(out->GetBlobSize(key::video_rect, &blob), err::ok);
    EXPECT_EQ(GetFrameDataLength(out), 1920u * 1080 * 3 / 2);

    struct Case {
        const char* what;
        com_ptr<IContainer> frame;
    };
    // 964 is 120 * 8 + 4, so it breaks the width rule alone. The other rectangle ends at 8 + 960 =
    // 968, beyond the 960 columns of its picture.
    const OrreryRect odd_width{0, 0, 964, 540}, outside{8, 0, 960, 540};
    const Case passes[] = {
        {"1280 x 720 is too large", Frame(1280, 720, nullptr, 0, true)},
        {"not flagged", Frame(960, 540, nullptr, 0, false)},
        {"width not a multiple of 8", Frame(964, 540, &odd_width, 0, true)},
        {"rectangle outside the picture", Frame(960, 540, &outside, 0, true)},
    };
    for (const Case& c : passes) {
        // Counting before and after shows that each case delivers exactly one frame, and the
        // pointer check that it is the input itself.
        const size_t before = sink->count();
        ASSERT_EQ(input->Receive(c.frame.get()), err::ok) << c.what;
        ASSERT_EQ(sink->count(), before + 1) << c.what;
        EXPECT_EQ(sink->frames().back().get(), c.frame.get()) << c.what;
    }
    g_directional_answer = 0;
    // 320 x 240 is flagged and meets the size rules, so only the library's answer of 0 can be the
    // reason it passes unchanged.
    const com_ptr<IContainer> refused = Frame(320, 240, nullptr, 0, true);
    ASSERT_EQ(input->Receive(refused.get()), err::ok);
    EXPECT_EQ(sink->frames().back().get(), refused.get());

    // Asked for hardware frames: 1 with no input, else the input's answer.
    com_ptr<IVideoAccelInput> accel;
    ASSERT_EQ(element.query(IID_IVideoAccelInput, accel), err::ok);
    int32_t kind = -1;
    uint64_t param = 0;
    // Set after the sink was connected, so the 7 can be reached only if the element asks its input
    // at the time of the query and not when connecting.
    sink->answers_accel = true;
    sink->accel_kind = 7;
    EXPECT_EQ(accel->QueryAccel(&kind, &param), err::ok);
    EXPECT_EQ(kind, 7);
    com_ptr<IVideoOutput> output;
    ASSERT_EQ(element.query(IID_IVideoOutput, output), err::ok);
    // The sink would still answer 7, so the 1 that follows must be the element's own answer.
    output->Disconnect();
    EXPECT_EQ(accel->QueryAccel(&kind, &param), err::ok);
    EXPECT_EQ(kind, 1);
}

}  // namespace
