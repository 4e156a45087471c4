#include "as/vantor/server/liveplay/ff_picture_buffers.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include "compat/memory/large_block.h"

namespace ns_liveplay {
namespace {

// Line and plane alignment: enough for every vector form FFmpeg may use.
constexpr int kAlign = 64;

void free_block(void* /*opaque*/, uint8_t* data) { compat::free_large(data); }

AVBufferRef* allocate_block(void* /*opaque*/, size_t size) {
    void* block = compat::allocate_large(size, kAlign);
    if (block == nullptr) return nullptr;
    // Zeroed, as FFmpeg's own picture pools are (concealment may read
    // areas no slice wrote).
    std::memset(block, 0, size);
    AVBufferRef* ref = av_buffer_create(static_cast<uint8_t*>(block), size, free_block, nullptr, 0);
    if (ref == nullptr) compat::free_large(block);
    return ref;
}

}  // namespace

ff_picture_buffers::~ff_picture_buffers() { av_buffer_pool_uninit(&pool_); }

void ff_picture_buffers::attach(AVCodecContext* context) {
    if (context == nullptr || context->codec == nullptr || context->codec_type != AVMEDIA_TYPE_VIDEO ||
        (context->codec->capabilities & AV_CODEC_CAP_DR1) == 0)
        return;
    context->opaque = this;
    context->get_buffer2 = &ff_picture_buffers::get_buffer;
}

AVBufferPool* ff_picture_buffers::pool_for(std::size_t size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (pool_ == nullptr || size_ != size) {
        // Pictures still out keep the old pool until they come back.
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init2(size, nullptr, allocate_block, nullptr);
        size_ = pool_ != nullptr ? size : 0;
    }
    return pool_;
}

int ff_picture_buffers::get_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto* self = static_cast<ff_picture_buffers*>(context->opaque);
    const auto format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (self == nullptr || desc == nullptr || frame->width <= 0 || frame->height <= 0 ||
        (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) != 0)
        return avcodec_default_get_buffer2(context, frame, flags);

    // The codec's own padding of the picture (it may write beyond the
    // visible size), then lines widened until each plane's is aligned.
    int width = frame->width, height = frame->height;
    int line_align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(context, &width, &height, line_align);
    int lines[4] = {0, 0, 0, 0};
    for (int tries = 0;; ++tries) {
        if (tries > 16 || av_image_fill_linesizes(lines, format, width) < 0)
            return avcodec_default_get_buffer2(context, frame, flags);
        bool aligned = true;
        for (int p = 0; p < 4; ++p)
            if (lines[p] % kAlign != 0 || (line_align[p] > 0 && lines[p] % line_align[p] != 0)) aligned = false;
        if (aligned) break;
        width += width & ~(width - 1);
    }
    const ptrdiff_t strides[4] = {lines[0], lines[1], lines[2], lines[3]};
    size_t plane_bytes[4] = {0, 0, 0, 0};
    if (av_image_fill_plane_sizes(plane_bytes, format, height, strides) < 0)
        return avcodec_default_get_buffer2(context, frame, flags);
    // One block per picture, planes on aligned offsets, each followed by
    // the slack FFmpeg's own pools leave for over-reading vector code.
    size_t offsets[4] = {0, 0, 0, 0}, total = 0;
    for (int p = 0; p < 4; ++p) {
        offsets[p] = total;
        if (plane_bytes[p] != 0) total += (plane_bytes[p] + 16 + 2 * kAlign - 1) / kAlign * kAlign;
    }
    AVBufferPool* pool = self->pool_for(total);
    if (pool == nullptr) return AVERROR(ENOMEM);
    frame->buf[0] = av_buffer_pool_get(pool);
    if (frame->buf[0] == nullptr) return AVERROR(ENOMEM);
    for (int p = 0; p < 4; ++p) {
        frame->data[p] = plane_bytes[p] != 0 ? frame->buf[0]->data + offsets[p] : nullptr;
        frame->linesize[p] = plane_bytes[p] != 0 ? lines[p] : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace ns_liveplay
