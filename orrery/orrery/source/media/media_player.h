// The media player source: plays media through the media player of the
// outside media-AI module and delivers every decoded picture (I420, or NV12
// from the module's shared textures: hardware frames for a consumer drawing
// on the module's adapter, else read back) and audio block as a locked frame
// on its video and audio outputs; the module's playback events go to the
// owner's callback object.
//
// Threads: the module calls back on its own threads; each output's connect
// and delivery share that output's lock; the allocators are touched only from
// the module's video or audio callback, the shared-texture reader only from
// the video callback. Operations come from the owner's thread.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/lum_player_module.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/time_services.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IMediaPlayer{0x913E9018, 0x3320, 0x4010, {0x9A, 0xFB, 0x6B, 0xCB, 0xA7, 0xDD, 0x8D, 0x9D}};

// The owner's callback object: operations 0 to 7 take the event codes, 8 the
// data records.
class IMediaPlayerCallback {
public:
    virtual int32_t OnEvent0(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent1(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent2(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent3(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent4(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent5(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent6(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnEvent7(int64_t value, const void* data, uint32_t size) = 0;
    virtual int32_t OnData(const void* record, uint32_t size) = 0;

protected:
    ~IMediaPlayerCallback() = default;
};

// Results 0, or 0x80000001 when the module answers non-zero.
class IMediaPlayer : public IVideoOutput {
public:
    virtual ErrorCode SetParam70005(const char* text) = 0;
    // On failure *error: 1 for module code 3, 2 for 30, 3 for 31, 4 otherwise.
    virtual ErrorCode Open(const void* source, int32_t* error, bool flag) = 0;
    virtual ErrorCode SetParam70004(bool on) = 0;
    virtual ErrorCode SetParam70001(bool on) = 0;
    virtual ErrorCode SetParam70003(bool on) = 0;
    virtual ErrorCode SetAudioDisabled(bool off) = 0;
    virtual ErrorCode SetOutputMode(int32_t mode) = 0;
    virtual ErrorCode SetParam70008(int32_t a, int32_t b) = 0;
    virtual ErrorCode SetParam70009(int32_t a, int32_t b) = 0;
    virtual ErrorCode SetParam70013(double value) = 0;
    virtual ErrorCode Invoke5(uint8_t flag, int64_t a, int64_t b) = 0;
    virtual ErrorCode Invoke7(const void* p, int64_t a, int64_t b) = 0;
    virtual ErrorCode Invoke8(const void* p, int64_t a, int64_t b) = 0;
    virtual ErrorCode Invoke6(const void* p, int64_t a) = 0;
    virtual ErrorCode Invoke9(const void* p, int64_t a, int64_t b) = 0;
    virtual ErrorCode SetAudioFormat(int32_t rate, int32_t channels, int32_t block_ms, int32_t bits_per_sample,
                                     int32_t flag) = 0;
    virtual ErrorCode SetParam7000A(const void* p) = 0;
    virtual ErrorCode Reserved(int32_t* out) = 0;
    virtual ErrorCode GetParam7000C(void* p) = 0;
    virtual ErrorCode GetParam7000B(void* p) = 0;
    virtual ErrorCode GetParam7000F(bool* out) = 0;
    virtual ErrorCode GetParam7000D(bool* out) = 0;
    virtual ErrorCode GetParam7000E(bool* out) = 0;
    virtual ErrorCode GetParam70010(bool* out) = 0;
    virtual ErrorCode GetParam70001(bool* out) = 0;
    virtual ErrorCode GetParam70004(bool* out) = 0;

protected:
    ~IMediaPlayer() = default;
};

// The module binding: one player from the media-player sub-host, one attempt
// until released; the requested audio output format.
class CLumMediaPlayer {
public:
    // The sink the binding reports to.
    class ILumMediaPlayerCallback {
    public:
        virtual void OnEvent(int32_t code, const void* data, uint32_t size) = 0;
        virtual int32_t OnVideoI420(const LumVideoPicture& picture, int32_t range) = 0;
        virtual int32_t OnVideoNV12(const LumVideoPicture& picture, int32_t range) = 0;
        virtual int32_t OnVideoTexture(void* shared_handle, uint32_t index, uint64_t adapter_luid,
                                       int32_t width, int32_t height, int32_t range) = 0;
        virtual void OnAudio(const uint8_t* samples, uint32_t length, int32_t rate, int32_t channels, int32_t flag,
                             int64_t time) = 0;
        virtual void OnData(const void* record, uint32_t size) = 0;

    protected:
        ~ILumMediaPlayerCallback() = default;
    };

    CLumMediaPlayer() = default;
    ~CLumMediaPlayer() { ReleasePlayer(); }
    CLumMediaPlayer(const CLumMediaPlayer&) = delete;
    CLumMediaPlayer& operator=(const CLumMediaPlayer&) = delete;

    bool BindPlayer(ILumMediaPlayerCallback* sink);
    void ReleasePlayer();
    ILumPlayer* Player() const { return player_; }
    // Registers a callback kind with this binding's dispatcher.
    bool Register(int32_t kind);

    // The requested audio output.
    int32_t audio_rate = 16000;
    int32_t audio_channels = 0;  // 0: the medium's, at most 2
    int32_t audio_block_ms = 10;
    int32_t audio_sample_format = 2;

private:
    static int32_t OnModuleVideo(void* context, void* record);
    static int32_t OnModuleEvent(void* context, void* record);
    static int32_t OnModuleData(void* context, void* record);
    static int32_t OnModuleAudio(void* context, void* record);
    static int32_t OnModuleFormat(void* context, void* record);

    bool tried_ = false;
    ILumPlayer* player_ = nullptr;
    CLumSubHostHolder* sub_host_ = nullptr;
    ILumMediaPlayerCallback* sink_ = nullptr;
};

ErrorCode CreateMediaPlayer_LUM(IMediaPlayerCallback* callback, IMediaPlayer** out);
void RegisterMediaPlayerCreator();

}  // namespace Orrery
