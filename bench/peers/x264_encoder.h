// libx264 as an in-process benchmark peer. The encoder is opened once; a
// bench times Encode() per picture, as it times our encoder per picture.
// Used from one thread (the benchmark's); libx264 runs its own threads.
#pragma once

#include <cstdint>
#include <vector>

struct x264_t;

namespace bench_peers {

struct X264Settings {
    int width = 0;
    int height = 0;
    const char* preset = "ultrafast";
    const char* tune = "zerolatency";
    const char* profile = nullptr;  // nullptr: the preset's own
    int threads = 1;
    bool slicedThreads = false;
    int qp = -1;           // constant QP when >= 0, else the preset's rate control
    int bitrateKbps = 0;   // average bitrate when > 0 (and qp < 0)
    int keyint = 0;        // 0: the preset's
    bool plainCpu = false; // x264's --no-asm: its plain C forms only
};

class X264Encoder {
public:
    X264Encoder() = default;
    ~X264Encoder();
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    bool Open(const X264Settings& settings);
    // Codes one I420 picture; answers the bytes the encoder gave out for it
    // (0 while it holds pictures back) or -1 on failure. `idr` makes it an
    // IDR picture (a stream that starts over).
    int Encode(const uint8_t* const planes[3], const int strides[3], bool idr = false);
    // Codes one contiguous I420 picture of the opened size.
    int EncodeI420(const uint8_t* picture, bool idr = false);
    // Codes `count` contiguous I420 pictures of the opened size, the first as
    // an IDR picture (a pass over a clip that starts over); answers the bytes
    // given out, or -1 on failure.
    int64_t EncodeClipI420(const uint8_t* pictures, int count);
    // Takes the pictures the encoder still holds; answers their bytes or -1.
    int Flush();
    // The coded bytes of every call since the last Clear(), kept when asked.
    void KeepStream(bool keep) { keep_ = keep; }
    const std::vector<uint8_t>& stream() const { return stream_; }
    void Clear() { stream_.clear(); }

private:
    int Take(int size, void* nals);

    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int64_t pts_ = 0;
    bool keep_ = false;
    std::vector<uint8_t> stream_;
};

}  // namespace bench_peers
