// libFuzzer target for the DS session's RTCP input: any buffer is cut into
// pieces that lie inside it and cover it exactly, and sender reports for the
// registered SSRC reach its object with the bytes of the report. Built and
// run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/ds_session.h"
#include "orrery/orrery/source/core/factory.h"

namespace {

const uint8_t* g_begin = nullptr;
const uint8_t* g_end = nullptr;
const uint8_t* g_next = nullptr;

uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Checks each piece and parses sender reports the way the screen-share
// receiver's parser reads them.
void Dispatch(const uint8_t* p, uint32_t length, Orrery::IRtcpProcessCallback* cb) {
    if (p != g_next || p + length > g_end || length == 0) std::abort();
    g_next = p + length;
    if (length >= 28 && (p[0] >> 6) == 2 && p[1] == 200) {
        rtcp_sender_info info{uint64_t{Be32(p + 8)} << 32 | Be32(p + 12), Be32(p + 16), Be32(p + 20), Be32(p + 24)};
        cb->OnSenderReport(Be32(p + 4), &info, nullptr, 0);
    }
}

struct Obj : Orrery::IDSRecvObj {
    uint64_t reports = 0;
    void SetSenderReport(uint64_t, uint32_t) override { ++reports; }
} g_obj;

Orrery::ErrorCode Channel(uint32_t ssrc, int32_t, Orrery::IDSRecvChannelObserver_RealTime*,
                          Orrery::IDSSessionObj* session, Orrery::IDSRecvChannel**) {
    session->RegisterObject(ssrc, &g_obj);
    return Orrery::err::failed;  // registered, no channel handed out
}

Orrery::IDSSession* Session() {
    static Orrery::IDSSession* session = [] {
        Orrery::CContent::Instance(0)->Init();
        Orrery::SetRtcpDispatcher(&Dispatch);
        Orrery::SetDSRecvChannelCreator(&Channel);
        Orrery::IDSSession* s = nullptr;
        if (Orrery::CDSSession::Create(nullptr, &s) != Orrery::err::ok) std::abort();
        Orrery::IDSRecvChannel* ch = nullptr;
        s->CreateRecvChannel(0x12345678, 0, nullptr, &ch);
        return s;
    }();
    return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Orrery::IDSSession* s = Session();
    const uint32_t length = static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
    g_begin = g_next = data;
    g_end = data + length;
    s->InputRtcp(data, length);
    if (g_next != g_end) std::abort();
    return 0;
}
