// The screen-share receive channel between a test owner (buffer pool, a task
// worker the test drains on its own thread, the injected clock) and a
// recording decoder behind the decoder seam: intake rows, x264 access units
// through assembly to the decoder byte for byte and out of the AS pin,
// refresh throttling per layer, the decoder's key-frame requests, FEC
// settings, the bounded queues, cursor shapes, sender reports through the
// DS session's RTCP input, and destruction while the video thread waits on a
// pacing timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "as/vantor/asproxy/media/ds_recv_channel.h"
#include "as/vantor/asproxy/media/playout_pacing.h"
#include "as/vantor/asproxy/media/rtp_packet.h"
#include "compat/clock/clock.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/as/vantor/asproxy/media/stream_packetizer_support.h"

namespace {

using namespace Orrery;
using media_test::bytes;

// ------------------------------------------------------------- the owner

class TestWorker final : public CKplUnknown, public ITaskWorker {
public:
    // The three reference methods come in through both bases, so they are overridden once here and
    // led to CKplUnknown's single count.
    ErrorCode QueryInterface(const IID& iid, void** out) override { return CKplUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Only queues the task; nothing runs until the test calls Drain. The pointer is kept without a
    // reference, so a task has to be run or cancelled before it is destroyed.
    ErrorCode PostTask(ITaskSink* task) override {
        std::lock_guard<std::mutex> g(m_);
        pending_.push_back(task);
        ++posts;
        return err::ok;
    }
    // Removes each queued entry of the task and calls OnTaskCancelled once per entry, so a task
    // posted twice gets two calls. The calls are made after the lock is released, so the callback
    // may use the worker again without a deadlock.
    ErrorCode CancelTask(ITaskSink* task) override {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> g(m_);
            n = static_cast<size_t>(std::count(pending_.begin(), pending_.end(), task));
            pending_.erase(std::remove(pending_.begin(), pending_.end(), task), pending_.end());
        }
        for (size_t i = 0; i < n; ++i) task->OnTaskCancelled();
        return err::ok;
    }
    // Runs what was posted, on the test's thread.
    void Drain() {
        // Takes one task at a time and runs it with the lock released, so a task may post again.
        // Tasks posted meanwhile are run too, and the loop ends when the queue is empty.
        for (;;) {
            ITaskSink* t = nullptr;
            {
                std::lock_guard<std::mutex> g(m_);
                if (pending_.empty()) return;
                t = pending_.front();
                pending_.pop_front();
            }
            t->OnTask();
        }
    }
    // Counts calls of PostTask and is not lowered by Drain or CancelTask, so a test can tell how
    // often the channel asked for a run.
    int posts = 0;

private:
    std::mutex m_;
    std::deque<ITaskSink*> pending_;
};

class TestClock final : public CKplUnknown, public IClock {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override { return CKplUnknown::QueryInterface(iid, out); }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    // Reads the process-wide tick source, which the fixture replaces with its manual clock. Time
    // therefore stands still for the channel until a test advances it.
    uint32_t GetTime() override { return compat::tick_count(); }
};

// Stands in for the session that owns a channel. It supplies the buffer pool, worker and clock,
// drops outgoing packets and keeps the registered receive objects in a map that tests look into
// directly.
class TestOwner final : public IDSSessionObj {
public:
    TestOwner() : worker_(new TestWorker), clock_(new TestClock) {
        // The slot getters return the address of an interface pointer, so plain ITaskWorker and
        // IClock pointers are kept beside the com_ptr members, which hold the concrete types and
        // keep the objects alive.
        worker_raw_ = worker_.get();
        clock_raw_ = clock_.get();
    }
    void SetSink(void*) override {}
    void ClearSink() override {}
    // Stores the plain pointer. A second object under the same SSRC replaces the first, and the
    // channel has to unregister before it goes.
    void RegisterObject(uint32_t ssrc, IDSRecvObj* obj) override { objects[ssrc] = obj; }
    void UnregisterObject(uint32_t ssrc) override { objects.erase(ssrc); }
    int32_t SendRtp(const void*, uint32_t, uint32_t) override { return 0; }
    int32_t SendRtcp(const void*, uint32_t, uint32_t) override { return 0; }
    CSimpleBufferPoolMostSharing* GetBufferPool() override { return &pool_; }
    ITaskWorker** GetTaskWorkerSlot() override { return &worker_raw_; }
    IClock** GetClockSlot() override { return &clock_raw_; }

    TestWorker& worker() { return *worker_; }
    std::map<uint32_t, IDSRecvObj*> objects;

private:
    CSimpleBufferPoolMostSharing pool_{"test owner", 0};
    com_ptr<TestWorker> worker_;
    com_ptr<TestClock> clock_;
    ITaskWorker* worker_raw_;
    IClock* clock_raw_;
};

// ----------------------------------------------------------- the decoder

struct DecoderState {
    // Guards the state because the channel's video thread calls the decoder while the test thread
    // reads the results.
    std::mutex m;
    // The switches steer the decoder's answers: accept goes to CheckReference, produce and
    // key_needed to Decode, has_good and last_good to GetReferenceState. Tests set them before
    // feeding the packets they are meant for.
    bool accept = true;
    bool produce = true;
    bool key_needed = false;
    bool has_good = true;
    uint16_t last_good = 0x0707;
    int inits = 0, uninits = 0;
    int32_t init_param = -1;
    IDSDecoderSink* sink = nullptr;
    std::vector<std::pair<uint32_t, void*>> dumps;  // category, argument
    std::vector<ShareFrameRecord> checked;          // data pointers not kept valid
    std::vector<bytes> decoded;
    std::vector<uint16_t> decoded_numbers;
};
// The decoder factory is a plain function without arguments, so a new decoder finds its state
// through this pointer. It must be set before a channel is created and stay set until the channel
// is gone, since Uninit still writes through it.
DecoderState* g_state = nullptr;

// Decode stores the frame number under this key and RecordingInput reads it back, which lets a
// test follow one frame from the decoder to the pin.
const IID kFrameNumberKey = key::as_sequence;

class RecordingDecoder final : public IDSFrameDecoder {
public:
    // Keeps the sink so that a test can raise decoder events itself, and counts the call so that
    // creation can be checked.
    bool Init(int32_t mobile, IDSDecoderSink* sink) override {
        std::lock_guard<std::mutex> g(g_state->m);
        ++g_state->inits;
        g_state->init_param = mobile;
        g_state->sink = sink;
        return true;
    }
    void Uninit() override {
        std::lock_guard<std::mutex> g(g_state->m);
        ++g_state->uninits;
    }
    // Records the bytes before deciding on an answer, so frames that yield no picture are counted
    // too. key_needed is written in both cases. On success the container's reference passes to the
    // caller through detach. The last two outputs are left untouched.
    bool Decode(const ShareFrameRecord& frame, IContainer** out, bool* key_needed, uint32_t*, uint32_t*) override {
        std::lock_guard<std::mutex> g(g_state->m);
        g_state->decoded.emplace_back(frame.data, frame.data + frame.length);
        g_state->decoded_numbers.push_back(frame.frame_number);
        *key_needed = g_state->key_needed;
        if (!g_state->produce) return false;
        com_ptr<CContainer> c(new CContainer);
        c->SetInt32(kFrameNumberKey, frame.frame_number);
        *out = c.detach();
        return true;
    }
    // Clears the data pointer in the stored copy because the frame's buffer need not outlive the
    // call. An empty frame is refused even while accept is set.
    bool CheckReference(const ShareFrameRecord& frame) override {
        std::lock_guard<std::mutex> g(g_state->m);
        ShareFrameRecord r = frame;
        r.data = nullptr;
        g_state->checked.push_back(r);
        return g_state->accept && frame.length != 0;
    }
    bool GetReferenceState(uint16_t* last_good) override {
        std::lock_guard<std::mutex> g(g_state->m);
        *last_good = g_state->last_good;
        return g_state->has_good;
    }
    void Dump(uint32_t category, void* argument) override {
        std::lock_guard<std::mutex> g(g_state->m);
        g_state->dumps.emplace_back(category, argument);
    }
    // Gives fixed values, layer 3 and number 0x4242, that the poll test expects to find in the
    // observer's request. It touches no shared state and so takes no lock.
    bool GetDecodeState(uint8_t* layer, uint16_t* number) override {
        *layer = 3;
        *number = 0x4242;
        return true;
    }
};

std::unique_ptr<IDSFrameDecoder> MakeRecordingDecoder() { return std::make_unique<RecordingDecoder>(); }

// ---------------------------------------------------- observer and input

struct RefreshRequest {
    uint8_t layer;
    uint16_t frame;
    uint16_t value;
    uint8_t flag;
    // Lets whole request lists be compared with one EXPECT_EQ, which checks order and number along
    // with the values.
    bool operator==(const RefreshRequest& o) const {
        return layer == o.layer && frame == o.frame && value == o.value && flag == o.flag;
    }
};

// Records the channel's callbacks under a mutex, since they can come from the video thread as well
// as the test's. The mutex is public so that a test can hold it while reading the lists.
class RecordingObserver final : public IDSRecvChannelObserver_RealTime {
public:
    int32_t OnRefreshRequest(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) override {
        std::lock_guard<std::mutex> g(m);
        refreshes.push_back({layer, frame, value, flag});
        return 0;
    }
    int32_t OnFrameRendered(uint64_t t) override {
        std::lock_guard<std::mutex> g(m);
        rendered.push_back(t);
        return 0;
    }
    int32_t OnDecoderEvent(const char* text, uint32_t length) override {
        std::lock_guard<std::mutex> g(m);
        // Takes the length as given, so a terminating zero that is counted in it becomes part of
        // the string.
        events.emplace_back(text, length);
        return 0;
    }
    int32_t Reserved() override { return 0; }
    std::vector<RefreshRequest> Refreshes() {
        std::lock_guard<std::mutex> g(m);
        return refreshes;
    }
    std::mutex m;
    std::vector<RefreshRequest> refreshes;
    std::vector<uint64_t> rendered;
    std::vector<std::string> events;
};

// The receiving end of the AS pin. It copies the number, time and size out of each container
// during the call and wakes a waiting test.
class RecordingInput final : public CKplUnknown, public IASInput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return err::null_out;
        // The cast selects the IASInput part of the object, whose address can differ from the
        // CKplUnknown part.
        if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
        return CKplUnknown::QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ReceiveCursorData(IContainer* cursor) override {
        std::lock_guard<std::mutex> g(m_);
        int32_t t = 0;
        cursor->GetInt32(key::cursor_timestamp, &t);
        cursor_times.push_back(static_cast<uint32_t>(t));
        cv_.notify_all();
        return err::ok;
    }
    ErrorCode ReceiveASData(IContainer* frame) override {
        std::lock_guard<std::mutex> g(m_);
        // A frame that lacks the key is recorded as -1, which cannot be mistaken for a real frame
        // number. Times travel as signed attributes and are turned back to unsigned to compare
        // with the tick count.
        int32_t number = -1, t = 0;
        uint64_t size = 0;
        frame->GetInt32(kFrameNumberKey, &number);
        frame->GetInt32(key::as_timestamp, &t);
        frame->GetUInt64(key::as_screen_size, &size);
        frames.push_back(number);
        times.push_back(static_cast<uint32_t>(t));
        sizes.push_back(size);
        cv_.notify_all();
        return err::ok;
    }
    // Waits (bounded) until `n` frames or cursors arrived.
    bool WaitFrames(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        // The condition is tested before sleeping, so frames that arrived earlier count and no
        // wake-up is lost. The answer is false when 20 seconds pass without enough frames.
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return frames.size() >= n; });
    }
    bool WaitCursors(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(20), [&] { return cursor_times.size() >= n; });
    }
    // Returns a copy made under the lock, so it can be walked while more frames arrive.
    std::vector<int32_t> Frames() {
        std::lock_guard<std::mutex> g(m_);
        return frames;
    }
    std::vector<int32_t> frames;
    std::vector<uint32_t> times;
    std::vector<uint64_t> sizes;
    std::vector<uint32_t> cursor_times;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// --------------------------------------------------------------- fixture

class DSRecvChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = CContent::Instance(0);
        ASSERT_EQ(content_->Init(), err::ok);
        g_state = &state_;
        // The factory and g_state have to be in place before Create, because creating a channel
        // already makes the decoder and calls Init.
        SetDSFrameDecoderFactory(&MakeRecordingDecoder);
        // 4660 is 0x1234, the SSRC that the hand-written packets below carry as bytes 0, 0, 0x12,
        // 0x34.
        ASSERT_EQ(CDSRecvChannel::Create(4660, 0, &observer_, &owner_, channel_.put()), err::ok);
        input_.attach(new RecordingInput);
        input_->AddRef();
        ASSERT_EQ(channel_->Connect(input_.get()), err::ok);
    }
    void TearDown() override {
        // The channel goes first: its destruction calls the decoder's Uninit, which needs g_state.
        // The factory, the state and the content follow. After a test that has already reset the
        // channel this line does nothing.
        channel_.reset();
        SetDSFrameDecoderFactory(nullptr);
        g_state = nullptr;
        content_->Uninit();
    }
    ErrorCode Input(const bytes& p) { return channel_->InputPacket(p.data(), static_cast<uint32_t>(p.size()), 0); }
    // Queues the packets and then runs the intake task on the test's thread, so reference checks
    // are finished when it returns. Decoding and delivery happen on the video thread and have to
    // be waited for.
    void Feed(const std::vector<bytes>& packets) {
        for (const bytes& p : packets) EXPECT_EQ(Input(p), err::ok);
        owner_.worker().Drain();
    }
    // Counts the frames that assembly completed and offered to the decoder, whether or not they
    // were accepted.
    size_t Checked() {
        std::lock_guard<std::mutex> g(state_.m);
        return state_.checked.size();
    }

    // The guard below installs this clock as the tick source, so it is declared first and
    // destroyed after the guard.
    compat::manual_clock clock_{5'000'000};
    compat::scoped_clock_source clock_guard_{clock_};
    GContent* content_ = nullptr;
    DecoderState state_;
    TestOwner owner_;
    RecordingObserver observer_;
    com_ptr<RecordingInput> input_;
    // Declared last, so it is destroyed before the owner, observer and state it was given.
    com_ptr<IDSRecvChannel> channel_;
};

// The byte of the frame-information element that holds the frame flags and
// the layer: RTP header (12), the 0xBEDE word (4), the element's header and
// its first data byte.
constexpr size_t kFlagsByte = 18;

// Replaces the low three bits and keeps the five flag bits above them, for example 0x88 with layer
// 2 becomes 0x8A. The layer must be 0 to 7, as it is not masked. The packet is passed by value, so
// the caller's copy stays as it was.
bytes WithLayer(bytes p, uint8_t layer) {
    p[kFlagsByte] = static_cast<uint8_t>((p[kFlagsByte] & 0xF8) | layer);
    return p;
}

TEST_F(DSRecvChannelTest, CreationRegistersWithTheOwnerAndStartsTheDecoder) {
    EXPECT_EQ(owner_.objects.count(4660), 1u);
    EXPECT_EQ(state_.inits, 1);
    EXPECT_EQ(state_.init_param, 0);
    com_ptr<IKplUnknown> as_output;
    EXPECT_EQ(channel_->QueryInterface(IID_IASOutput, as_output.put_void()), err::ok);
    // A non-null start value shows that a refused interface clears the output and does not merely
    // leave it alone.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(channel_->QueryInterface(IID_IVideoInput, &none), err::no_interface);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(channel_->QueryInterface(IID_IDSRecvChannel, nullptr), err::null_out);
    // This interface holds a reference to the same object. Without releasing it the next line
    // would not destroy the channel, and the two checks after it would fail.
    as_output.reset();
    channel_.reset();
    EXPECT_EQ(owner_.objects.count(4660), 0u);
    EXPECT_EQ(state_.uninits, 1);
}

TEST_F(DSRecvChannelTest, DumpFaceHandsItsArgumentToTheDecoderWithCategory15) {
    com_ptr<IDumpInfo> dump;
    ASSERT_EQ(channel_->QueryInterface(IID_IDumpInfo, dump.put_void()), err::ok);
    ASSERT_TRUE(dump);
    int marker = 0;
    // The pointer is compared by address only, so a marker of any type will do, and null must be
    // passed on as well.
    dump->Dump(&marker);
    dump->Dump(nullptr);
    {
        std::lock_guard<std::mutex> g(state_.m);
        ASSERT_EQ(state_.dumps.size(), 2u);
        EXPECT_EQ(state_.dumps[0].first, 15u);
        EXPECT_EQ(state_.dumps[0].second, &marker);
        EXPECT_EQ(state_.dumps[1].first, 15u);
        EXPECT_EQ(state_.dumps[1].second, nullptr);
    }
    // The dump face is the same object: its reference keeps the channel.
    com_ptr<IDSRecvChannel> back;
    EXPECT_EQ(dump->QueryInterface(IID_IDSRecvChannel, back.put_void()), err::ok);
    EXPECT_EQ(back.get(), channel_.get());
}

TEST_F(DSRecvChannelTest, SessionCreatorAnswersLikeTheChannelFactory) {
    com_ptr<IDSRecvChannel> other;
    // The two bad arguments give different errors: a missing output is invalid_argument, a missing
    // owner is failed.
    EXPECT_EQ(CreateDSRecvChannel(7, 0, &observer_, &owner_, nullptr), err::invalid_argument);
    EXPECT_EQ(CreateDSRecvChannel(7, 0, &observer_, nullptr, other.put()), err::failed);
    EXPECT_FALSE(other);
    ASSERT_EQ(CreateDSRecvChannel(7, 0, &observer_, &owner_, other.put()), err::ok);
    ASSERT_TRUE(other);
    EXPECT_EQ(owner_.objects.count(7), 1u);
    other.reset();
    EXPECT_EQ(owner_.objects.count(7), 0u);
}

TEST_F(DSRecvChannelTest, CreationFailsWithoutOwnerOrDecoder) {
    com_ptr<IDSRecvChannel> other;
    EXPECT_EQ(CDSRecvChannel::Create(1, 0, &observer_, nullptr, other.put()), err::failed);
    EXPECT_EQ(CDSRecvChannel::Create(1, 0, &observer_, &owner_, nullptr), err::invalid_argument);
    // Without a factory no decoder can be made, so creation has to fail although the owner is
    // valid, and SSRC 1 must not stay registered.
    SetDSFrameDecoderFactory(nullptr);
    EXPECT_EQ(CDSRecvChannel::Create(1, 0, &observer_, &owner_, other.put()), err::failed);
    EXPECT_FALSE(other);
    EXPECT_EQ(owner_.objects.count(1), 0u);
}

TEST_F(DSRecvChannelTest, IntakeRows) {
    media_test::packetizer pk;
    const bytes good = pk.frame(bytes{0x65, 1, 2, 3})[0];
    bytes foreign = good;
    // Byte 8 is the highest byte of the SSRC, so 0x00001234 becomes 0x01001234.
    foreign[8] ^= 0x01;  // another SSRC
    // The first byte is 0x80 with the extension bit 0x10 clear, so there is no place for the frame
    // element. Payload type 99 and the SSRC are those of a proper media packet.
    bytes no_element = {0x80, 99, 0, 1, 0, 0, 0, 9, 0, 0, 0x12, 0x34, 0x65, 1, 2};
    bytes big(2049, 0);
    // The packet begins with a valid one, which leaves its size as the reason for the refusal.
    std::copy(good.begin(), good.end(), big.begin());
    bytes parity = good;
    parity[1] = 110;
    bytes other_type = good;
    other_type[1] = 97;
    struct Row {
        const char* what;
        const bytes* packet;
        ErrorCode want;
    };
    const Row rows[] = {
        {"2,049 bytes", &big, err::invalid_argument},
        {"a foreign SSRC", &foreign, err::nothing},
        {"no frame element", &no_element, err::nothing},
        {"a parity packet, FEC off", &parity, err::ok},
        {"another payload type, FEC off", &other_type, err::ok},
        {"a media packet", &good, err::ok},
    };
    // The rows share one channel and run in order without a Drain between them, so the accepted
    // packets are still queued when the posts are counted.
    for (const Row& r : rows) EXPECT_EQ(Input(*r.packet), r.want) << r.what;
    EXPECT_EQ(channel_->InputPacket(nullptr, 10, 0), err::invalid_argument);
    EXPECT_EQ(channel_->InputPacket(good.data(), 0, 0), err::invalid_argument);
    EXPECT_EQ(owner_.worker().posts, 1);  // posted once, when the queue was empty
    owner_.worker().Drain();
    // Only the media packet became a frame.
    ASSERT_EQ(Checked(), 1u);

    // FEC on at 110: parity packets pass, other non-media types do not.
    EXPECT_EQ(channel_->SetFec(2, 110), err::ok);
    // Turning FEC on changes the answer for the foreign payload type from ok to nothing, while
    // parity is still accepted.
    EXPECT_EQ(Input(parity), err::ok);
    EXPECT_EQ(Input(other_type), err::nothing);
    // Bit 7 set: refused, the settings stay.
    EXPECT_EQ(channel_->SetFec(2, 0x80), err::invalid_argument);
    // These two answers match those before the refused call, which shows that type 110 stayed in
    // force.
    EXPECT_EQ(Input(parity), err::ok);
    EXPECT_EQ(Input(other_type), err::nothing);
    owner_.worker().Drain();
    EXPECT_EQ(Checked(), 1u);  // parity reached the router only
}

// A protected block of one packet that never arrived comes back from its
// parity alone (k = 1: the parity is the packet itself, its length the
// length parity). The rebuilt packet is assembled like a received one: only
// when it has the media payload type.
TEST_F(DSRecvChannelTest, RebuiltPacketsAreAssembledOnlyOfTheMediaPayloadType) {
    media_test::packetizer pk;
    const bytes nal = {0x65, 7, 7, 7};
    struct Row {
        uint8_t payload_type;
        size_t frames;
    };
    // Type 98 comes first and must add no frame; type 99 must add one. Checked is compared with
    // its value before each row because both rows use the same channel.
    const Row rows[] = {{98, 0}, {99, 1}};
    size_t before = 0;
    for (const Row& r : rows) {
        pk.payload_type = r.payload_type;
        bytes lost = pk.frame(nal)[0];
        // Byte 17 is the first data byte of the frame-information element. The marks are set
        // before the parity is made, so the rebuilt packet carries them too.
        lost[17] |= 0x80 | 0x08 | 0x04;  // protected, first and last of its block
        const uint16_t base = rtp_get_sequence(lost.data());
        const auto n = static_cast<uint16_t>(lost.size());
        // RTP header (SSRC 4660), then index 0, the base, k 1, r 1, the length parity.
        bytes parity = {0x80, 110, 0x55, 0x55, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0};
        // The block header names the missing packet by its sequence number. With k = 1 and r = 1
        // the parity over the block is that one packet, so n is its true length.
        const uint8_t fec_header[] = {static_cast<uint8_t>(base >> 8), static_cast<uint8_t>(base), 1, 1,
                                      static_cast<uint8_t>(n >> 8),    static_cast<uint8_t>(n)};
        parity.insert(parity.end(), std::begin(fec_header), std::end(fec_header));
        parity.insert(parity.end(), lost.begin(), lost.end());
        // The media packet itself is never fed. SetFec is not called either, so the parity is
        // taken with the settings a new channel starts with.
        Feed({parity});
        EXPECT_EQ(Checked() - before, r.frames) << static_cast<int>(r.payload_type);
        before = Checked();
    }
    ASSERT_TRUE(input_->WaitFrames(1));
    std::lock_guard<std::mutex> g(state_.m);
    ASSERT_EQ(state_.decoded.size(), 1u);
    EXPECT_EQ(state_.decoded[0], nal);
}

TEST_F(DSRecvChannelTest, X264AccessUnitsReachTheDecoderAndThePinInOrder) {
    const bytes stream = media_test::x264_stream(320, 240, 12, {"--keyint", "6", "--slices", "2"});
    ASSERT_FALSE(stream.empty());
    const std::vector<bytes> nals = media_test::split_annex_b(stream);
    media_test::packetizer pk;
    // A NAL unit larger than this is split into several packets, which gives the assembly
    // something to put together.
    pk.mtu_payload = 300;
    pk.timestamp_step = 45000;  // 500 ms apart: shown at once
    std::vector<bytes> packets;
    for (const bytes& nal : nals) {
        std::vector<bytes> f = pk.frame(nal);
        // Each frame's packets arrive in reverse order.
        std::reverse(f.begin(), f.end());
        packets.insert(packets.end(), f.begin(), f.end());
    }
    Feed(packets);
    // Each NAL unit is sent as a frame of its own, so the number of frames equals the number of
    // units.
    ASSERT_TRUE(input_->WaitFrames(nals.size()));
    {
        std::lock_guard<std::mutex> g(state_.m);
        ASSERT_EQ(state_.decoded.size(), nals.size());
        for (size_t i = 0; i < nals.size(); ++i) {
            EXPECT_EQ(state_.decoded[i], nals[i]) << i;
            EXPECT_EQ(state_.decoded_numbers[i], i);
        }
        for (const ShareFrameRecord& r : state_.checked) {
            EXPECT_EQ(r.reference, 1);  // the packetiser sets the stream flag
            // Each frame refers to the one before it. For frame 0 the cast wraps the reference to
            // 65535.
            EXPECT_EQ(r.reference_number, static_cast<uint16_t>(r.frame_number - 1));
        }
    }
    const std::vector<int32_t> frames = input_->Frames();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], static_cast<int32_t>(i));
    // Stamped with the delivery time and the picture size of the elements.
    EXPECT_EQ(input_->times.front(), compat::tick_count());
    // Width sits in the upper 32 bits and height in the lower. 1280 x 720 comes from the packet
    // elements, not from the 320 x 240 picture that was encoded.
    EXPECT_EQ(input_->sizes.front(), (uint64_t{1280} << 32) | 720);
}

TEST_F(DSRecvChannelTest, RefusedFramesAskForRefreshOncePerLayerIn200Ms) {
    // Each frame now fails the reference check and so gives a reason to ask for a refresh.
    state_.accept = false;
    media_test::packetizer pk;
    auto frame = [&](uint8_t layer) { return WithLayer(pk.frame(bytes{0x41, 9, 9})[0], layer); };
    // Every call of the lambda uses up a frame number, including those that cause no request. The
    // requests therefore name first, first + 3 and first + 4.
    const uint16_t first = pk.frame_number;
    Feed({frame(2)});
    clock_.advance_ms(150);
    Feed({frame(2)});  // within 200 ms: nothing
    Feed({frame(5)});  // layer 5: never
    // 150 + 51 = 201 ms since the request for layer 2, which is just past the limit.
    clock_.advance_ms(51);
    Feed({frame(2)});  // 201 ms after the first
    Feed({frame(0)});  // another layer has its own entry
    // 0x0707 is the last good frame the decoder reports, and the flag is 1 for requests made by
    // the reference check.
    const std::vector<RefreshRequest> want = {{2, first, 0x0707, 1},
                                              {2, static_cast<uint16_t>(first + 3), 0x0707, 1},
                                              {0, static_cast<uint16_t>(first + 4), 0x0707, 1}};
    EXPECT_EQ(observer_.Refreshes(), want);
}

TEST_F(DSRecvChannelTest, DecoderWaitingForAKeyFrameAsksOncePer3000Ms) {
    // The frames pass the reference check but decode to nothing, so the requests here come from
    // the decoder's key_needed answer.
    state_.produce = false;
    state_.key_needed = true;
    media_test::packetizer pk;
    pk.timestamp_step = 45000;
    Feed(pk.frame(bytes{0x41, 1}));
    Feed(pk.frame(bytes{0x41, 2}));
    auto decoded = [&] {
        std::lock_guard<std::mutex> g(state_.m);
        return state_.decoded.size();
    };
    for (int i = 0; i < 20000 && decoded() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The clock must not move before both frames have been decoded; otherwise frame 1 could take
    // the second request in place of frame 2.
    ASSERT_EQ(decoded(), 2u);
    clock_.advance_ms(3001);
    Feed(pk.frame(bytes{0x41, 3}));
    for (int i = 0; i < 20000 && decoded() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The video thread asks after its decode returned: wait for the request.
    for (int i = 0; i < 20000 && observer_.Refreshes().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Frame 0 asks at once, frame 1 falls inside the 3,000 ms and stays silent, and frame 2 asks
    // after 3,001 ms. Value and flag are 0, unlike in the requests of the reference check.
    const std::vector<RefreshRequest> want = {{0, 0, 0, 0}, {0, 2, 0, 0}};
    EXPECT_EQ(observer_.Refreshes(), want);
}

TEST_F(DSRecvChannelTest, PollRefreshRequestReportsTheDecodersPendingFrame) {
    EXPECT_EQ(channel_->PollRefreshRequest(), err::ok);
    // Layer and number are the fixed answers of GetDecodeState. The request is there as soon as
    // the call returns, so nothing has to be waited for.
    const std::vector<RefreshRequest> want = {{3, 0x4242, 0, 0}};
    EXPECT_EQ(observer_.Refreshes(), want);
}

TEST_F(DSRecvChannelTest, DecoderEventsReachTheObserver) {
    ASSERT_NE(state_.sink, nullptr);
    // The event is raised through the sink that the channel passed to Init, as a real decoder
    // would do it.
    state_.sink->OnDecoderEvent("x_7", 4);
    ASSERT_EQ(observer_.events.size(), 1u);
    EXPECT_EQ(observer_.events[0], std::string("x_7") + '\0');  // the length counts the terminating zero
}

TEST_F(DSRecvChannelTest, PacketQueueDropsTheOldestWhenFull) {
    media_test::packetizer pk;
    const bytes p = pk.frame(bytes{0x41, 1})[0];
    // No Drain runs in between, so packets pile up. The ten beyond the limit are still answered
    // with ok, because the queue makes room instead of refusing them.
    for (uint32_t i = 0; i < kDSMaxQueuedPackets + 10; ++i) ASSERT_EQ(Input(p), err::ok);
    // QueuedPackets belongs to the concrete class and not to the interface, hence the cast.
    EXPECT_EQ(static_cast<CDSRecvChannel*>(channel_.get())->QueuedPackets(), kDSMaxQueuedPackets);
    owner_.worker().Drain();
    EXPECT_EQ(static_cast<CDSRecvChannel*>(channel_.get())->QueuedPackets(), 0u);
}

// Cursor packet: flags (bit 5 first, bit 4 last), then the fields of the
// 8-byte header (sequence at 2-3, frame id at 4-7), then the message.
bytes CursorPacket(uint16_t sequence, uint32_t frame_id, const bytes& message) {
    bytes p = {0x30, 0, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
               static_cast<uint8_t>(frame_id >> 24), static_cast<uint8_t>(frame_id >> 16),
               static_cast<uint8_t>(frame_id >> 8), static_cast<uint8_t>(frame_id)};
    p.insert(p.end(), message.begin(), message.end());
    return p;
}

TEST_F(DSRecvChannelTest, CursorPositionsArriveAsCursorFramesWithTheDefaultArrow) {
    // A plain position message: compression 0, type 1, x, y and a zero word.
    const bytes position = {0, 1, 0, 0, 0, 100, 0, 0, 0, 50, 0, 0, 0, 0};
    const bytes p = CursorPacket(1, 1000, position);
    EXPECT_EQ(channel_->InputCursorPacket(1, p.data(), static_cast<uint32_t>(p.size()), 0), err::invalid_argument);
    EXPECT_EQ(channel_->InputCursorPacket(0, nullptr, 10, 0), err::invalid_argument);
    // The packet holds just 8 + 14 = 22 bytes, so the stated length has to be refused before any
    // of the data is read.
    EXPECT_EQ(channel_->InputCursorPacket(0, p.data(), 2049, 0), err::invalid_argument);
    EXPECT_EQ(channel_->InputCursorPacket(0, p.data(), static_cast<uint32_t>(p.size()), 0), err::ok);
    // No Drain is needed: cursor data does not pass through the owner's task worker.
    ASSERT_TRUE(input_->WaitCursors(1));
    EXPECT_EQ(input_->cursor_times[0], compat::tick_count());
}

TEST_F(DSRecvChannelTest, SenderReportsThroughTheSessionsRtcpInputMapTheFrameTime) {
    // A real DS session hands its RTCP to the installed dispatcher, which
    // finds this channel's receive object under SSRC 4660.
    InstallDSRecvChannel();
    // The session is declared before the observer and the channel, so the channel is released
    // first when the test ends.
    com_ptr<IDSSession> session;
    CreateArgs args;
    ASSERT_EQ(content_->CreateElement(FactorySlot::DSSession, args, IID_IDSSession, session.put_void()), err::ok);
    RecordingObserver observer;
    com_ptr<IDSRecvChannel> channel;
    ASSERT_EQ(session->CreateRecvChannel(4660, 0, &observer, channel.put()), err::ok);
    com_ptr<RecordingInput> input;
    input.attach(new RecordingInput);
    input->AddRef();
    ASSERT_EQ(channel->Connect(input.get()), err::ok);
    // SR: NTP 0x0000000A_80000000 (10.5 s), RTP time stamp 90,000.
    const bytes sr = {0x80, 200, 0, 6, 0, 0, 0x12, 0x34, 0, 0, 0, 0x0A, 0x80, 0, 0, 0,
                      0, 1, 0x5F, 0x90, 0, 0, 0, 1, 0, 0, 0, 100};
    ASSERT_EQ(session->InputRtcp(sr.data(), static_cast<uint32_t>(sr.size())), err::ok);
    // A frame at RTP time 270,000: two seconds after the report.
    media_test::packetizer pk;
    pk.timestamp = 270000;
    for (const bytes& p : pk.frame(bytes{0x65, 1, 2}))
        EXPECT_EQ(channel->InputPacket(p.data(), static_cast<uint32_t>(p.size()), 0), err::ok);
    // This channel belongs to the real session, which brings its own worker, so the test waits for
    // the frame without draining the fixture's.
    ASSERT_TRUE(input->WaitFrames(1));
    std::lock_guard<std::mutex> g(observer.m);
    ASSERT_EQ(observer.rendered.size(), 1u);
    // 270,000 - 90,000 = 180,000 ticks of the 90 kHz video clock, which is 2,000 ms after the
    // report's NTP time.
    EXPECT_EQ(observer.rendered[0], NtpToMs((uint64_t{10} << 32) | 0x80000000u) + 2000);
}

TEST_F(DSRecvChannelTest, DestroyingWhileTheVideoThreadWaitsOnAPacingTimer) {
    media_test::packetizer pk;  // 33 ms apart: the second frame waits for its time
    Feed(pk.frame(bytes{0x65, 1}));
    ASSERT_TRUE(input_->WaitFrames(1));
    // The clock does not move between the two frames, so the second cannot come due. It is decoded
    // and then held back.
    Feed(pk.frame(bytes{0x41, 2}));
    auto decoded = [&] {
        std::lock_guard<std::mutex> g(state_.m);
        return state_.decoded.size();
    };
    for (int i = 0; i < 20000 && decoded() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reaching two decoded frames shows that the video thread has taken the second one on before
    // the channel is destroyed.
    ASSERT_EQ(decoded(), 2u);
    // The clock stands still: the picture stays pending until the channel goes.
    channel_.reset();
    EXPECT_EQ(input_->Frames().size(), 1u);
    EXPECT_EQ(state_.uninits, 1);
}

// A payload transform: selector 1 turns every byte after the first into its
// complement; selector 2 fails; selector 3 asks for a 4 MiB output.
class ComplementTransform final : public IDSPayloadTransform {
public:
    // Keeps a copy of each input so that the test can see which bytes the channel hands over.
    // Selector 3 answers 4 << 20 = 4,194,304 bytes, whatever the length.
    int32_t GetOutputSize(uint8_t selector, const uint8_t* input, uint32_t length, uint32_t* out) override {
        std::lock_guard<std::mutex> g(m);
        size_inputs.emplace_back(input, input + length);
        *out = selector == 3 ? 4u << 20 : length;
        return 0;
    }
    int32_t Transform(uint8_t selector, const uint8_t* input, uint32_t length, uint8_t* output,
                      uint32_t* out) override {
        // On entry out holds the room in the output buffer, on return the bytes written. Selector
        // 2 and a buffer that is too small both answer 1, which marks a failure.
        if (selector == 2 || *out < length) return 1;
        for (uint32_t i = 0; i < length; ++i) output[i] = static_cast<uint8_t>(~input[i]);
        *out = length;
        return 0;
    }
    std::mutex m;
    std::vector<bytes> size_inputs;
};

TEST_F(DSRecvChannelTest, PayloadTransformRewritesAllButTheFirstByteOrDropsTheFrame) {
    // The transform selector sits in the low two bits of the frame-information
    // element's first data byte (RTP header 12, 0xBEDE word 4, element header 1).
    constexpr size_t kTransformByte = 17;
    uint16_t number = 0, sequence = 0;
    uint32_t stamp = 0;
    // Each call makes one single-packet frame and uses up a frame number, also when the frame will
    // be dropped. That is why dropped frames leave gaps in the numbers checked at the end.
    auto frame = [&](uint8_t selector, const bytes& payload) {
        bytes p = media_test::video_packet(sequence++, stamp, number++, true, true, payload);
        stamp += 45000;  // 500 ms apart: shown at once
        p[kTransformByte] = static_cast<uint8_t>((p[kTransformByte] & 0xFC) | selector);
        return p;
    };
    const bytes clear = {0x65, 1, 2, 3};
    const bytes coded = {0x41, 0x0F, 0xF0, 0x00};
    // The complement of 0F F0 00 is F0 0F FF; the first byte, 0x41, stays as it is.
    const bytes decoded = {0x41, 0xF0, 0x0F, 0xFF};
    // No transform: a coded frame is dropped, clear ones pass.
    Feed({frame(0, clear), frame(1, coded), frame(0, clear)});
    // Waiting here ensures that the frames sent without a transform are through before one is
    // installed.
    ASSERT_TRUE(input_->WaitFrames(2));
    ComplementTransform transform;
    ASSERT_EQ(channel_->SetPayloadTransform(&transform), err::ok);
    // With it: rewritten behind the unchanged first byte; a failing transform
    // and an output of 4 MiB drop their frames.
    Feed({frame(1, coded), frame(2, coded), frame(3, coded), frame(0, clear)});
    ASSERT_TRUE(input_->WaitFrames(4));
    // Cleared again: coded frames are dropped.
    ASSERT_EQ(channel_->SetPayloadTransform(nullptr), err::ok);
    Feed({frame(1, coded), frame(0, clear)});
    ASSERT_TRUE(input_->WaitFrames(5));
    // Frame 1 met no transform, 4 and 5 failed, and 7 came after the transform was cleared. The
    // rest arrive in order.
    EXPECT_EQ(input_->Frames(), (std::vector<int32_t>{0, 2, 3, 6, 8}));
    std::lock_guard<std::mutex> g(state_.m);
    EXPECT_EQ(state_.decoded, (std::vector<bytes>{clear, clear, decoded, clear, clear}));
    std::lock_guard<std::mutex> t(transform.m);
    // Frames with selector 0, and coded frames sent while no transform is set, do not reach it.
    // Each recorded input starts behind the frame's first byte.
    EXPECT_EQ(transform.size_inputs.size(), 3u);  // selectors 1, 2 and 3
    for (const bytes& in : transform.size_inputs) EXPECT_EQ(in, bytes(coded.begin() + 1, coded.end()));
}

}  // namespace
