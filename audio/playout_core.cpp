/*
 * Turns stored packets into PCM for the device. StorePacket files a packet in the plain queue or,
 * when codecMode_ is not zero, as RTP in the jitter buffer. RequestPlayoutData serves the device
 * from the playout buffer and, when that runs short, has FillPlayoutBuffer decode and resample
 * more in the matching mode. Device format values change under the format lock; queue, jitter
 * buffer, codec table and converter are used under the store lock, and no method here takes one
 * lock while holding the other. Device rate, channel count and a codec must be set before packets
 * can be heard.
 */
#include "audio/playout_core.h"

#include "audio/jitter/jitter_buffer.h"
#include "audio/jitter/jitter_buffer_instance.h"
#include "audio/system/engine_tick.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace simpleWren {

// Each slot costs 26 bytes of description (13 units in PacketQueue::Init), so the sum leaves
// exactly b * 50 bytes for payloads. Type 111 gets 600 slots and (400 + 312) * 50 = 35,600 bytes,
// 20,000 of them payload.
QueueSizing QueueSizingFor(int payloadType) {
    int a = 20, b = 1024;
    switch (payloadType) {
        case 0:
        case 8: a = 30; b = 1680; break;
        case 9: a = 15; b = 1680; break;
        case 10:
        case 11: a = 15; b = 20160; break;
        case 18: a = 20; b = 210; break;
        case 110: a = 10; b = 800; break;
        case 111: a = 12; b = 400; break;
        case 112: a = 12; b = 1200; break;
        case 113:
        case 114: a = 12; b = 3360; break;
        default: break;
    }
    return QueueSizing{a * 50, (b + 26 * a) * 50};
}

PlayoutCore::PlayoutCore()
    : formatLock_(CreateEngineLock()),
      storeLock_(CreateEngineLock()),
      playoutBuffer_(kPlayoutBufferBytes, 0),
      outBlock_(7680, 0),
      lastPayload_(kMaxPacketBytes, 0),
      decodeBuffer_(kDecodeBufferSamples, 0),
      mappedBuffer_(kMappedBufferSamples, 0),
      jitterPacket_(kJitterPacketBytes, 0) {
    lastPacket_.data = lastPayload_.data();
    // -1 marks an unused entry; it can never equal a 16-bit sequence number.
    for (int& s : recentSeq_) s = -1;
    InitJitterBuffer();
}

PlayoutCore::~PlayoutCore() = default;

// Memory is sized, assigned and initialised in this order, each step needing the one before.
// jitterBuffer_ is set only at the very end, so after an early return the methods that test it for
// null treat jitter-buffer mode as unavailable.
void PlayoutCore::InitJitterBuffer() {
    int size = 0;
    if (JitterBuffer_GetMemorySize(&size) != 0 || size <= 0) return;
    // Rounds up to whole 8-byte elements: 20 bytes need 3.
    jitterMemory_.assign((static_cast<size_t>(size) + 7) / 8, 0);
    JitterBufferInstance* instance = nullptr;
    if (JitterBuffer_AssignMemory(&instance, jitterMemory_.data()) != 0) return;
    // 32 to 36 are the ids JitterCodecId gives for payload types 110 to 114.
    static constexpr int kCodecIds[] = {1, 2, 6, 7, 8, 9, 32, 33, 34, 35, 36};
    int slots = 0, bytes = 0;
    if (JitterBuffer_GetPacketBufferSize(instance, kCodecIds, 11, 4, &slots, &bytes) != 0) return;
    jitterPacketMemory_.assign((static_cast<size_t>(bytes) + 7) / 8, 0);
    if (JitterBuffer_AssignPacketBuffer(instance, slots, jitterPacketMemory_.data(), bytes) != 0) return;
    JitterBuffer_Init(instance, 8000, 0);
    JitterBuffer_SetPlayoutMode(instance, 0, slots);
    JitterBuffer_SetMinimumDelay(instance, 100);
    JitterBuffer_SetBackgroundNoiseMode(instance, 2);
    jitterBuffer_ = instance;
}

int PlayoutCore::channels() const {
    ScopedEngineLock hold(*formatLock_);
    return deviceChannels_;
}

// The converter is used under the store lock by the fill; a format change
// re-configures it there too, never under the format lock alone.
void PlayoutCore::SetSampleRate(int rate) {
    {
        ScopedEngineLock hold(*formatLock_);
        deviceRate_.store(rate, std::memory_order_release);
    }
    ScopedEngineLock store(*storeLock_);
    // With no current codec there is no source rate to convert from; FillPlain configures the
    // converter when it selects one.
    if (currentCodec_ < codecCount_ && rate > 0 && outChannels_.load() > 0)
        converter_.Configure(codecs_[currentCodec_].sampleRate, rate, outChannels_.load());
}

void PlayoutCore::SetChannels(uint8_t n) {
    {
        ScopedEngineLock hold(*formatLock_);
        deviceChannels_ = n;
        // Decoded sound is kept in at most two channels and spread over the device's channels
        // later. Six device channels give outChannels_ 2 and 12 bytes a frame.
        outChannels_.store(std::min<int>(n, 2), std::memory_order_release);
        bytesPerFrame_ = 2 * n;
    }
    ScopedEngineLock store(*storeLock_);
    const int rate = deviceRate_.load();
    if (currentCodec_ < codecCount_ && rate > 0 && n > 0)
        converter_.Configure(codecs_[currentCodec_].sampleRate, rate, outChannels_.load());
}

// Copies 16-bit frames from the playout layout to the device layout. The caller provides room for
// srcBytes / (2 * outChannels) device frames at dst.
void PlayoutCore::CopyExpanded(const uint8_t* src, int srcBytes, uint8_t* dst, int outChannels, int deviceChannels) {
    if (srcBytes <= 0) return;
    if (deviceChannels == outChannels) {
        std::memcpy(dst, src, static_cast<size_t>(srcBytes));
        return;
    }
    // Every device frame gets the first channel of the source frame.
    const int frames = srcBytes / (2 * outChannels);
    for (int f = 0; f < frames; ++f) {
        int16_t v;
        std::memcpy(&v, src + static_cast<size_t>(f) * 2 * outChannels, 2);
        for (int c = 0; c < deviceChannels; ++c)
            std::memcpy(dst + (static_cast<size_t>(f) * deviceChannels + c) * 2, &v, 2);
    }
}

// Hands out one block of `samples` frames: first what the playout buffer still holds, then a
// refill. Returns -1 while rate or channels are unset or samples is not positive; otherwise the
// block is complete, padded with silence if need be.
int PlayoutCore::RequestPlayoutData(int samples) {
    int outChannels, deviceChannels, blockSize, rate;
    uint8_t* block;
    {
        ScopedEngineLock hold(*formatLock_);
        rate = deviceRate_.load();
        outChannels = outChannels_.load();
        if (bytesPerFrame_ == 0 || outChannels == 0 || rate == 0 || samples <= 0) return -1;
        deviceChannels = deviceChannels_;
        requestedSamples_ = samples;
        blockSize = bytesPerFrame_ * samples;
        // The amount is counted in the playout layout, not the device's: 480 frames for six
        // channels are 5,760 device bytes but 5,760 / 6 * 2 = 1,920 bytes to take.
        bytesToTake_ = deviceChannels != 0 ? blockSize / deviceChannels * outChannels : blockSize;
        // The block only grows, so its size can exceed the current request; bytesPerFrame_ and
        // requestedSamples_ tell how much of it counts.
        if (blockSize > static_cast<int>(outBlock_.size())) outBlock_.assign(static_cast<size_t>(blockSize), 0);
        block = outBlock_.data();
    }
    // Only this thread touches the playout buffer and its positions.
    const int frameOut = 2 * outChannels;
    const int frameDevice = 2 * deviceChannels;
    const int available = writePos_ - readPos_;
    if (available >= bytesToTake_) {
        CopyExpanded(playoutBuffer_.data() + readPos_, bytesToTake_, block, outChannels, deviceChannels);
        readPos_ += bytesToTake_;
        // No packet is fetched on this path, so the position moves on by the time served: 480
        // samples at 48,000 Hz add 10 ms. While the last packet's extra value is nonzero it stands
        // still.
        if (lastExtra_.load(std::memory_order_acquire) == 0)
            playoutPositionMs_.fetch_add(static_cast<uint64_t>(static_cast<unsigned>(samples) * 1000u / static_cast<unsigned>(rate)));
    } else {
        const int have = std::max(available, 0);
        // The remainder must be copied out before the refill, which writes from the start of the
        // same buffer.
        CopyExpanded(playoutBuffer_.data() + readPos_, have, block, outChannels, deviceChannels);
        const int missing = bytesToTake_ - have;
        // Continues in device frames. With stereo playout, six device channels and 400 bytes at
        // hand, 100 frames are done and the rest starts at byte 1,200.
        uint8_t* rest = block + static_cast<size_t>(have / frameOut) * frameDevice;
        const int produced = FillPlayoutBuffer(playoutBuffer_.data(), missing);
        writePos_ = produced;
        // A refill that produced less than was missing leaves the rest of the
        // block silent, never the bytes of an earlier fill.
        const int served = std::min(produced, missing);
        CopyExpanded(playoutBuffer_.data(), served, rest, outChannels, deviceChannels);
        const int servedDevice = served / frameOut * frameDevice;
        const int missingDevice = missing / frameOut * frameDevice;
        if (missingDevice > servedDevice)
            std::memset(rest + servedDevice, 0, static_cast<size_t>(missingDevice - servedDevice));
        // What the refill made beyond the need waits for the next request: 1,920 produced with
        // 1,520 missing leaves 400 bytes from position 1,520.
        readPos_ = served;
    }
    if (IDataSink* s = sink()) s->OnPlayoutPcm(rate, outChannels, 16, reinterpret_cast<int16_t*>(block), blockSize);
    outputMeter_.Update(reinterpret_cast<const int16_t*>(block), outChannels * samples);
    return samples;
}

// Copies the latest block in device layout; dst needs bytesPerFrame_ * requestedSamples_ bytes. A
// null dst just asks for the number of frames.
int PlayoutCore::GetPlayoutData(int16_t* dst) {
    ScopedEngineLock hold(*formatLock_);
    if (dst != nullptr && requestedSamples_ > 0)
        std::memcpy(dst, outBlock_.data(), static_cast<size_t>(bytesPerFrame_) * requestedSamples_);
    return requestedSamples_;
}

int PlayoutCore::FillPlayoutBuffer(uint8_t* buffer, int needed) {
    // Held for the whole fill, including the sink's PullPackets calls and the decoding, so stores
    // from other threads wait until it ends.
    ScopedEngineLock hold(*storeLock_);
    if (codecMode_.load(std::memory_order_acquire) != 0) return FillJitter(buffer, needed);
    return FillPlain(buffer, needed);
}

// Jitter-buffer mode: one 10-ms block of the jitter buffer, converted to the
// device rate (under the store lock, like the inserts).
int PlayoutCore::FillJitter(uint8_t* buffer, int needed) {
    // Makes one block per call whatever `needed` says: a surplus stays in the playout buffer, and
    // RequestPlayoutData fills a shortfall with silence.
    if (jitterBuffer_ == nullptr || needed <= 0) return 0;
    if (IDataSink* source = sink()) source->PullPackets();
    int n = 0;
    // The block counts whenever one is reported: a failed decode still hands
    // out its fade into background noise (and underruns a silent block) with
    // a failure result; only a failed control step reports none.
    JitterBuffer_GetAudio(jitterBuffer_, decodeBuffer_.data(), &n);
    if (n <= 0 || n > kDecodeBufferSamples) return 0;
    // The block lasts 10 ms, so its length gives the rate: 160 samples mean 16,000 Hz.
    const int rate = 100 * n;
    uint32_t playout = 0;
    if (JitterBuffer_GetPlayoutTimestamp(jitterBuffer_, &playout) == 0) {
        // Signed, because the sample being played usually lies behind the newest stored packet.
        // With base timestamp 160,000 at 10,000 ms and playout at 158,400, the delta of -1,600 at
        // 16,000 Hz is -100 ms and the position 9,900.
        const int64_t delta = static_cast<int64_t>(playout) - static_cast<int64_t>(jbBaseTimestamp_);
        playoutPositionMs_.store(static_cast<uint64_t>(delta * 1000 / rate + static_cast<int64_t>(jbBaseTimeMs_)),
                                 std::memory_order_release);
    }
    const int device = deviceRate_.load();
    const int oc = outChannels_.load();
    if (converter_.Configure(rate, device, 1) != 0) {
        const int silent = std::min(needed, kPlayoutBufferBytes);
        std::memset(buffer, 0, static_cast<size_t>(silent));
        return silent;
    }
    const int outSamples = device / 100;
    if (oc == 1) {
        if (2 * outSamples > kPlayoutBufferBytes) return 0;
        const int converted =
            converter_.Convert(decodeBuffer_.data(), n, reinterpret_cast<int16_t*>(buffer), kPlayoutBufferBytes / 2);
        return converted > 0 ? 2 * converted : 0;
    }
    // The block is mono, so for two output channels it is converted aside first and each sample is
    // then written twice, 4 bytes a frame.
    const int converted = converter_.Convert(decodeBuffer_.data(), n, mappedBuffer_.data(), kMappedBufferSamples);
    if (converted <= 0) return 0;
    auto* out = reinterpret_cast<int16_t*>(buffer);
    const int frames = std::min(converted, kPlayoutBufferBytes / 4);
    for (int i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = mappedBuffer_[i];
    return 4 * frames;
}

// Decodes queued packets until `needed` bytes are there, and may return more because whole frames
// are converted. Playing starts once threshold_ packets are queued; an empty queue brings back
// pre-buffering, during which silence is returned.
int PlayoutCore::FillPlain(uint8_t* buffer, int needed) {
    if (needed > kPlayoutBufferBytes || needed <= 0) return 0;
    IDataSink* const source = sink();
    if (source != nullptr) {
        // Ends only when the sink answers with a negative value, so a sink has to do that once it
        // has nothing more to give.
        while (source->PullPackets() >= 0) {
        }
    }
    const bool adaptive = adaptive_.load(std::memory_order_acquire);
    if (queue_.count() == 0) {
        if (!preBuffering_) {
            // One underrun raises the threshold once: later calls on a still empty queue find
            // preBuffering_ set and skip this.
            if (adaptive && threshold_ < maxThreshold_) ++threshold_;
            preBuffering_ = true;
            underrunRun_ = 0;
        }
        std::memset(buffer, 0, static_cast<size_t>(needed));
        return needed;
    }
    if (preBuffering_) {
        if (queue_.count() < threshold_) {
            // Waiting is bounded: after 1,000 silent fills the next one plays whatever is queued,
            // so a short remainder below the threshold is not held back forever.
            if (++underrunRun_ <= 1000) {
                std::memset(buffer, 0, static_cast<size_t>(needed));
                return needed;
            }
            underrunRun_ = 0;
            preBuffering_ = false;
        } else {
            preBuffering_ = false;
        }
    }

    int produced = 0;
    auto silenceRest = [&] {
        std::memset(buffer + produced, 0, static_cast<size_t>(needed - produced));
        produced = needed;
    };
    while (produced < needed) {
        if (queue_.count() == 0) {
            preBuffering_ = true;
            underrunRun_ = 0;
        } else if (preBuffering_ && queue_.count() >= threshold_) {
            preBuffering_ = false;
        }
        // Tops the queue up before each packet. Packets arriving here do not end pre-buffering in
        // this pass, since that test has already run.
        while (queue_.count() <= threshold_ && source != nullptr) {
            if (source->PullPackets() < 0) break;
        }
        if (preBuffering_) {
            silenceRest();
            break;
        }
        int slot = -1;
        uint64_t time = 0;
        int16_t type = -1;
        // Looks from the number after the last one played; packets up to 29,999 before it are
        // freed on the way.
        queue_.FindNext(static_cast<int>(lastPacket_.seq) + 1, &time, &slot, &type);
        playoutPositionMs_.store(slot >= 0 ? time : 0, std::memory_order_release);
        if (slot < 0) continue;  // every queued packet was late: the queue is empty now

        if (currentCodec_ >= codecCount_ || codecs_[currentCodec_].payloadType != type) {
            int found = -1;
            for (int i = 0; i < codecCount_ && found < 0; ++i) {
                if (codecs_[i].payloadType == type) found = i;
            }
            if (found < 0) {
                // The packet has to leave the queue or the next fill would find it again. A
                // separate record keeps lastPacket_.seq unchanged; only the payload area is
                // shared.
                PacketRecord dropped;
                dropped.data = lastPayload_.data();
                queue_.Take(&dropped, slot, kMaxPacketBytes);
                silenceRest();
                break;
            }
            currentCodec_ = found;
            CodecDescriptor& codec = codecs_[found];
            if (codec.init != nullptr) codec.init(codec.instance);
            // A format already known from registration or SetCodecFormat stands; the codec is
            // asked only when rate or channels are 0.
            if ((codec.sampleRate == 0 || codec.channels == 0) && codec.queryFormat != nullptr)
                codec.queryFormat(codec.instance, &codec.sampleRate, &codec.channels);
            if (converter_.Configure(codec.sampleRate, deviceRate_.load(), outChannels_.load()) != 0) {
                silenceRest();
                break;
            }
        }
        // Take writes through this pointer, so it must be set before the call.
        lastPacket_.data = lastPayload_.data();
        if (queue_.Take(&lastPacket_, slot, kMaxPacketBytes) != 0) continue;
        lastExtra_.store(lastPacket_.extra, std::memory_order_release);

        const CodecDescriptor& codec = codecs_[currentCodec_];
        int v = codec.decode != nullptr
                    ? codec.decode(codec.instance, lastPacket_.data, lastPacket_.length, decodeBuffer_.data(),
                                   kDecodeBufferSamples)
                    : 0;
        // A failed decode adds no sound; the loop goes on with the next packet and falls silent
        // once the queue is empty.
        if (v < 1) continue;
        // A decoder cannot report more than the room it was given.
        v = std::min(v, kDecodeBufferSamples);

        if (codec.sampleRate > 0) {
            // v counts the samples of all channels, so a stereo frame looks twice as long, and
            // multiplying by the channels below makes up for it. With a 100 ms minimum at 48,000
            // Hz, 960 mono samples give 20 ms and a threshold of 5; 1,920 stereo samples give 40
            // and 100 / 40 * 2 = 4, as the division drops the fraction.
            const int frameMs = static_cast<int>(static_cast<int64_t>(v) * 1000 / codec.sampleRate);
            if (frameMs >= 1) {
                minThreshold_ = minDelayMs_.load() / frameMs;
                if (codec.channels > 1) minThreshold_ *= codec.channels;
                // The lower bound is applied before the upper one, so the upper one wins when they
                // cross.
                threshold_ = std::max(threshold_, minThreshold_);
                maxThreshold_ = maxDelayMs_.load() / frameMs;
                if (codec.channels > 1) maxThreshold_ *= codec.channels;
                maxThreshold_ = std::min(maxThreshold_, 200);
                threshold_ = std::min(threshold_, maxThreshold_);
            }
        }

        decodedMeter_.Update(decodeBuffer_.data(), v);
        // The meter's level lags (it is measured every third frame and is 0
        // before the first measure): a frame counts as silent only when it
        // is silent itself too, else the first frames of a stream, or the
        // first after a pause, would lose their second half.
        if (decodedMeter_.GetLevel() == 0 && decodedMeter_.Silent(decodeBuffer_.data(), v) &&
            queue_.count() > threshold_) {
            // Catch up: drop the second half of a silent frame, in whole
            // frames so that the channels stay in step.
            const int cc = codec.channels > 0 ? codec.channels : 1;
            // Dividing by the channels first keeps frames whole: 1,922 stereo samples are 961
            // frames, half of that is 480, and 960 samples remain.
            v = v / cc / 2 * cc;
        }

        const int converted = MapAndResample(v, reinterpret_cast<int16_t*>(buffer + produced),
                                             (kPlayoutBufferBytes - produced) / 2);
        // Zero also comes up when the samples do not yet fill a 10-ms chunk; they then wait in
        // mappedBuffer_ for the next frame.
        if (converted == 0) {
            converter_.Configure(codec.sampleRate, deviceRate_.load(), outChannels_.load());
        } else {
            produced += 2 * converted;
        }
    }

    // Lowers a threshold that earlier underruns raised. The queue has to stay above threshold_ - 2
    // for 500 fills in a row; lowering does not reset the run, so each further such fill takes off
    // one more, down to the minimum and never below 2.
    if (threshold_ > minThreshold_) {
        if (queue_.count() > threshold_ - 2) {
            if (++shrinkRun_ >= 500 && adaptive) threshold_ = std::max(threshold_ - 1, 2);
        } else {
            shrinkRun_ = 0;
        }
    }
    return produced;
}

// Brings decoded samples to the output channel count, appends them to those left from earlier
// calls and converts them in 10-ms chunks. The result counts the samples of all channels, which is
// why FillPlain doubles it to get bytes. The leftovers lie at the front of mappedBuffer_,
// pendingSamples_ of them.
int PlayoutCore::MapAndResample(int decoded, int16_t* destination, int destinationCapacity) {
    const CodecDescriptor& codec = codecs_[currentCodec_];
    const int cc = codec.channels > 0 ? codec.channels : 1;
    const int oc = outChannels_.load();
    const int rate = deviceRate_.load();
    if (oc <= 0 || rate <= 0 || codec.sampleRate <= 0) return 0;
    int16_t* mapped = mappedBuffer_.data() + pendingSamples_;
    const int room = kMappedBufferSamples - pendingSamples_;
    const int16_t* in = decodeBuffer_.data();
    int count = 0;
    if (cc == oc) {
        // Samples beyond the room left in mappedBuffer_ are dropped here and in the branches
        // below.
        count = std::min(decoded, room);
        std::memcpy(mapped, in, sizeof(int16_t) * static_cast<size_t>(count));
    } else if (cc == 2 && oc == 1) {
        const int pairs = std::min(decoded / 2, room);
        // The sum is formed as int, so it cannot overflow: 30,000 and 20,000 give 50,000, halved
        // to 25,000.
        for (int i = 0; i < pairs; ++i) mapped[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) >> 1);
        count = pairs;
    } else if (cc == 1) {
        const int frames = std::min(decoded, room / oc);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < oc; ++c) mapped[i * oc + c] = in[i];
        count = frames * oc;
    } else {
        const int frames = std::min(decoded / cc, room / oc);
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < oc; ++c) mapped[i * oc + c] = in[i * cc];
        count = frames * oc;
    }

    int total = pendingSamples_ + count;
    // Chunk sizes cover all channels: stereo at 48,000 Hz takes 960 samples, and at 44,100 Hz
    // gives 882. Of 400 mono samples at 16,000 Hz two chunks of 160 are converted and 80 stay
    // pending.
    const int chunk = oc * codec.sampleRate / 100;
    const int outChunk = oc * rate / 100;
    int consumed = 0;
    int written = 0;
    while (chunk > 0 && total >= chunk) {
        // Tested before converting, so a chunk that would not fit stays pending instead of being
        // cut.
        if (written + outChunk > destinationCapacity) break;
        const int n = converter_.Convert(mappedBuffer_.data() + consumed, chunk, destination + written, outChunk);
        if (n < 0) break;
        written += n;
        consumed += chunk;
        total -= chunk;
        if (consumed >= kMappedBufferSamples - chunk) break;
    }
    pendingSamples_ = total;
    // Moves the leftovers to the front, where the next call appends. The two ranges may overlap,
    // hence memmove.
    if (consumed > 0 && total > 0)
        std::memmove(mappedBuffer_.data(), mappedBuffer_.data() + consumed, sizeof(int16_t) * static_cast<size_t>(total));
    return written;
}

// Replaces the storage and lays the queue out anew, so packets queued for the former payload type
// are gone. After a failure the type is -1, and the next store tries again.
bool PlayoutCore::RebuildQueue(int payloadType) {
    const QueueSizing sizing = QueueSizingFor(payloadType);
    queueStorage_.assign((static_cast<size_t>(sizing.bytes) + 7) / 8, 0);
    if (queue_.Init(sizing.slots, reinterpret_cast<uint16_t*>(queueStorage_.data()), sizing.bytes / 2) != 0) {
        queuePayloadType_ = -1;
        return false;
    }
    queuePayloadType_ = payloadType;
    return true;
}

// Jitter-buffer mode: an RTP header in front of the payload; the insert runs
// under the store lock because the device thread reads the jitter buffer
// under it and the buffer must not be entered by two threads at once.
int PlayoutCore::StoreJitter(const PacketRecord& record) {
    if (record.timeMs == 0 || record.data == nullptr || record.length == 0) return -1;
    // Header and payload are assembled in one 2,048-byte buffer.
    if (record.length > kJitterPacketBytes - 12) return -1;
    // Held through the CodecRate call below, which takes the same lock once more, so the lock must
    // admit its holder again.
    ScopedEngineLock hold(*storeLock_);
    if (jitterBuffer_ == nullptr) return -1;
    uint8_t* packet = jitterPacket_.data();
    uint32_t timestamp = static_cast<uint32_t>(record.timeMs);
    uint32_t arrival = 0;
    const int rate = CodecRate(record.payloadType);
    // Without a known rate the timestamp stays in milliseconds, arrival is 0 and the base for the
    // playout position is left as it was.
    if (rate > 0) {
        // Multiplied in 64 bits before the cut to 32: 16,000 Hz at 10,000 ms gives 160,000.
        timestamp = static_cast<uint32_t>(static_cast<uint64_t>(rate) * record.timeMs / 1000u);
        jbBaseTimeMs_ = record.timeMs;
        jbBaseTimestamp_ = timestamp;
        // The mask keeps 26 bits of the tick, so the product fits 32 bits: at 48,000 Hz it reaches
        // at most 48 * 67,108,863 = 3,221,225,424.
        arrival = static_cast<uint32_t>(rate / 1000) * static_cast<uint32_t>(EngineTickMs() & 0x3FFFFFFu);
    }
    // RTP version 2 without padding, extension or contributing sources, so the header is exactly
    // 12 bytes. Its numbers go out high byte first: sequence 0x1234 becomes 0x12, 0x34.
    packet[0] = 0x80;
    packet[1] = static_cast<uint8_t>(record.payloadType);
    packet[2] = static_cast<uint8_t>(record.seq >> 8);
    packet[3] = static_cast<uint8_t>(record.seq);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    const uint32_t ssrc = static_cast<uint32_t>(record.ssrc);
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    std::memcpy(packet + 12, record.data, record.length);
    // The result is not looked at; 0 from this method means the packet was handed over, not that
    // it was accepted.
    JitterBuffer_InsertRtp(jitterBuffer_, packet, record.length + 12, arrival);
    return 0;
}

int PlayoutCore::StorePacket(const PacketRecord& record) {
    if (codecMode_.load(std::memory_order_acquire) != 0) return StoreJitter(record);
    ScopedEngineLock hold(*storeLock_);
    // The queue is sized for one payload type at a time, so a packet of another type rebuilds it.
    if (record.payloadType != queuePayloadType_ && !RebuildQueue(record.payloadType)) return -1;
    if (record.length > kMaxPacketBytes || record.data == nullptr || record.length == 0) return -1;
    int farthest = 0;
    int64_t farthestDistance = -1;
    for (int i = 0; i < 128; ++i) {
        if (recentSeq_[i] == record.seq) return kStoreDuplicate;
        // Unused entries count as farthest and are filled first. Once all 128 are taken, the
        // number farthest from the new one gives way: with 100 to 227 remembered, 228 replaces
        // 100.
        const int64_t distance = recentSeq_[i] < 0 ? INT64_MAX : std::abs(static_cast<int>(record.seq) - recentSeq_[i]);
        if (distance > farthestDistance) {
            farthestDistance = distance;
            farthest = i;
        }
    }
    recentSeq_[farthest] = record.seq;
    if (queue_.count() >= maxThreshold_) return kStoreFull;
    bool flushed = false;
    // Any refusal by Insert is reported as a duplicate.
    return queue_.Insert(record, &flushed) != 0 ? kStoreDuplicate : 0;
}

namespace {

// The jitter buffer's codec id for a payload type of the facade.
int JitterCodecId(int payloadType) {
    // Types other than 110 to 114 share the single id 14.
    switch (payloadType) {
        case 110: return 32;
        case 111: return 33;
        case 112: return 34;
        case 113: return 35;
        case 114: return 36;
        default: return 14;
    }
}

}  // namespace

// The local table is filled in both modes, since StoreJitter looks up the rate there. The
// descriptor is copied, its instance pointer included, so the decoder behind it must outlive the
// entry.
int PlayoutCore::AddCodec(const CodecDescriptor* codec) {
    if (codec == nullptr) return -1;
    ScopedEngineLock hold(*storeLock_);
    if (codecMode_.load(std::memory_order_acquire) != 0 && jitterBuffer_ != nullptr) {
        JbCodecDefinition def{};
        def.codecId = static_cast<int16_t>(JitterCodecId(codec->payloadType));
        def.payloadType = static_cast<int16_t>(codec->payloadType);
        def.sampleRate = static_cast<uint16_t>(codec->sampleRate);  // 16 bits unsigned: 48000 fits
        def.decode = codec->decodeWithType;
        def.conceal = codec->conceal;
        def.reset = codec->init;
        def.decoder = codec->instance;
        JitterBuffer_AddCodec(jitterBuffer_, &def);  // its result does not decide the table's
    }
    if (codecCount_ >= kMaxCodecs) return -1;
    // Type, rate and channels together identify an entry. One type may therefore appear with
    // several formats, and lookups by type alone find the one added first.
    for (int i = 0; i < codecCount_; ++i) {
        if (codecs_[i].payloadType == codec->payloadType && codecs_[i].sampleRate == codec->sampleRate &&
            codecs_[i].channels == codec->channels)
            return -1;
    }
    codecs_[codecCount_++] = *codec;
    return 0;
}

int PlayoutCore::DeleteCodec(const CodecDescriptor* codec) {
    if (codec == nullptr) return -1;
    ScopedEngineLock hold(*storeLock_);
    if (codecMode_.load(std::memory_order_acquire) != 0 && jitterBuffer_ != nullptr)
        JitterBuffer_RemoveCodec(jitterBuffer_, JitterCodecId(codec->payloadType));
    for (int i = 0; i < codecCount_; ++i) {
        if (codecs_[i].payloadType == codec->payloadType && codecs_[i].sampleRate == codec->sampleRate &&
            codecs_[i].channels == codec->channels) {
            // Closes the gap by shifting, which keeps the order that lookups by type depend on.
            for (int j = i; j + 1 < codecCount_; ++j) codecs_[j] = codecs_[j + 1];
            --codecCount_;
            // The current codec's index is kept; when it now lies past the
            // table the next packet selects its codec again.
            return 0;
        }
    }
    return -1;
}

// Removes the references to one particular decoder, whichever mode is active. Unlike DeleteCodec
// it compares the instance as well, so another decoder registered under the same type and format
// stays.
void PlayoutCore::ForgetCodec(const CodecDescriptor* codec) {
    if (codec == nullptr) return;
    ScopedEngineLock hold(*storeLock_);
    if (jitterBuffer_ != nullptr && codec->instance != nullptr) {
        const int id = JitterCodecId(codec->payloadType);
        JbCodecDefinition entry{};
        // The id alone is not enough, because several payload types can map to it; the entry goes
        // only if it holds this decoder.
        if (JbCodecs_Definition(jitterBuffer_->control.codecs, id, &entry) == 0 && entry.decoder == codec->instance)
            JitterBuffer_RemoveCodec(jitterBuffer_, id);
        // The output half keeps a copy of the codec it started with.
        if (jitterBuffer_->decoder.decoder == codec->instance) jitterBuffer_->decoder = JbCodecDefinition{};
    }
    for (int i = 0; i < codecCount_; ++i) {
        const CodecDescriptor& c = codecs_[i];
        if (c.payloadType == codec->payloadType && c.sampleRate == codec->sampleRate && c.channels == codec->channels &&
            c.instance == codec->instance) {
            for (int j = i; j + 1 < codecCount_; ++j) codecs_[j] = codecs_[j + 1];
            --codecCount_;
            return;
        }
    }
}

// Changes the first entry of this type. When both rates are nonzero the result is the converter's;
// -1 also stands for an unknown type.
int PlayoutCore::SetCodecFormat(int payloadType, int rate, int channels) {
    ScopedEngineLock hold(*storeLock_);
    for (int i = 0; i < codecCount_; ++i) {
        if (codecs_[i].payloadType != payloadType) continue;
        codecs_[i].sampleRate = rate;
        codecs_[i].channels = channels;
        const int device = deviceRate_.load();
        if (device != 0 && rate != 0) return converter_.Configure(rate, device, outChannels_.load());
        return 0;
    }
    return -1;
}

// Either output may be null; for an unknown type neither is written.
int PlayoutCore::GetCodecFormat(int payloadType, int* rate, int* channels) {
    ScopedEngineLock hold(*storeLock_);
    for (int i = 0; i < codecCount_; ++i) {
        if (codecs_[i].payloadType != payloadType) continue;
        if (rate) *rate = codecs_[i].sampleRate;
        if (channels) *channels = codecs_[i].channels;
        return 0;
    }
    return -1;
}

// 0 stands both for an unknown type and for a rate not set yet.
int PlayoutCore::CodecRate(int payloadType) {
    int rate = 0;
    return GetCodecFormat(payloadType, &rate, nullptr) == 0 ? rate : 0;
}

// Returns the plain path to pre-buffering with its starting thresholds. lastPacket_.seq and the
// jitter buffer are left alone; false does nothing and still reports 0.
int PlayoutCore::ResetBuffer(bool reset) {
    if (!reset) return 0;
    ScopedEngineLock hold(*storeLock_);
    minThreshold_ = 3;
    threshold_ = 3;
    maxThreshold_ = 200;
    preBuffering_ = true;
    shrinkRun_ = 0;
    underrunRun_ = 0;
    // Otherwise samples from before the reset would be played in front of the next frame.
    pendingSamples_ = 0;
    queue_.Flush();
    return 0;
}

// Sets where FillPlain looks next: after 499 it searches from 500, and a queued 480 is dropped as
// late.
int PlayoutCore::SetLastSequenceNumber(uint16_t seq) {
    ScopedEngineLock hold(*storeLock_);
    lastPacket_.seq = seq;
    return 0;
}

int PlayoutCore::GetPlayoutPosition(uint64_t* out) {
    ScopedEngineLock hold(*storeLock_);
    // While pre-buffering, the plain path has no position to report, so out stays unwritten.
    if (codecMode_.load() == 0 && preBuffering_) return -1;
    if (out) *out = playoutPositionMs_.load(std::memory_order_acquire);
    return 0;
}

// The bounds are judged separately, and a refused one keeps its former value. As unsigned, a
// negative minimum becomes huge and fails the test. FillPlain turns them into packet counts at the
// next decoded frame.
void PlayoutCore::SetDelayBounds(int minMs, int maxMs) {
    if (static_cast<unsigned>(minMs) <= 9999u) minDelayMs_.store(minMs);
    if (maxMs >= 0 && maxMs < 20000 && maxMs > minMs) maxDelayMs_.store(maxMs);
}

// Read under the store lock so that the values belong to the same moment and not to the middle of
// a fill.
PlayoutCore::PlainState PlayoutCore::plainState() {
    ScopedEngineLock hold(*storeLock_);
    return PlainState{preBuffering_, threshold_, minThreshold_, maxThreshold_, queue_.count(), shrinkRun_, underrunRun_};
}

}  // namespace simpleWren
