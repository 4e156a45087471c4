// CHLLoginSource: shows the screens of a meeting-room login dialogue as video.
// Each screen operation copies a prepared screen picture (24-bit pixels, rows
// padded to 4 bytes), draws the typed digits, a pairing code of up to five
// characters and an error panel onto the copy and makes it pending; after
// Start the worker delivers the newest screen every 40 ms (25 a second), the
// first time fresh and then marked as repeated, until the next screen.
//
// The pictures are the runtime's one login-screen image set (shared by every
// login source; each creation loads its set into it, so all sources draw from
// the set loaded last). Two pictures that set does not name are read beside
// it when present: the pairing-code screen ("pairingcode" + the set's suffix,
// screen 6) and error panel 12 ("errorpanel12" + suffix). A screen without a
// picture cannot be shown (0x80000001); a panel without one draws nothing.
//
// Threads: screen operations from any thread (drawing into a private buffer,
// under a process-wide lock that also guards loading the shared set; only the
// swap of the pending picture takes the work lock); Start and Stop from any
// thread; the worker delivers under the output lock and never writes into a
// pending or delivered buffer.
#pragma once

#include <cstdint>
#include <string>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/login_assets.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/elements/period_wait.h"

namespace Orrery {

inline constexpr IID IID_IHLLoginSource{
    0x16F70C88, 0x33D8, 0x41F0, {0x9A, 0xE8, 0x21, 0x1C, 0x0D, 0x89, 0x95, 0x75}};

// Strings are zero-terminated 8-bit text; null counts as empty. Digit strings
// hold only 0-9 and must fit the screen's width; a pairing code holds at most
// five letters or digits; panels are 0 (none) to 24. A string that breaks its
// rule gives 0x80000003, a failed buffer 0x80000002, a screen without a
// picture 0x80000001; on failure the previous screen stays pending.
class IHLLoginSource : public IVideoOutput {
public:
    virtual ErrorCode Start() = 0;
    virtual ErrorCode Stop() = 0;
    virtual ErrorCode ShowEnterMeetingId(const char* digits, const char* code, int32_t errorPanel) = 0;
    virtual ErrorCode ShowEnterMeetingIdError(const char* digits, const char* code) = 0;
    virtual ErrorCode ShowEnterPassword(const char* meetingDigits, const char* passwordDigits, int32_t showPassword,
                                        const char* code, int32_t errorPanel) = 0;
    virtual ErrorCode ShowEnterPasswordError(const char* meetingDigits, const char* passwordDigits,
                                             int32_t showPassword, const char* code) = 0;
    virtual ErrorCode ShowEnterHostKey(const char* meetingDigits, const char* hostKeyDigits, int32_t showHostKey,
                                       const char* code) = 0;
    virtual ErrorCode ShowEnterHostKeyError(const char* meetingDigits, const char* hostKeyDigits, int32_t showHostKey,
                                            const char* code) = 0;
    virtual ErrorCode ShowPairingCode(const char* code) = 0;
    virtual ErrorCode ShowPanelistConsent() = 0;
    virtual ErrorCode ShowHostInOtherMeeting() = 0;
    virtual ErrorCode ShowBruteForceBlock(const char* number) = 0;
    virtual ErrorCode ShowForceUpdate() = 0;

protected:
    ~IHLLoginSource() = default;
};

// The folder the login-screen pictures are read from; empty (the default)
// means the program's own folder. For tests.
void SetLoginPictureFolder(const std::string& folder);

class CHLLoginSource final : public CKplUnknown, public IHLLoginSource, private CVideoOutput {
public:
    // A stopped source with screen 0 pending: IHLLoginSource with one
    // reference in `out`. 0x80000003 for a null `out`; 0x80000001 without a
    // clock or frame buffers, for a set other than 0 (1280x720) or 1
    // (640x360), or when a picture of the set is missing or malformed.
    static ErrorCode Create(int32_t set, IHLLoginSource** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    ErrorCode Start() override;
    ErrorCode Stop() override;
    ErrorCode ShowEnterMeetingId(const char* digits, const char* code, int32_t errorPanel) override;
    ErrorCode ShowEnterMeetingIdError(const char* digits, const char* code) override;
    ErrorCode ShowEnterPassword(const char* meetingDigits, const char* passwordDigits, int32_t showPassword,
                                const char* code, int32_t errorPanel) override;
    ErrorCode ShowEnterPasswordError(const char* meetingDigits, const char* passwordDigits, int32_t showPassword,
                                     const char* code) override;
    ErrorCode ShowEnterHostKey(const char* meetingDigits, const char* hostKeyDigits, int32_t showHostKey,
                               const char* code) override;
    ErrorCode ShowEnterHostKeyError(const char* meetingDigits, const char* hostKeyDigits, int32_t showHostKey,
                                    const char* code) override;
    ErrorCode ShowPairingCode(const char* code) override;
    ErrorCode ShowPanelistConsent() override;
    ErrorCode ShowHostInOtherMeeting() override;
    ErrorCode ShowBruteForceBlock(const char* number) override;
    ErrorCode ShowForceUpdate() override;

private:
    struct ScreenText;

    CHLLoginSource();
    ~CHLLoginSource() override;
    bool Init(int32_t set);
    ErrorCode ShowScreen(int screen, const ScreenText& text);
    static void ThreadMain(void* self);
    void WorkerLoop();
    void Send(IMemoryBuffer* picture, const OrrerySize& size, bool repeated);

    com_ptr<IClock> clock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CHLLoginLayout* assets_ = nullptr;  // one user of the runtime's set
    float frame_rate_ = 25.0f;
    CCriticalSection run_lock_;  // serialises Start and Stop
    CThread thread_;
    CCriticalSection work_lock_;
    CPeriodWait wait_{work_lock_};
    bool stop_ = false;                 // under the work lock
    com_ptr<IMemoryBuffer> pending_;    // under the work lock
    OrrerySize pending_size_{0, 0};     // under the work lock
};

}  // namespace Orrery
