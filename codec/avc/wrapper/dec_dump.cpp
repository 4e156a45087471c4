/*
 * Keeps copies of the units needed to replay a decoding failure and writes them out on request.
 * Append sorts units into separate buffers, and WriteFiles joins them as parameter sets, kept IDR
 * unit, then the current unit unless the last one appended was an IDR. The reference picture is
 * held by pointer, not copied, so it must still be valid when WriteFiles runs. While the enable
 * flag is 0, Append and SetReference ignore their input.
 */
#include "codec/avc/wrapper/dec_dump.h"

#include "common/platform/util/h/log.h"
#include "compat/paths/paths.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace ns_base {

using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }

// Creates a new file (never an existing one, never through a link).
int CreateExclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Loops because write may take fewer bytes than asked; p and n then move on by the amount taken.
void WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

}  // namespace

std::vector<uint8_t> rvcCDecDump::AnnexB(const uint8_t* const* nals, const int32_t* lengths, int32_t count) {
    std::vector<uint8_t> out;
    for (int32_t i = 0; i < count; ++i) {
        // A null or empty entry is skipped together with its start code, so payloads of 3 and 0
        // bytes give 7 bytes of output.
        if (!nals[i] || lengths[i] <= 0) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nals[i], nals[i] + lengths[i]);
    }
    return out;
}

// The flags are not exclusive: a unit with both add and idr set lands in the parameter sets and in
// idr_. The reset comes before the add, so a unit with both leaves just itself in the sets.
void rvcCDecDump::Append(const uint8_t* unit, size_t size, int32_t is_current, int32_t reset, int32_t add, int32_t idr,
                         int32_t third, int32_t* out_flag) {
    if (!enable_ || unit == nullptr || size == 0) return;
    if (reset) parameter_sets_.clear();
    if (add) parameter_sets_.insert(parameter_sets_.end(), unit, unit + size);
    if (idr) {
        idr_.assign(unit, unit + size);
        idr_stored_ = 1;
        if (out_flag) *out_flag = 1;
        return;
    }
    // A unit that is not an IDR clears the mark but not idr_ itself, so WriteFiles still puts the
    // kept IDR in front of the current unit.
    idr_stored_ = 0;
    if (is_current)
        current_.assign(unit, unit + size);
    else if (third)
        third_.assign(unit, unit + size);
}

void rvcCDecDump::SetReference(const ns_util::rvcVppPicDesc* picture) {
    if (enable_) reference_ = picture;
}

rvcResult rvcCDecDump::WriteFiles() {
    written_.clear();
    if (!enable_) return Code(0xFCD3FFF5);
    if (codec_type_ != 0) return Code(0xFCBAFFF5);
    std::string folder = folder_.empty() ? kpl::log_folder() : folder_;
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    compat::create_folder_chain(folder);
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%4u_%02u_%02u_%02u_%02u_%02u_%03u", unsigned(local.tm_year + 1900),
                  unsigned(local.tm_mon + 1), unsigned(local.tm_mday), unsigned(local.tm_hour), unsigned(local.tm_min),
                  unsigned(local.tm_sec), unsigned(ms));
    char name[128];
    std::snprintf(name, sizeof name, "codec_decoder_bs_%s.264", stamp);
    const std::string bs_path = compat::path_join(folder, name);
    // The stamp is precise to the millisecond and the open is exclusive, so a second dump with the
    // same stamp fails here instead of overwriting the first.
    const int bs = CreateExclusive(bs_path);
    if (bs < 0) return Code(0xFCBAFFF5);
    written_.push_back(bs_path);
    WriteAll(bs, parameter_sets_.data(), parameter_sets_.size());
    WriteAll(bs, idr_.data(), idr_.size());
    if (!idr_stored_) WriteAll(bs, current_.data(), current_.size());
    const ns_util::rvcVppPicDesc* ref = reference_;
    if (!idr_stored_ && ref && ref->plane[0] && ref->plane[1] && ref->plane[2]) {
        std::snprintf(name, sizeof name, "codec_decoder_ref_[%4dx%4d]_%s.yuv", ref->cropWidth, ref->cropHeight, stamp);
        const std::string ref_path = compat::path_join(folder, name);
        const int fd = CreateExclusive(ref_path);
        if (fd < 0) {
            ::close(bs);
            return Code(0xFC88FFF5);
        }
        written_.push_back(ref_path);
        for (int32_t y = 0; y < ref->cropHeight; ++y)
            WriteAll(fd, ref->plane[0] + y * ref->stride[0], size_t(ref->cropWidth));
        // Chroma is halved in both directions: a 640x360 crop gives 230400 luma bytes and two
        // planes of 320x180, 57600 bytes each.
        for (int p = 1; p <= 2; ++p)
            for (int32_t y = 0; y < ref->cropHeight / 2; ++y)
                WriteAll(fd, ref->plane[p] + y * ref->stride[p], size_t(ref->cropWidth / 2));
        ::close(fd);
    }
    ::close(bs);
    return 0;
}

}  // namespace ns_base
