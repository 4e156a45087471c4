// An H.264 decoder set up ahead of a stream, while the host is sharing.
//
// A fresh FFmpeg H.264 context writes its tables (per context and per
// picture) for the first time while it decodes a stream's first pictures:
// hundreds of fresh pages a picture, each page's first write tens of
// microseconds on the machines we run on, some 60-100 ms over the first four
// 1080p pictures, a delay every later picture of the stream inherits. So when
// sharing starts the host has one made on a thread of its own ("dec.warm"):
// opened as the router opens every video decoder (ff_videodec_t), it decodes
// a few flat pictures of the largest size senders are asked for
// (h264_warmup_stream.h), keeping as many references as a stream does. It is
// not flushed (FFmpeg frees a context's tables on a flush); the flat
// references go with the stream's first IDR picture. The next H.264 decoder
// the router opens takes it instead of opening a context of its own. A stream
// of that size (and square pixels) then finds its tables and picture memory
// written; a stream of another size or shape makes new ones, as a decoder
// does whenever they change. The memory must be the same context's: FFmpeg's
// memory freed on one thread goes back to that thread's heap, so a context
// made and freed ahead would leave nothing the decoding thread reuses. When a decoder that took a prepared
// one closes while sharing goes on, another is made for the next stream.
//
// Threads: prepare and drop from the host's sharing calls (one at a time);
// take from the router (under the pipeline lock); the making thread. One lock
// guards the store, never held while decoding or joining.
#pragma once

#include <memory>

namespace ns_liveplay {

class ff_videodec_t;

// From now on keep a decoder prepared for `width` x `height` pictures,
// starting to make one now (nothing when one of that size is there or on its
// way). Returns at once.
void prepare_h264_decoder(int width, int height);
// No more prepared decoders: stops and waits for the making thread and frees
// the one kept.
void drop_prepared_h264_decoder();
// The prepared decoder (opened, its flat pictures decoded), or none when none is ready: never
// waits for one being made.
std::unique_ptr<ff_videodec_t> take_prepared_h264_decoder();
// A decoder that took a prepared one closed: while sharing, make the next.
void prepared_h264_decoder_closed();
// Waits while one is being made; true when one is ready (tests).
bool wait_prepared_h264_decoder();

}  // namespace ns_liveplay
