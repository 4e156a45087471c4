/*
 * Builds a libavfilter graph from filter text, with one buffer source per input and one buffer
 * sink, and runs raw pictures through it. Push() wraps the caller's planes in a frame, hands it to
 * a source and lets Drain() empty the sink; Finish() closes the sources and drains once more.
 * Drain() passes each picture to the callback and keeps a copy of its metadata for LastMetadata().
 * Open() must have answered true before pictures are pushed.
 */
#include "lavfi_graph.h"

extern "C" {
#include <libavutil/log.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace bench_peers {

LavfiGraph::~LavfiGraph() {
    avfilter_graph_free(&graph_);
    av_frame_free(&in_);
    av_frame_free(&out_);
}

bool LavfiGraph::Open(int width, int height, const char* pixFmt, int inputs, const std::string& filters) {
    // Errors only: a filter's closing summary or a decoder's notes would
    // interleave with the benchmark's report.
    av_log_set_level(AV_LOG_ERROR);
    format_ = av_get_pix_fmt(pixFmt);
    if (format_ < 0) return false;
    width_ = width;
    height_ = height;
    graph_ = avfilter_graph_alloc();
    in_ = av_frame_alloc();
    out_ = av_frame_alloc();
    if (graph_ == nullptr || in_ == nullptr || out_ == nullptr) return false;
    graph_->nb_threads = 1;
    // The pixel format goes in as its number: 1280 x 720 in yuv420p gives
    // "video_size=1280x720:pix_fmt=0:time_base=1/30:pixel_aspect=1/1".
    const std::string args = "video_size=" + std::to_string(width) + "x" + std::to_string(height) +
                             ":pix_fmt=" + std::to_string(format_) + ":time_base=1/30:pixel_aspect=1/1";
    AVFilterInOut* outputs = nullptr;  // the graph's open inputs, fed by our sources
    for (int i = 0; i < inputs; ++i) {
        AVFilterContext* src = nullptr;
        const std::string name = "in" + std::to_string(i);
        if (avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), name.c_str(), args.c_str(), nullptr,
                                         graph_) < 0) {
            avfilter_inout_free(&outputs);
            return false;
        }
        // The graph owns its filter contexts; these pointers are borrowed and end with
        // avfilter_graph_free().
        sources_.push_back(src);
        // Each input counts its own timestamps, so the n-th pictures of two inputs carry the same
        // time and a two-input filter can pair them.
        pts_.push_back(0);
        AVFilterInOut* io = avfilter_inout_alloc();
        io->name = av_strdup(name.c_str());
        io->filter_ctx = src;
        io->pad_idx = 0;
        io->next = nullptr;
        // Keep the list in input order.
        AVFilterInOut** tail = &outputs;
        while (*tail != nullptr) tail = &(*tail)->next;
        *tail = io;
    }
    if (avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_) <
        0) {
        avfilter_inout_free(&outputs);
        return false;
    }
    AVFilterInOut* sinkIn = avfilter_inout_alloc();
    sinkIn->name = av_strdup("out");
    sinkIn->filter_ctx = sink_;
    sinkIn->pad_idx = 0;
    sinkIn->next = nullptr;
    // The lists are named from the filter text's side: our sources are open outputs that feed its
    // [in0], and our sink is the open input that takes its [out]. Parsing leaves the unlinked ends
    // in both lists, so they are freed on success and failure alike.
    const int parsed = avfilter_graph_parse_ptr(graph_, filters.c_str(), &sinkIn, &outputs, nullptr);
    avfilter_inout_free(&sinkIn);
    avfilter_inout_free(&outputs);
    if (parsed < 0) return false;
    return avfilter_graph_config(graph_, nullptr) >= 0;
}

int LavfiGraph::Drain() {
    int pictures = 0;
    while (av_buffersink_get_frame(sink_, out_) >= 0) {
        if (onOutput_) onOutput_(*out_);
        // Cleared per picture, so a picture without metadata leaves nothing of the one before. The
        // strings are copied because the unref below frees the dictionary.
        lastMetadata_.clear();
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(out_->metadata, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr)
            lastMetadata_.emplace_back(e->key, e->value);
        av_frame_unref(out_);
        ++pictures;
    }
    return pictures;
}

int LavfiGraph::Push(int input, const uint8_t* const planes[4], const int strides[4]) {
    // The caller's picture is lent to the graph read-only, as a demuxed raw
    // picture is: a filter that writes in place makes its own copy.
    in_->width = width_;
    in_->height = height_;
    in_->format = format_;
    in_->pts = pts_[size_t(input)]++;
    for (int p = 0; p < 4; ++p) {
        in_->data[p] = const_cast<uint8_t*>(planes[p]);
        in_->linesize[p] = strides[p];
    }
    // Having a buffer makes the frame reference-counted, so the source passes it on without
    // copying the pixels. The release function does nothing because the caller owns the memory.
    in_->buf[0] = av_buffer_create(const_cast<uint8_t*>(planes[0]), 1, [](void*, uint8_t*) {}, nullptr,
                                   AV_BUFFER_FLAG_READONLY);
    if (in_->buf[0] == nullptr) return -1;
    const int added = av_buffersrc_add_frame_flags(sources_[size_t(input)], in_, 0);
    // On success the source has already taken the reference and this changes nothing; on failure
    // it drops the wrapper, leaving the frame clean for the next push.
    av_frame_unref(in_);
    if (added < 0) return -1;
    return Drain();
}

int LavfiGraph::PushContiguous(int input, const uint8_t* picture) {
    uint8_t* planes[4] = {};
    int strides[4] = {};
    // Alignment 1 means rows without padding: 1280 x 720 yuv420p has strides 1280, 640 and 640,
    // with planes at bytes 0, 921600 and 1152000.
    if (av_image_fill_arrays(planes, strides, picture, AVPixelFormat(format_), width_, height_, 1) < 0) return -1;
    return Push(input, planes, strides);
}

// A null frame marks an input's end. All inputs are ended before draining, since a filter may wait
// for every one of them; the sources take no more pictures after this.
int LavfiGraph::Finish() {
    for (AVFilterContext* src : sources_)
        if (av_buffersrc_add_frame_flags(src, nullptr, 0) < 0) return -1;
    return Drain();
}

// The answer refers to a member that the next call overwrites, so copy it to keep it. If a key
// occurs twice, the later entry wins.
const std::string& LavfiGraph::LastMetadata(const std::string& key) {
    found_.clear();
    for (const auto& kv : lastMetadata_)
        if (kv.first == key) found_ = kv.second;
    return found_;
}

}  // namespace bench_peers
