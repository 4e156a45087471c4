// libavcodec's H.264 decoder as an in-process benchmark peer. The stream is
// cut into packets by libavcodec's parser once, when the peer is opened, and
// the context is opened then too, so DecodeAll() times what a running decoder
// session does per picture: send each packet, take each picture. A pass ends
// by draining and flushing, so the next pass starts over at the stream's IDR
// picture with the context's buffers already made.
// Used from one thread (the benchmark's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace bench_peers {

// libavcodec's parser over an Annex-B byte stream: one packet per picture.
std::vector<std::vector<uint8_t>> SplitH264Packets(const uint8_t* data, size_t size);

class LavcH264Decoder {
public:
    enum class Threading { Slice, Frame };
    static constexpr int kDefaultCpuFlags = -1;

    LavcH264Decoder() = default;
    ~LavcH264Decoder();
    LavcH264Decoder(const LavcH264Decoder&) = delete;
    LavcH264Decoder& operator=(const LavcH264Decoder&) = delete;

    // `cpuFlags` other than kDefaultCpuFlags is forced (av_force_cpu_flags)
    // while the context is opened and while it decodes (it picks its kernels
    // at the stream's parameter sets): 0 runs it on its plain C forms. The
    // flags are process-wide: one such decoder at a time. Answers false when the
    // decoder cannot be opened or the stream holds no picture.
    bool Open(const std::vector<uint8_t>& annexB, int threads, Threading threading,
              int cpuFlags = kDefaultCpuFlags);

    // Decodes every packet once; answers the pictures returned, or -1 on a
    // decode error. `onPicture`, when given, sees each picture.
    int DecodeAll(const std::function<void(const AVFrame&)>& onPicture = nullptr);

    size_t packets() const { return packets_.size(); }

private:
    int Drain(const std::function<void(const AVFrame&)>& onPicture);

    std::vector<std::vector<uint8_t>> packets_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int cpuFlags_ = kDefaultCpuFlags;
};

}  // namespace bench_peers
