/*
 * Loads a set of raw images from one folder and computes where items go on top of the prompt
 * images. Each file holds a big-endian width and height, four bytes each, followed by 4-byte
 * pixels. LoadFrom fills prompts, glyph strips and messages in that order and stops at the first
 * failure; only prompts are converted to 3-byte rows. The placement methods scale by the sizes
 * stored in prompts_, so a load has to succeed before their results mean anything.
 */
#include "orrery/orrery/source/core/login_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compat/module/module.h"
#include "orrery/orrery/source/core/image_kernels.h"

namespace Orrery {
namespace {

// The position here is the slot in prompts_ and the type number the placement methods test, so
// reordering names moves the layout with them. LoadFrom appends the resolution suffix.
constexpr const char* kPromptNames[CHLLoginLayout::kPromptCount] = {
    "entermeetingid",
    "entermeetingiderror",
    "enterpassword",
    "enterpassworderror",
    "enterhostkey",
    "enterhostkeyerror",
    "host_in_other_meeting",
    "error_brute_force_attack_block",
    "webinar_panalist_pre_consent",
    "error_vhl_force_update",
};

// A name's position is its slot in messages_. Too few names would leave null pointers that
// LoadFrom then appends the suffix to.
constexpr const char* kMessageNames[CHLLoginLayout::kMessageCount] = {
    "pleasewaitasmeetinghasnotstartedyet",
    "error_failedtoconnecttothenetwork_weberror",
    "error_meetinghasendedormeetingiddoesnotexist",
    "error_hallbridgeisnotenabledforthismeeting",
    "error_joinfailedasmeetinghasnotstartedyet",
    "error_failedtoconnecttothenetwork_zoneerror",
    "error_pleaseupgradetothelatestversionofhallbridge",
    "error_thismeetinghasreachedmaximumcapacity",
    "error_thismeetingislocked",
    "error_themeetingiddoesnotexist",
    "error_failedtoconnecttothenetwork_servererror",
    "error_failedtoconnect_serviceerror",
    "error_failedtoconnect_servererror",
    "error_reachedmaximumnumberofports",
    "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem",
    "error_vhl_not_allow_join_other_account",
    "error_host_no_another_port",
    "error_blacklist",
    "error_relaycast_webinar",
    "error_meeting_at_maximum_capacity",
    "error_region_not_authorized",
    "error_e2e_not_supported",
    "error_server_cert_invalid",
};

// Glyph strips per set: {1280x720, 640x360}.
constexpr const char* kGlyphNames[CHLLoginLayout::kGlyphCount][2] = {
    {"dtfmnumbers.60x16.60.rgba.raw", "dtfmnumbers.60x16.60.rgba.raw"},
    {"dtfmnumbersgray.60x16.60.rgba.raw", "dtfmnumbersgray.60x16.60.rgba.raw"},
    {"pairingcodecharacters.60x36.60.rgba.raw", "pairingcodecharacters.1080.30.rgba.raw"},
    {"error_mix_number.30x16.60.rgba.raw", "error_mix_number.30x16.30.rgba.raw"},
};

// Left edges as fractions of prompt 0's width, read by TopFraction.
constexpr double kCodeColumns[5] = {0.36, 0.42, 0.48, 0.54, 0.59};

// Owns the descriptor, so each early return in LoadRaw closes it; copying is disabled because two
// owners would close it twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Loops because a read may return fewer bytes than asked, and retries when a signal interrupts it.
// End of file before size bytes counts as failure and leaves out partly written.
bool ReadFully(int fd, uint8_t* out, uint64_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<uint64_t>(n);
    }
    return true;
}

// Bytes 0, 0, 5, 0 give 1280.
uint32_t BigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool ValidDimension(uint32_t v) { return v != 0 && (v & 0x80000000u) == 0; }

// An empty folder leaves the bare file name, which resolves against the working directory.
std::string Join(const std::string& folder, const std::string& file) {
    if (folder.empty()) return file;
    return folder.back() == '/' ? folder + file : folder + "/" + file;
}

}  // namespace

// The outputs width and height are set only after all pixels are read, but a late failure can
// leave block resized or partly filled.
bool CHLLoginLayout::LoadRaw(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height) {
    if (block == nullptr || width == nullptr || height == nullptr) return false;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 8) return false;
    uint8_t header[8];
    if (!ReadFully(fd.get(), header, sizeof header)) return false;
    const uint32_t w = BigEndian32(header);
    const uint32_t h = BigEndian32(header + 4);
    if (!ValidDimension(w) || !ValidDimension(h)) return false;
    // The pixel size in 64 bits: a product that needs more than 32 bits is refused.
    const uint64_t bytes = uint64_t{w} * h * 4;
    // Both sides are below 2^31, so the 64-bit product cannot wrap. A 1280 x 720 image needs
    // 3686400 bytes, hence a file of at least 3686408; extra bytes are ignored.
    if (bytes > UINT32_MAX || static_cast<uint64_t>(st.st_size) < 8 + bytes) return false;
    if (!block->Resize(bytes)) return false;
    if (!ReadFully(fd.get(), block->Data(), bytes)) return false;
    *width = w;
    *height = h;
    return true;
}

bool CHLLoginLayout::LoadPrompt(const std::string& path, Image* image) {
    CHeapMem raw(0);
    uint32_t w = 0, h = 0;
    if (!LoadRaw(path, &raw, &w, &h)) return false;
    const uint64_t stride = PromptStride(w);
    if (!image->block.Resize(stride * h)) return false;
    uint8_t* dst = image->block.Data();
    CopyRgbaTo24(raw.Data(), uint64_t{w} * 4, dst, stride, w, h);
    const uint64_t pixels = uint64_t{w} * 3;
    // Bytes between the last pixel and the stride are not covered by the pixel data, so they are
    // zeroed.
    if (stride > pixels) {
        for (uint32_t y = 0; y < h; ++y) std::memset(dst + y * stride + pixels, 0, stride - pixels);
    }
    image->width = w;
    image->height = h;
    return true;
}

bool CHLLoginLayout::Load(int resolution) { return LoadFrom(compat::program_folder(), resolution); }

// On failure, images loaded before the failing one stay in place.
bool CHLLoginLayout::LoadFrom(const std::string& folder, int resolution) {
    // This check must come first because resolution also indexes the columns of kGlyphNames.
    if (resolution != 0 && resolution != 1) return false;
    const std::string suffix = resolution == 0 ? ".1280.720.rgba.raw" : ".640.360.rgba.raw";
    for (int i = 0; i < kPromptCount; ++i) {
        if (!LoadPrompt(Join(folder, kPromptNames[i] + suffix), &prompts_[i])) return false;
    }
    for (int i = 0; i < kGlyphCount; ++i) {
        Image& g = glyphs_[i];
        if (!LoadRaw(Join(folder, kGlyphNames[i][resolution]), &g.block, &g.width, &g.height)) return false;
    }
    for (int i = 0; i < kMessageCount; ++i) {
        Image& m = messages_[i];
        if (!LoadRaw(Join(folder, kMessageNames[i] + suffix), &m.block, &m.width, &m.height)) return false;
    }
    return true;
}

// The item's half is an integer division and the result truncates: width 641 and item 101 give
// 320.5 - 50 = 270. An item wider than the prompt can give a negative x.
int32_t CHLLoginLayout::CentredX(int index, int32_t item_width) const {
    return static_cast<int32_t>(prompts_[index].width * 0.5 - item_width / 2);
}

// Centres the item on the given fraction: height 720, fraction 0.34 and item 40 give 244.8 - 20,
// cut to 224. An extent of 0 yields the point itself.
int32_t CHLLoginLayout::Fraction(int index, double fraction, bool vertical, int32_t item_extent) const {
    const double extent = vertical ? prompts_[index].height : prompts_[index].width;
    return static_cast<int32_t>(extent * fraction - item_extent / 2);
}

// The range check also guards the prompts_ index, which the helpers don't test.
void CHLLoginLayout::PlaceText(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const {
    if (type < 0 || type > 5) {
        *x = *y = 0;
        return;
    }
    *x = CentredX(type, item_width);
    *y = Fraction(type, (type == 2 || type == 3) ? 0.33 : 0.34, true, item_height);
}

void CHLLoginLayout::PlaceDigits(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const {
    if (type != 2 && type != 3) {
        *x = *y = 0;
        return;
    }
    *x = CentredX(type, item_width);
    *y = Fraction(type, 0.57, true, item_height);
}

void CHLLoginLayout::PlaceCode(int type, int32_t item_width, int32_t item_height, int32_t* x, int32_t* y) const {
    if (type != 4 && type != 5) {
        *x = *y = 0;
        return;
    }
    *x = CentredX(type, item_width);
    *y = Fraction(type, 0.58, true, item_height);
}

// An index outside 0 to 4 leaves x untouched, while y is written regardless. Index 1 on a
// 1280-wide prompt gives 537.
void CHLLoginLayout::TopFraction(int index, int32_t* x, int32_t* y) const {
    if (index >= 0 && index <= 4) *x = Fraction(0, kCodeColumns[index], false, 0);
    *y = Fraction(0, 0.85, true, 0);
}

// Slot 7 is tied to the order of kPromptNames.
void CHLLoginLayout::ErrorNumberPos(int32_t* x, int32_t* y) const {
    *x = Fraction(7, 0.74, false, 0);
    *y = Fraction(7, 0.49, true, 0);
}

}  // namespace Orrery
