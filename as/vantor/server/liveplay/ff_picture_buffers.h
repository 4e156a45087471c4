// Picture memory for an FFmpeg video decoder, from large blocks
// (compat/memory/large_block.h) kept in a pool: the decoder's reference
// pictures are written for the first time while the first pictures of a
// stream are decoded, and with ordinary heap blocks each 1080p picture's
// first write costs hundreds of page faults (tens of milliseconds on a
// virtual machine), a delay every later picture of the stream inherits.
//
// Threads: the codec calls `get_buffer` on the decoder's thread (the pool's
// making is guarded all the same); pictures may be released on any thread,
// also after the owner is gone (a pool lives until its last picture returns).
#pragma once

#include <cstddef>
#include <mutex>

struct AVBufferPool;
struct AVCodecContext;
struct AVFrame;

namespace ns_liveplay {

class ff_picture_buffers {
public:
    ff_picture_buffers() = default;
    ff_picture_buffers(const ff_picture_buffers&) = delete;
    ff_picture_buffers& operator=(const ff_picture_buffers&) = delete;
    ~ff_picture_buffers();

    // Before the context is opened: a video codec that takes caller memory
    // gets its pictures from here; any other context is left alone.
    void attach(AVCodecContext* context);

private:
    static int get_buffer(AVCodecContext* context, AVFrame* frame, int flags);
    // A pool of `size`-byte blocks, made anew when the size changes.
    AVBufferPool* pool_for(std::size_t size);

    std::mutex lock_;
    AVBufferPool* pool_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace ns_liveplay
