/*
 * Puts FFmpeg's H.264 decoder behind the codec's decoder interface and produces the streams and
 * digests that the decoder tests compare with. A scoped_stand_in registers a creator and makes
 * itself the current owner; decoders created meanwhile take faults and answers from its script and
 * note what they receive in its seen record. A unit goes through DecodeEx to Run, which feeds
 * FFmpeg, and on to Output, which copies the picture into memory from the buffer callback. The
 * owner must outlive those decoders, since they keep a plain pointer to it. The remaining helpers
 * encode with x264 and run the ffmpeg program.
 */
#include "tests/as/vantor/asproxy/decoders/ffmpeg_decoder_support.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "tests/as/vantor/asproxy/media/media_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/hex.h"
#include "tests/support/framemd5.h"

namespace decoder_test {

namespace {

scoped_stand_in* g_current = nullptr;

class ffmpeg_decoder final : public ns_util::rvcIDecoder {
public:
    // The live count goes up here and down in the destructor, so a test can see whether the code
    // under test destroyed its codec.
    explicit ffmpeg_decoder(scoped_stand_in* owner) : owner_(owner) { ++owner_->live_decoders; }
    ~ffmpeg_decoder() override {
        Close();
        --owner_->live_decoders;
    }

    ns_util::rvcResult Init(const ns_util::rvcDecoderInitParam* params, int32_t work_mode, void*) override {
        // Noted before the scripted refusal, so the mode can be checked even when Init fails.
        owner_->seen.work_mode = work_mode;
        if (owner_->script.init_result != 0) return owner_->script.init_result;
        // Must come before buffers_ is replaced: a picture still held has to go back to the
        // callback that lent it.
        Close();
        work_mode_ = work_mode;
        buffers_ = params != nullptr ? params->buffer_callback : nullptr;
        events_ = params != nullptr ? params->event_callback : nullptr;
        owner_->seen.has_buffer_callback = buffers_ != nullptr;
        owner_->seen.has_event_callback = events_ != nullptr;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (codec == nullptr) return -10;
        context_ = avcodec_alloc_context3(codec);
        if (context_ == nullptr) return -16;
        // One thread and low delay keep FFmpeg from holding pictures back, so a unit's picture
        // comes out in the same call that took the unit in.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (avcodec_open2(context_, codec, nullptr) < 0) return -16;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        // If one allocation failed, whatever was created stays in the members until Close frees
        // it.
        return packet_ != nullptr && frame_ != nullptr ? 0 : -16;
    }

    ns_util::rvcResult Uninit() override {
        ++owner_->seen.uninit_calls;
        Close();
        return 0;
    }

    ns_util::rvcResult DecodeEx(const ns_util::rvcDecodeInput* input, ns_util::rvcVppPicDesc* output) override {
        // Counted before any check, so refused and failing units are included.
        ++owner_->seen.decode_calls;
        if (context_ == nullptr) return -0x1000008;
        if (input == nullptr || output == nullptr || input->au == nullptr || input->au_count != 1) return -0x2000001;
        const ns_util::rvcAccessUnit& unit = *input->au;
        if (unit.kind != 1 || unit.single.length != unit.single.length2) return -0x2000002;
        // A side record of another size is skipped without an error, so seen.sides can be shorter
        // than the number of decode calls.
        if (unit.side != nullptr && unit.side_size == sizeof(ns_util::rvcDecodeSideInput)) {
            owner_->seen.sides.push_back(*unit.side);
        }
        owner_->seen.unit_lengths.push_back(unit.single.length);
        const ns_util::rvcResult result = Run(unit, output);
        // Raised after the unit has been run, whatever its result, and on the caller's thread.
        if (owner_->script.event_after_decode > 0 && events_ != nullptr) {
            ns_util::rvcVppEventText text{};
            std::strcpy(text.text, "dec-err");
            // Seven characters and the terminator.
            text.length = 8;
            events_->OnEvent(ns_util::rvcEventTypeText, &text);
        }
        return result;
    }

    // Settings and name are copied, so the caller's memory need not outlast the call. Other ids
    // are accepted with 0 and otherwise ignored.
    ns_util::rvcResult SetParam(int32_t id, void* data) override {
        if (id == 7 && data != nullptr) {
            const auto* p = static_cast<const uint8_t*>(data);
            owner_->seen.settings.assign(p, p + sizeof(ns_util::rvcDecodeSettings));
        } else if (id == 15 && data != nullptr) {
            owner_->seen.name = static_cast<const char*>(data);
        }
        return 0;
    }

    // An id without a branch also returns 0 but leaves out untouched, so the caller has to
    // initialise it.
    ns_util::rvcResult GetParam(int32_t id, void* out) override {
        if (out == nullptr) return -64;
        if (id == 10) {
            std::memcpy(out, owner_->script.picture_memory, sizeof(owner_->script.picture_memory));
        } else if (id == 16) {
            std::memcpy(out, &owner_->script.codec_picture, sizeof(uint64_t));
        } else if (id == 18) {
            if (owner_->script.load_level_fails) return -8;
            std::memcpy(out, &owner_->script.load_level, sizeof(int32_t));
        }
        return 0;
    }

    ns_util::rvcResult Control(int32_t code, void* in, void* out) override {
        if (code == 0x70000017) {
            if (in == nullptr) return -64;
            ++owner_->seen.unit_bits_controls;
            // The record belongs to this decoder, so the pointer is valid only as long as the
            // decoder is.
            if (out != nullptr) *static_cast<void**>(out) = &bits_record_;
        }
        return 0;
    }

private:
    ns_util::rvcResult Run(const ns_util::rvcAccessUnit& unit, ns_util::rvcVppPicDesc* output) {
        // Each scripted result is used up by one unit, which never reaches FFmpeg: with {-511} the
        // next unit fails and the one after it decodes against the older references.
        if (!owner_->script.results.empty()) {
            const int32_t r = owner_->script.results.front();
            owner_->script.results.pop_front();
            return r;
        }
        // The caller has to fill in the format it wants before the call; Output later overwrites
        // the field with the scripted one.
        if (output->format != 0x500) return -0x3000001;
        const uint8_t* data = unit.single.data;
        const uint32_t length = unit.single.length;
        if (data == nullptr || length == 0) return -0x2000003;
        bytes stream;
        // Accepts a unit with a three or four byte start code as it is. A bare NAL unit, such as
        // one from the frame assembler, gets 0 0 0 1 put in front, which FFmpeg needs to find it.
        const bool annex_b = (length >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
                             (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
        if (!annex_b) stream = {0, 0, 0, 1};
        stream.insert(stream.end(), data, data + length);
        // FFmpeg may read beyond the end of the data, so zeroed padding follows it; the packet
        // size below leaves the padding out.
        stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = stream.data();
        packet_->size = static_cast<int>(stream.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        const int sent = avcodec_send_packet(context_, packet_);
        // The packet has no buffer reference of its own, so FFmpeg copies the data on sending and
        // this call clears the fields without freeing the vector's memory.
        av_packet_unref(packet_);
        // Parameter sets and SEI alone are taken without a picture (FFmpeg
        // answers "no frame" for them); a broken unit with slices is severe.
        if (sent < 0) return HasSlice(stream) ? -600 : 0;
        const int got = avcodec_receive_frame(context_, frame_);
        if (got == AVERROR(EAGAIN)) return 0;  // no picture for this unit
        if (got < 0) return -600;
        const ns_util::rvcResult r = Output(output);
        // Output has copied the pixels by now, so FFmpeg can have its frame back.
        av_frame_unref(frame_);
        return r;
    }

    // Looks for start codes followed by a slice type, 1 to 5. The three-byte pattern also matches
    // the end of a four-byte code: in 0 0 0 1 0x65 it is found at index 1, and 0x65 & 0x1F = 5.
    // The zero padding cannot match, since a 1 is needed.
    static bool HasSlice(const bytes& stream) {
        for (size_t i = 0; i + 3 < stream.size(); ++i) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                const int type = stream[i + 3] & 0x1F;
                if (type >= 1 && type <= 5) return true;
            }
        }
        return false;
    }

    // Copies the frame as tightly packed I420, with no gap between rows or planes. For 320 x 240
    // that is 76800 bytes of luma and twice 19200 of chroma, 115200 together.
    ns_util::rvcResult Output(ns_util::rvcVppPicDesc* output) {
        if (frame_->format != AV_PIX_FMT_YUV420P) return -0x3000002;
        const int w = frame_->width, h = frame_->height;
        if (work_mode_ == 2) {
            // Parse only: the size and the crop rectangle, no picture.
            output->width = output->cropWidth = w;
            output->height = output->cropHeight = h;
            output->cropX = output->cropY = 0;
            return 0;
        }
        const size_t luma = static_cast<size_t>(w) * h;
        const size_t chroma = static_cast<size_t>(w / 2) * (h / 2);
        const size_t size = luma + 2 * chroma;
        uint8_t* picture = nullptr;
        if (owner_->script.allocate_fails || buffers_ == nullptr) {
            // Memory the caller never lent, owned by this decoder and reused for the next such
            // picture. The rest of the output is filled in as usual, so the address is the only
            // difference.
            foreign_.assign(size, 0);
            picture = foreign_.data();
        } else {
            void* memory = nullptr;
            int32_t external = 0;
            // On failure the earlier reference picture stays held, and Close or the next picture
            // releases it.
            if (buffers_->Alloc(&memory, &external, static_cast<int32_t>(size), 32) != 0 || memory == nullptr) {
                return -16;
            }
            picture = static_cast<uint8_t*>(memory);
            // Kept as the reference picture until the next one replaces it.
            buffers_->AddRef(picture);
            // The new picture now has two references: the one from Alloc goes out with the output
            // for the caller to give back, the added one is kept in held_. At most one picture
            // therefore stays with the codec between calls.
            if (held_ != nullptr) buffers_->Release(held_);
            held_ = picture;
        }
        // Row by row, because FFmpeg's rows may be padded to a linesize larger than the width.
        for (int y = 0; y < h; ++y) std::memcpy(picture + static_cast<size_t>(y) * w, frame_->data[0] + y * frame_->linesize[0], w);
        uint8_t* u = picture + luma;
        uint8_t* v = u + chroma;
        for (int y = 0; y < h / 2; ++y) {
            std::memcpy(u + static_cast<size_t>(y) * (w / 2), frame_->data[1] + y * frame_->linesize[1], w / 2);
            std::memcpy(v + static_cast<size_t>(y) * (w / 2), frame_->data[2] + y * frame_->linesize[2], w / 2);
        }
        output->plane[0] = picture;
        output->plane[1] = u;
        output->plane[2] = v;
        output->planeSize[0] = static_cast<int32_t>(luma);
        output->planeSize[1] = output->planeSize[2] = static_cast<int32_t>(chroma);
        output->width = w;
        output->height = h;
        output->cropX = output->cropY = 0;
        output->cropWidth = w;
        output->cropHeight = h;
        output->stride[0] = w;
        output->stride[1] = output->stride[2] = w / 2;
        output->format = owner_->script.output_format;
        // The side record is optional and is filled in only when its size matches the expected
        // type.
        if (output->ext != nullptr && output->extSize == sizeof(ns_util::rvcDecodedSideInfo)) {
            auto* side = static_cast<ns_util::rvcDecodedSideInfo*>(output->ext);
            *side = ns_util::rvcDecodedSideInfo{};
            side->sar_width = static_cast<uint32_t>(frame_->sample_aspect_ratio.num);
            side->sar_height = static_cast<uint32_t>(frame_->sample_aspect_ratio.den);
            // A stream that does not state its range also counts as 1.
            side->video_range = frame_->color_range == AVCOL_RANGE_JPEG ? 2 : 1;
            side->picture_type = frame_->key_frame ? ns_util::kSidePictureKey : ns_util::kSidePictureNonKey;
            // 0 is a value the tests force, so only a negative number means that the real type is
            // kept.
            if (owner_->script.force_picture_type >= 0) {
                side->picture_type = static_cast<uint8_t>(owner_->script.force_picture_type);
            }
            side->display_width = owner_->script.display_width;
            side->display_height = owner_->script.display_height;
            const int32_t inset = owner_->script.rect_inset;
            side->rect_x = inset;
            side->rect_y = inset;
            // The inset comes off both edges, hence twice.
            side->rect_width = w - 2 * inset;
            side->rect_height = h - 2 * inset;
            side->roi_record = owner_->script.roi_record;
        }
        return 0;
    }

    // Runs from Init, Uninit and the destructor, so it has to work repeatedly: held_ is cleared,
    // and FFmpeg's free functions accept null and reset the pointers. It may call the buffer
    // callback, which therefore must still exist when a decoder holding a picture is destroyed.
    void Close() {
        if (held_ != nullptr && buffers_ != nullptr) buffers_->Release(held_);
        held_ = nullptr;
        avcodec_free_context(&context_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
    }

    scoped_stand_in* owner_;
    ns_util::rvcIBufferCallBack* buffers_ = nullptr;
    ns_util::rvcIEventCallBack* events_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    void* held_ = nullptr;
    int32_t work_mode_ = -1;
    bytes foreign_;
    uint8_t bits_record_[64] = {};
};

ns_util::rvcResult create_stand_in(ns_util::rvcIDecoder** out, int32_t profile) {
    if (g_current == nullptr) return -10;
    g_current->seen.profile = profile;
    *out = new ffmpeg_decoder(g_current);
    return 0;
}

// Process id and counter keep the names apart between test processes running side by side and
// between calls in one process.
std::string temp_file(const std::string& stem) {
    static std::atomic<int> counter{0};
    return (std::filesystem::temp_directory_path() /
            (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++)))
        .string();
}

}  // namespace

scoped_stand_in::scoped_stand_in() {
    // Set before the creator is registered, so the creator finds an owner from its first call.
    g_current = this;
    ns_util::rvcSetDecoderCreator(&create_stand_in);
}

scoped_stand_in::~scoped_stand_in() {
    // The reverse order of the constructor. With no creator registered, later decoders are the
    // codec's own again.
    ns_util::rvcSetDecoderCreator(nullptr);
    g_current = nullptr;
}

// Without B-frames, decoding order is display order and a unit's picture does not wait for later
// units. Equal key interval limits and no scene cuts put key frames at exact multiples: an
// interval of 6 gives 0, 6, 12. Each returned unit holds the NAL units of one access unit, with a
// four-byte start code before each.
std::vector<bytes> x264_access_units(int width, int height, int frames, int keyint,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--bframes", "0", "--keyint", std::to_string(keyint), "--min-keyint",
                                     std::to_string(keyint), "--scenecut", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const bytes stream = media_test::x264_stream(width, height, frames, args);
    std::vector<bytes> units;
    for (const auto& unit : media_test::access_units(media_test::split_annex_b(stream))) {
        bytes joined;
        for (const bytes& nal : unit) {
            joined.insert(joined.end(), {0, 0, 0, 1});
            joined.insert(joined.end(), nal.begin(), nal.end());
        }
        units.push_back(std::move(joined));
    }
    return units;
}

std::vector<std::string> ffmpeg_framemd5(const std::vector<bytes>& units) {
    const std::string path = temp_file("share_decoder_stream") + ".264";
    {
        // The inner block closes the file, and so writes out its buffer, before ffmpeg opens it.
        std::ofstream f(path, std::ios::binary);
        for (const bytes& u : units) f.write(reinterpret_cast<const char*>(u.data()), static_cast<std::streamsize>(u.size()));
    }
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", path,
                                              "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "-f", "framemd5",
                                              "-"},
                                             options);
    // Removed before the status is looked at, so a failed run leaves no file behind.
    std::filesystem::remove(path);
    // An empty list is the sign of failure; callers compare its size with the number of units.
    if (r.status != 0) return {};
    return test_support::framemd5_digests(r.out);
}

// Returns lowercase or uppercase digits as to_hex gives them, two for each of the 16 digest bytes,
// or an empty string if the digest fails.
std::string md5_hex(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1) return {};
    return test_support::to_hex(digest, length);
}

}  // namespace decoder_test
