/*
 * Draws login screens from a shared image set and sends the current one as a steady stream of
 * 24-bit frames. Each Show method fills a ScreenText and calls ShowScreen, which composes a new
 * picture in its own buffer and leaves it in `pending_`. The worker started by Start picks that up
 * at its next tick and sends it again every period until another replaces it. The picture lock
 * guards the shared images, the work lock the pending screen and stop flag, and the run lock keeps
 * Start and Stop apart.
 */
#include "orrery/orrery/source/elements/login_source.h"

#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "compat/module/module.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {
namespace {

// Glyph sheets of the image set.
constexpr int kDigitSheet = 0;
constexpr int kGreyDigitSheet = 1;
constexpr int kCodeSheet = 2;
constexpr int kErrorNumberSheet = 3;
// Column of the digit sheets that is drawn in place of each hidden digit.
constexpr int kMaskGlyph = 14;
constexpr int kCodeLength = 5;
constexpr int kPanelCount = 24;
// This screen and panel 12 are not looked up in the image set; they come from Extras().
constexpr int kPairingScreen = 6;
constexpr int kExtraPanel = 12;

// The shared image set is reloaded by every creation while other sources may
// be drawing from it: loading takes this lock exclusively, drawing shared. It
// also guards the two pictures read beside the set.
std::shared_mutex& PictureLock() {
    static std::shared_mutex lock;
    return lock;
}

struct ExtraPictures {
    CHLLoginLayout::Image pairing_screen;  // 24-bit rows, as the set's screens
    CHLLoginLayout::Image panel12;         // 32-bit straight alpha
    std::string folder;                  // "" : the program's folder
};

// One instance serves all sources. Callers hold the picture lock, exclusively to change it and
// shared to draw from it.
ExtraPictures& Extras() {
    static ExtraPictures extras;
    return extras;
}

std::string Join(const std::string& folder, const std::string& file) {
    if (folder.empty()) return file;
    return folder.back() == '/' ? folder + file : folder + "/" + file;
}

// A width of 0 is the mark for a missing picture that ScreenPicture and PanelPicture test for.
void Clear(CHLLoginLayout::Image* image) {
    image->block.Free();
    image->width = image->height = 0;
}

// A raw picture turned into 24-bit rows padded to 4 bytes; cleared when the
// file is missing or malformed.
void ReadScreen(const std::string& path, CHLLoginLayout::Image* image) {
    CHeapMem raw(0);
    uint32_t w = 0, h = 0;
    if (!CHLLoginLayout::LoadRaw(path, &raw, &w, &h)) return Clear(image);
    // ShowScreen computes its byte count with the same stride function and copies the rows in one
    // piece, so both must keep using it.
    const uint64_t stride = CHLLoginLayout::PromptStride(w);
    if (!image->block.Resize(stride * h)) return Clear(image);
    uint8_t* dst = image->block.Data();
    // Clears the padding at the row ends, which the pixel copy does not have to write.
    std::memset(dst, 0, stride * h);
    CopyRgbaTo24(raw.Data(), uint64_t{w} * 4, dst, stride, w, h);
    image->width = w;
    image->height = h;
}

void ReadPanel(const std::string& path, CHLLoginLayout::Image* image) {
    if (!CHLLoginLayout::LoadRaw(path, &image->block, &image->width, &image->height)) Clear(image);
}

// With the picture lock held exclusively.
bool LoadPictures(CHLLoginLayout* assets, int32_t set) {
    ExtraPictures& extras = Extras();
    const std::string folder = extras.folder.empty() ? compat::program_folder() : extras.folder;
    if (!assets->LoadFrom(folder, set)) return false;
    const std::string suffix = set == 0 ? ".1280.720.rgba.raw" : ".640.360.rgba.raw";
    // Only the image set decides success. If one of these two files is missing, its picture is
    // cleared: the pairing screen then answers with an error and panel 12 is simply not drawn,
    // while the other screens keep working.
    ReadScreen(Join(folder, "pairingcode" + suffix), &extras.pairing_screen);
    ReadPanel(Join(folder, "errorpanel12" + suffix), &extras.panel12);
    return true;
}

// A 32-bit straight-alpha picture in caller memory: `width` x `height`
// pixels from column `column` of rows `pitch_width` pixels long.
struct Picture32 {
    const uint8_t* data = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch_width = 0;
    uint32_t column = 0;
};

// Blends `src` with its top-left corner at (x, y) onto a 24-bit screen of
// W x H, keeping only the part inside the screen.
void BlendClipped(const Picture32& src, int64_t x, int64_t y, uint8_t* screen, uint32_t W, uint32_t H) {
    if (src.data == nullptr || src.width == 0 || src.height == 0) return;
    // Cuts the target to the screen and moves the source start by the same amount. A picture 50
    // wide at x = -10 gives left 0 and right 40, so 40 columns are drawn from source column 10.
    // The 64-bit values let positions be negative without wrapping.
    const int64_t left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    const int64_t right = std::min<int64_t>(x + src.width, W), bottom = std::min<int64_t>(y + src.height, H);
    if (left >= right || top >= bottom) return;
    AlphaBlendOnto24(src.data, src.pitch_width, src.height, src.column + static_cast<uint32_t>(left - x),
                     static_cast<uint32_t>(top - y),
                     static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top), screen, W, H,
                     static_cast<uint32_t>(left), static_cast<uint32_t>(top));
}

// Index into a sheet of 36 glyphs: letters of either case take 0 to 25 and digits 26 to 35, so 'b'
// gives 1 and '7' gives 33. Any other character gives -1.
int CodeGlyph(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '0' && c <= '9') return 26 + (c - '0');
    return -1;
}

// Lets callers leave out a string by passing null; it then draws nothing.
const char* Text(const char* s) { return s == nullptr ? "" : s; }

// A digit string drawn from a sheet of 16 glyphs into its own picture.
class DigitString {
public:
    // 0, or 0x80000003 for a character other than 0-9 or a picture wider
    // than `max_width`, 0x80000002 without memory. With the picture lock held.
    ErrorCode Draw(const char* text, const CHLLoginLayout::Image& sheet, bool masked, uint32_t max_width) {
        text = Text(text);
        const size_t n = std::strlen(text);
        // The whole string is checked before any memory is taken, so a bad character leaves the
        // picture empty.
        for (size_t i = 0; i < n; ++i) {
            if (text[i] < '0' || text[i] > '9') return err::invalid_argument;
        }
        const uint32_t glyph = sheet.width / 16;
        if (n == 0 || glyph == 0 || sheet.height == 0) return err::ok;  // nothing to draw
        // Dividing avoids an overflow that multiplying a long string's length could cause. With
        // glyphs 40 wide and a limit of 1280, 32 digits fit and 33 are refused.
        if (n > max_width / glyph) return err::invalid_argument;
        const uint32_t width = static_cast<uint32_t>(n) * glyph;
        if (!block_.Resize(uint64_t{width} * sheet.height * 4)) return err::out_of_memory;
        for (size_t i = 0; i < n; ++i) {
            // Masking replaces each digit by the same glyph, so the length of a hidden number
            // stays visible.
            const uint32_t g = masked ? kMaskGlyph : static_cast<uint32_t>(text[i] - '0');
            CopyBlock32(sheet.block.Data(), sheet.width, g * glyph, glyph, sheet.height, block_.Data(), width,
                        static_cast<uint32_t>(i) * glyph);
        }
        // Points into `block_`, so the DigitString must live until its picture has been blended.
        picture_ = {block_.Data(), width, sheet.height, width, 0};
        return err::ok;
    }
    // True for a null or empty string and also when the sheet is missing, which lets ShowScreen
    // skip placing it.
    bool Empty() const { return picture_.width == 0; }
    const Picture32& picture() const { return picture_; }

private:
    CHeapMem block_{0};
    Picture32 picture_;
};

// The glyph of each character of a pairing code, -1 for none.
bool ParseCode(const char* code, int glyphs[kCodeLength]) {
    code = Text(code);
    const size_t n = std::strlen(code);
    // Shorter codes are allowed and fill from the left: "A7" gives 0, 33, -1, -1, -1. A longer
    // code or an unknown character is refused as a whole.
    if (n > kCodeLength) return false;
    for (int j = 0; j < kCodeLength; ++j) glyphs[j] = -1;
    for (size_t j = 0; j < n; ++j) {
        glyphs[j] = CodeGlyph(code[j]);
        if (glyphs[j] < 0) return false;
    }
    return true;
}

Picture32 PanelPicture(const CHLLoginLayout& assets, int32_t panel) {
    const CHLLoginLayout::Image* image = nullptr;
    if (panel == kExtraPanel) {
        image = &Extras().panel12;
    } else {
        const int message = LoginMessageForPanel(panel);
        if (message >= 0) image = &assets.Message(message);
    }
    // An empty result is no error: BlendClipped draws nothing for it. A returned picture points
    // into the shared images and is valid only while the picture lock is held.
    if (image == nullptr || image->width == 0) return {};
    return {image->block.Data(), image->width, image->height, image->width, 0};
}

const CHLLoginLayout::Image* ScreenPicture(const CHLLoginLayout& assets, int screen) {
    const CHLLoginLayout::Image* image = nullptr;
    if (screen == kPairingScreen) {
        image = &Extras().pairing_screen;
    } else {
        const int prompt = LoginPromptForScreen(screen);
        if (prompt >= 0) image = &assets.Prompt(prompt);
    }
    // Unlike a panel, a screen must exist, as it sets the size of the output. ShowScreen fails on
    // null.
    return image != nullptr && image->width != 0 && image->height != 0 ? image : nullptr;
}

}  // namespace

void SetLoginPictureFolder(const std::string& folder) {
    // The folder is read by LoadPictures, so a change takes effect when the next source is created
    // and does not reload anything by itself.
    std::unique_lock hold(PictureLock());
    Extras().folder = folder;
}

// What a screen operation draws onto its screen.
struct CHLLoginSource::ScreenText {
    // The strings are borrowed from the caller and read only during ShowScreen; null leaves one
    // out.
    const char* first = nullptr;   // at the text position
    int first_sheet = kDigitSheet;
    const char* second = nullptr;  // at the password or host-key position
    bool second_masked = false;
    const char* code = nullptr;
    // 0 draws no panel; ShowScreen refuses values below 0 or above kPanelCount.
    int32_t panel = 0;
    const char* number = nullptr;  // the brute-force block's count
};

CHLLoginSource::CHLLoginSource() {
    run_lock_.Init(0);
    work_lock_.Init(0);
}

CHLLoginSource::~CHLLoginSource() {
    // The worker is joined first, since it sends to the connected input. `assets_` is null when
    // Init failed before acquiring it.
    Stop();
    CVideoOutput::Disconnect();
    if (assets_ != nullptr) COrreryRuntime::Instance().ReleaseLoginAssets(assets_);
}

ErrorCode CHLLoginSource::Create(int32_t set, IHLLoginSource** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CHLLoginSource();
    if (made == nullptr) return err::out_of_memory;
    // Owns the new source from here on, so a failed Init destroys it, and the destructor gives
    // back whatever Init had acquired.
    com_ptr<CHLLoginSource> source = com_ptr<CHLLoginSource>::adopt(made);
    made->CKplUnknown::AddRef();
    if (!made->Init(set)) return err::failed;
    return made->QueryInterface(IID_IHLLoginSource, reinterpret_cast<void**>(out));
}

bool CHLLoginSource::Init(int32_t set) {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IClock>* clock = runtime.Clock();
    if (clock == nullptr || !clock->pointer) return false;
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    // Takes its own reference before the runtime's box is given back.
    com_ptr<IMemoryBufferAllocator> allocator = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    if (!allocator) return false;
    if (set != 0 && set != 1) return false;
    // Stored in the member at once, so the destructor releases it if a later step fails.
    assets_ = runtime.AcquireLoginAssets();
    if (assets_ == nullptr) return false;
    {
        // The block ends before ShowEnterMeetingId is called. That call takes the same lock
        // shared, and a thread that still held it exclusively would block itself.
        std::unique_lock hold(PictureLock());
        if (!LoadPictures(assets_, set)) return false;
    }
    clock_ = clock->pointer;
    allocator_ = allocator;
    frame_rate_ = 25.0f;
    // Leaves a first screen pending, so the worker has something to send as soon as it is started.
    return ShowEnterMeetingId(nullptr, nullptr, 0) == err::ok;
}

ErrorCode CHLLoginSource::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IHLLoginSource || iid == IID_IVideoOutput) {
        return Answer(static_cast<IHLLoginSource*>(this), out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

// Composes a complete screen in a private buffer and publishes it only at the end. Any error on
// the way returns early and leaves the pending or currently sent screen untouched. The shared
// picture lock is held throughout, because the glyphs, panels and background are read straight
// from the shared images.
ErrorCode CHLLoginSource::ShowScreen(int screen, const ScreenText& text) {
    std::shared_lock hold(PictureLock());
    const CHLLoginLayout& assets = *assets_;
    const CHLLoginLayout::Image* image = ScreenPicture(assets, screen);
    if (image == nullptr) return err::failed;
    const uint32_t W = image->width, H = image->height;

    // 1. Check and draw the strings before anything else is allocated.
    DigitString first, second, number;
    // The screen width is the limit for each string, so a longer one is an invalid argument and is
    // not clipped.
    ErrorCode r = first.Draw(text.first, assets.Glyph(text.first_sheet), false, W);
    if (r != err::ok) return r;
    r = second.Draw(text.second, assets.Glyph(kDigitSheet), text.second_masked, W);
    if (r != err::ok) return r;
    r = number.Draw(text.number, assets.Glyph(kErrorNumberSheet), false, W);
    if (r != err::ok) return r;
    int glyphs[kCodeLength];
    if (!ParseCode(text.code, glyphs)) return err::invalid_argument;
    if (text.panel < 0 || text.panel > kPanelCount) return err::invalid_argument;

    // 2. The screen copy.
    const uint64_t bytes = CHLLoginLayout::PromptStride(W) * H;
    // The allocator takes a 32-bit length, so a larger screen must be refused before the cast.
    if (bytes > UINT32_MAX) return err::failed;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), buffer.put())) || !buffer ||
        Failed(buffer->GetData(&data)) || data == nullptr) {
        return err::out_of_memory;
    }
    // Copies the background with its row padding, then all drawing goes onto this copy and the
    // shared image stays unchanged.
    std::memcpy(data, image->block.Data(), bytes);
    buffer->SetLength(static_cast<uint32_t>(bytes));

    // 3. Strings, code, panel.
    int32_t x = 0, y = 0;
    if (!first.Empty()) {
        assets.PlaceText(screen, static_cast<int32_t>(first.picture().width),
                         static_cast<int32_t>(first.picture().height), &x, &y);
        BlendClipped(first.picture(), x, y, data, W, H);
    }
    if (!second.Empty()) {
        const auto w = static_cast<int32_t>(second.picture().width), h = static_cast<int32_t>(second.picture().height);
        // Screens 2 and 3 ask for a password and have their own position; the host-key screens 4
        // and 5 take the other branch.
        if (screen == 2 || screen == 3)
            assets.PlaceDigits(screen, w, h, &x, &y);
        else
            assets.PlaceCode(screen, w, h, &x, &y);
        BlendClipped(second.picture(), x, y, data, W, H);
    }
    const CHLLoginLayout::Image& sheet = assets.Glyph(kCodeSheet);
    // The code sheet holds 36 glyphs side by side, in the order CodeGlyph counts them.
    const uint32_t code_width = sheet.width / 36;
    for (int j = 0; j < kCodeLength; ++j) {
        // Positions behind the last character stay empty.
        if (glyphs[j] < 0 || code_width == 0) continue;
        assets.TopFraction(j, &x, &y);
        const Picture32 glyph{sheet.block.Data(), code_width, sheet.height, sheet.width,
                              static_cast<uint32_t>(glyphs[j]) * code_width};
        BlendClipped(glyph, x, y, data, W, H);
    }
    if (text.panel != 0) {
        const Picture32 panel = PanelPicture(assets, text.panel);
        // Centres the panel: on a screen 1280 wide, a panel of 401 starts at 640 - 200 = 440. A
        // panel larger than the screen gets a negative position and is cut by BlendClipped.
        BlendClipped(panel, static_cast<int64_t>(W * 0.5 - panel.width / 2),
                     static_cast<int64_t>(H * 0.5 - panel.height / 2), data, W, H);
    }
    if (!number.Empty()) {
        assets.ErrorNumberPos(&x, &y);
        BlendClipped(number.picture(), x, y, data, W, H);
    }

    // 4. The new screen becomes pending.
    CAutoLock swap(work_lock_);
    // Replaces a screen the worker has not taken yet, so of several quick changes only the last is
    // sent.
    pending_ = buffer;
    pending_size_ = {static_cast<int32_t>(W), static_cast<int32_t>(H)};
    return err::ok;
}

// Like the other Show methods, it only names the screen and its texts; ShowScreen does the
// checking and answers for bad digits, codes or panels.
ErrorCode CHLLoginSource::ShowEnterMeetingId(const char* digits, const char* code, int32_t errorPanel) {
    ScreenText t;
    t.first = digits;
    t.code = code;
    t.panel = errorPanel;
    return ShowScreen(0, t);
}

ErrorCode CHLLoginSource::ShowEnterMeetingIdError(const char* digits, const char* code) {
    ScreenText t;
    t.first = digits;
    t.code = code;
    return ShowScreen(1, t);
}

// The meeting digits come from the grey sheet, as the password is the field being typed. A
// `showPassword` of 0 draws the mask glyph for each password digit.
ErrorCode CHLLoginSource::ShowEnterPassword(const char* meetingDigits, const char* passwordDigits, int32_t showPassword,
                                            const char* code, int32_t errorPanel) {
    ScreenText t;
    t.first = meetingDigits;
    t.first_sheet = kGreyDigitSheet;
    t.second = passwordDigits;
    t.second_masked = showPassword == 0;
    t.code = code;
    t.panel = errorPanel;
    return ShowScreen(2, t);
}

ErrorCode CHLLoginSource::ShowEnterPasswordError(const char* meetingDigits, const char* passwordDigits,
                                                 int32_t showPassword, const char* code) {
    ScreenText t;
    t.first = meetingDigits;
    t.first_sheet = kGreyDigitSheet;
    t.second = passwordDigits;
    t.second_masked = showPassword == 0;
    t.code = code;
    return ShowScreen(3, t);
}

// Same layout of texts as the password screen, but there is no error panel to pass.
ErrorCode CHLLoginSource::ShowEnterHostKey(const char* meetingDigits, const char* hostKeyDigits, int32_t showHostKey,
                                           const char* code) {
    ScreenText t;
    t.first = meetingDigits;
    t.first_sheet = kGreyDigitSheet;
    t.second = hostKeyDigits;
    t.second_masked = showHostKey == 0;
    t.code = code;
    return ShowScreen(4, t);
}

ErrorCode CHLLoginSource::ShowEnterHostKeyError(const char* meetingDigits, const char* hostKeyDigits,
                                                int32_t showHostKey, const char* code) {
    ScreenText t;
    t.first = meetingDigits;
    t.first_sheet = kGreyDigitSheet;
    t.second = hostKeyDigits;
    t.second_masked = showHostKey == 0;
    t.code = code;
    return ShowScreen(5, t);
}

ErrorCode CHLLoginSource::ShowPairingCode(const char* code) {
    ScreenText t;
    t.code = code;
    return ShowScreen(kPairingScreen, t);
}

ErrorCode CHLLoginSource::ShowPanelistConsent() { return ShowScreen(9, ScreenText{}); }
ErrorCode CHLLoginSource::ShowHostInOtherMeeting() { return ShowScreen(7, ScreenText{}); }
ErrorCode CHLLoginSource::ShowForceUpdate() { return ShowScreen(10, ScreenText{}); }

// The count is drawn from its own sheet and, like the other numbers, may hold only the digits 0 to
// 9.
ErrorCode CHLLoginSource::ShowBruteForceBlock(const char* number) {
    ScreenText t;
    t.number = number;
    return ShowScreen(8, t);
}

ErrorCode CHLLoginSource::Start() {
    CAutoLock running(run_lock_);
    // A second Start changes nothing while the worker runs.
    if (thread_.IsRunning()) return err::ok;
    {
        CAutoLock hold(work_lock_);
        // The flag is left set by an earlier Stop and must be cleared before the thread starts, or
        // the new worker would return at its first test.
        stop_ = false;
        wait_.Restart();
    }
    return thread_.StartThread(&CHLLoginSource::ThreadMain, this, "login.source") ? err::ok : err::failed;
}

ErrorCode CHLLoginSource::Stop() {
    CAutoLock running(run_lock_);
    {
        CAutoLock hold(work_lock_);
        stop_ = true;
    }
    wait_.Wake();
    // Joined without the work lock, which the worker needs to see the flag and leave. The run lock
    // is still held, so no Start can slip in before the old thread has ended.
    thread_.JoinThread();
    return err::ok;
}

void CHLLoginSource::ThreadMain(void* self) { static_cast<CHLLoginSource*>(self)->WorkerLoop(); }

void CHLLoginSource::WorkerLoop() {
    com_ptr<IMemoryBuffer> held;
    OrrerySize size;
    // At 25 frames a second this is 1000 / 25 = 40 ms.
    const auto period = static_cast<uint32_t>(1000.0f / frame_rate_);
    for (;;) {
        bool fresh = false;
        {
            CAutoLock hold(work_lock_);
            const bool ended = wait_.Wait(period, stop_);
            // The flag is tested before the result of the wait, so a stop sends no further frame.
            // A wait that has not run its full period just starts over.
            if (stop_) return;
            if (!ended) continue;
            if (pending_) {
                // `held` keeps the picture for the following periods. Only the first frame made
                // from it counts as fresh; the later ones are marked as repeated.
                held = std::move(pending_);
                pending_ = nullptr;
                size = pending_size_;
                fresh = true;
            }
        }
        // Sent after the work lock is left, so ShowScreen can publish a new screen while the
        // connected input is still busy.
        if (held) Send(held.get(), size, !fresh);
    }
}

// Wraps the same picture buffer in a new container for each frame. Sharing it is possible because
// ShowScreen draws each screen into a newly allocated buffer and does not write to it after
// publishing.
void CHLLoginSource::Send(IMemoryBuffer* picture, const OrrerySize& size, bool repeated) {
    com_ptr<IContainer> frame;
    if (CreateContainer(frame.put()) != err::ok || !frame) return;
    IContainer* f = frame.get();
    SetFrameBuffer(f, picture);
    SetFrameFormat(f, kFormatBGR24);
    SetFrameInt_27A82BF8(f, 0);
    SetFrameSize(f, &size);
    SetFrameInt_69DF7BB1(f, static_cast<int32_t>(clock_->GetTime()));
    f->SetFloat(key::video_frame_rate, frame_rate_);
    if (repeated) f->SetBool(key::video_repeated, true);
    // Locked only once all attributes are set, and before the connected input sees the frame.
    f->LockStore();
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(f);
}

}  // namespace Orrery
