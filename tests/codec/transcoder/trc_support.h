// Test aids of the transcoder: a core driven access unit by access unit,
// requests that collect the output stream and the copy-out of every output
// picture, and measures over packed I420 pictures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/transcoder/sc_transcoder_core.h"

namespace trc_test {

// A packed I420 picture.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> data;
    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + size_t(width) * height; }
    uint8_t* v() { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + size_t(width) * height; }
    const uint8_t* v() const { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
    static Picture Make(int w, int h) {
        Picture p;
        p.width = w;
        p.height = h;
        p.data.assign(size_t(w) * h + 2 * size_t((w + 1) / 2) * ((h + 1) / 2), 0);
        return p;
    }
    ns_util::rvcVppPicDesc Desc();
};

// The pictures of a packed I420 sequence.
std::vector<Picture> SplitPictures(const std::vector<uint8_t>& data, int w, int h);

class Harness {
public:
    // threads: the decoder settings' thread request.
    explicit Harness(uint32_t threads = 1);
    ns_avc::rvcCScTranscoderCore* core() { return core_.get(); }
    bool ok() const { return core_ != nullptr; }

    ns_util::rvcResult SetSize(int w, int h, int frames, int x = -1, int y = -1);
    // Decodes one access unit (its NAL units).
    ns_util::rvcResult Decode(const std::vector<std::vector<uint8_t>>& unit);
    // One request; on success with data, the access unit is appended to
    // stream() and the copy-out to copies().
    ns_util::rvcResult Request(bool key);
    ns_util::rvcResult KeyPicture();

    const std::vector<uint8_t>& stream() const { return stream_; }
    const std::vector<Picture>& copies() const { return copies_; }
    const ns_avc::rvcTrcOutput& last() const { return last_; }
    std::vector<uint8_t> lastUnit() const { return lastUnit_; }

private:
    ns_util::rvcResult Finish(ns_util::rvcResult r, Picture* copy);
    std::unique_ptr<ns_avc::rvcCScTranscoderCore> core_;
    ns_avc::rvcDecoderCoreSettings settings_;
    std::vector<uint8_t> stream_;
    std::vector<uint8_t> lastUnit_;
    std::vector<Picture> copies_;
    ns_avc::rvcTrcOutput last_;
};

// The access units of an x264 CAVLC stream of the lavfi source; empty when
// the tools fail.
std::vector<std::vector<std::vector<uint8_t>>> X264Units(const std::string& lavfi, int frames,
                                                         std::vector<std::string> args, std::vector<uint8_t>* stream);

// ffmpeg's decode (strict, -v error) as packed I420 pictures; err gets what ffmpeg printed.
std::vector<Picture> FfmpegPictures(const std::vector<uint8_t>& stream, int w, int h, std::string* err);

// ffmpeg's framemd5 digests of the stream decoded strictly (-err_detect
// explode, -xerror: any error in the stream fails the decode), one per
// picture; err gets what ffmpeg printed when it fails.
std::vector<std::string> FfmpegStrictFrameMd5(const std::vector<uint8_t>& stream, std::string* err);
// The framemd5 digest of a picture (its bytes as ffmpeg's rawvideo writes them).
std::string PictureMd5(const Picture& p);

// The plain decoder core's decode of a CAVLC stream as packed I420 pictures
// (cropped); err names the access units that failed.
std::vector<Picture> OwnDecoderPictures(const std::vector<uint8_t>& stream, int w, int h, std::string* err);

// The first_mb_in_slice of every slice of a stream, per picture (a picture
// starts at each slice of first macroblock 0), as trace_headers prints them.
std::vector<std::vector<long>> SliceStarts(const std::vector<uint8_t>& stream);

// The QP of every macroblock of every picture of a CAVLC stream, in raster
// order, as the plain decoder core decodes them (empty when it fails).
std::vector<std::vector<int>> DecodedQps(const std::vector<uint8_t>& stream);

// PSNR (dB) of the luma rectangle (x, y, w, h) of a against the same-sized
// area of b at (bx, by); 99 when identical.
double LumaPsnr(const Picture& a, int x, int y, int w, int h, const Picture& b, int bx, int by);

// ffmpeg's trace_headers output for the stream, and the values of a field
// in it (every header is printed twice: once from the stream's start).
std::string Trace(const std::vector<uint8_t>& stream);
std::vector<long> Field(const std::string& trace, const std::string& name);
// The first value of a field, -1 when absent.
long First(const std::string& trace, const std::string& name);

bool ToolsPresent();

}  // namespace trc_test
