// The codec's software H.264 decoder core: one object per decoder instance,
// fed one access unit (or, with slice input, some slices of one) per Decode
// call. It keeps the parameter sets, activates sequences at IDR pictures,
// decodes the I and P slices of each picture (on the codec's thread manager
// when the picture has several slices and threads are asked for), deblocks,
// marks references and exports the finished picture in decoding order.
//
// Frames, 4:2:0, 8 bits, CAVLC or CABAC. The slice types, field pictures,
// chroma formats and depths the header parsers refuse are refused with
// their failures at the first slice.
//
// Threads: one thread at a time drives the interface; slice jobs run on the
// thread manager's workers inside Decode and have ended when it returns.
// When several slices of a whole access unit decode on several threads, the
// jobs also filter the rows they find ready (dec_row_filter.h); the caller
// filters the rest after them.
#pragma once

#include "codec/avc/deblock.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/dec_reflist.h"
#include "codec/avc/decoder/dec_row_filter.h"
#include "codec/avc/decoder/dec_slice_data.h"
#include "codec/avc/decoder/decoder_picture.h"
#include "codec/avc/decoder/dpb_manager.h"
#include "codec/avc/decoder/nal_manager.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/sideinfo/side_info.h"
#include "codec/base/info_viewer.h"
#include "codec/base/nal_unit.h"
#include "codec/util/buffer_pool.h"
#include "codec/util/decoder_api.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace ns_avc {

// Low halves of the access-unit layer's failures.
namespace aukind {
inline constexpr uint32_t incomplete_picture = 0xFF3E;   // whole-unit input with macroblocks missing
inline constexpr uint32_t first_ref_other_sps = 0xFF3F;  // list 0 starts with a picture of another sequence
inline constexpr uint32_t frame_num_gap = 0xFF40;        // frame_num jump without gaps allowed
inline constexpr uint32_t sequence_changed = 0xFF41;     // non-IDR picture of a new or changed sequence
inline constexpr uint32_t slices_disagree = 0xFF42;
inline constexpr uint32_t first_slice_not_zero = 0xFF43;
inline constexpr uint32_t parameter_set_last = 0xFF44;   // SPS or PPS after the last slice of the call
inline constexpr uint32_t slice_not_in_map = 0xFF67;
inline constexpr uint32_t unit_overrun = 0xFF7F;
inline constexpr uint32_t waiting_for_idr = 0xFF80;
inline constexpr uint32_t list_too_short = 0xFF61;
inline constexpr uint32_t unsupported = 0xFF2F;          // a feature outside the decoder's profile
}  // namespace aukind

// The core's settings block (the caller's record, read before every Decode).
struct rvcDecoderCoreSettings {
    uint32_t sliceInput = 0;    // 1: slices arrive one or a few per call
    uint32_t nalCheckMode = 1;  // the header parsers' check mode (2 lenient)
    uint32_t threadRequest = 1; // decoding threads asked for (0: as many as allowed)
    uint32_t minThreadedWidth = 0;
    uint32_t minThreadedHeight = 0;
    uint32_t wavefront = 0;
    int32_t wavefrontActive = 0;  // written per picture by the core
};

// One NAL unit of an access unit: its header parser and a reader positioned on
// the unit (emulation prevention removed, ending at the stop bit's byte).
struct rvcNalDesc {
    rvcCNalHdrParser* header = nullptr;
    rvcCBsReader* reader = nullptr;
    void* user = nullptr;
};

// Control ids.
namespace decctl {
inline constexpr int32_t share_threads = 0x70000001;
inline constexpr int32_t bits_info = 0x70000017;  // in: rvcAccessUnit**; out: the bits-info record or null
inline constexpr int32_t sps_size = 0x70000018;
inline constexpr int32_t layer = 0x800001;
inline constexpr int32_t wait_for_idr = 0x800002;
inline constexpr int32_t parse_level = 0x800003;
inline constexpr int32_t collector_enable = 0x800004;  // in: i32, the statistics collector on or off
inline constexpr int32_t hint_export = 0x800005;       // in: i32 0 or 1, the transcoder hints (next sequence)
inline constexpr int32_t last_nal = 0x810001;
inline constexpr int32_t memory_estimate = 0x810002;
inline constexpr int32_t picture_info = 0x810003;
inline constexpr int32_t first_reference = 0x810004;
inline constexpr int32_t picture_stats = 0x810005;  // the statistics collector's record
inline constexpr int32_t side_info = 0x810006;  // fills ns_util::rvcDecodedPictureInfo
inline constexpr int32_t transcode_info = 0x810007;  // the hint holder's picture record
inline constexpr int32_t qp_array = 0x810009;
}  // namespace decctl

// Control 0x70000018's input: an SPS NAL unit from its header byte (emulation
// prevention not removed).
struct rvcSpsBytes {
    const uint8_t* data = nullptr;
    int32_t length = 0;
};

// Control 0x810001.
struct rvcLastNalInfo {
    uint8_t type = 0xFF;
    uint32_t isSps = 0;
    uint32_t isParameterSet = 0;
    uint32_t isIdr = 0;
    uint32_t isReference = 0;
};

// Control 0x810003.
struct rvcPictureProps {
    uint32_t coded_size = 0;  // ((heightMbs << 16) | widthMbs) << 4
    uint32_t assist[2] = {};
    uint8_t pictureKind = 0;
    const uint8_t* mbKinds = nullptr;
    const uint8_t* qps = nullptr;
    uint32_t averageQp = 0;
    // Parse-only cores (work mode 2) only; left as they are by the others.
    uint32_t gapsAllowed = 0;           // the active sequence's gaps_in_frame_num_value_allowed_flag
    const rvcCSpsNal* sps = nullptr;    // the SPS of the picture's first slice
    uint32_t ppsIndex = 0;              // its PPS id's place among the PPS ids seen since the last SPS
    int16_t pictureId = 0;              // IDR and I pictures: the id given with the unit; else its first reference's
    uint32_t idrPicId = 0;              // idr_pic_id of the last IDR picture
    uint32_t sliceCount = 0;            // slices of the picture
};

// The buffer provider of parse-only cores: no memory; every picture's planes
// point at the pool's own 8-byte member.
class rvcCFakePool : public ns_util::rvcIBufferCallBack {
public:
    ns_util::rvcResult Alloc(void** pointer, int32_t* external, int32_t, int32_t) override {
        *pointer = &cell_;
        *external = 1;
        return 0;
    }
    ns_util::rvcResult AddRef(void*) override { return 0; }
    ns_util::rvcResult Release(void*) override { return 0; }
    const void* cell() const { return &cell_; }

private:
    uint64_t cell_ = 0;
};

class rvcIDecoderCore {
public:
    virtual ~rvcIDecoderCore() = default;
    virtual ns_util::rvcResult SetOutputInfo(rvcDecoderCoreSettings* settings) = 0;
    virtual ns_util::rvcResult Decode(rvcNalDesc** nalDescs, int32_t count, ns_util::rvcVppPicDesc* frameOut) = 0;
    virtual ns_util::rvcResult ReleasePicture() = 0;
    virtual ns_util::rvcResult Control(int32_t id, void* in, void* out) = 0;
    virtual ns_util::rvcResult Reset() = 0;
    virtual ns_util::rvcResult Open() = 0;
    virtual ns_util::rvcResult Close() = 0;
};

class rvcCDecoderCore : public rvcIDecoderCore, public ns_util::rvcIThreadRoutine {
public:
    rvcCDecoderCore(int32_t codecId, uint32_t cpuFlags);
    ~rvcCDecoderCore() override;
    rvcCDecoderCore(const rvcCDecoderCore&) = delete;
    rvcCDecoderCore& operator=(const rvcCDecoderCore&) = delete;

    ns_util::rvcResult SetOutputInfo(rvcDecoderCoreSettings* settings) override;
    ns_util::rvcResult Decode(rvcNalDesc** nalDescs, int32_t count, ns_util::rvcVppPicDesc* frameOut) override;
    ns_util::rvcResult ReleasePicture() override;
    ns_util::rvcResult Control(int32_t id, void* in, void* out) override;
    ns_util::rvcResult Reset() override;
    ns_util::rvcResult Open() override;
    ns_util::rvcResult Close() override;
    // Decodes one slice job (the thread manager's routine).
    ns_util::rvcResult Run(void* job) override;

    // The owner told of each picture's start, parameters, first slice and
    // completion (parse-only cores of hardware decoders); null: nobody.
    void SetInfoViewer(ns_base::rvcIInfoViewer* viewer) { infoViewer_ = viewer; }
    // What the owner reads while it is told (valid inside the events).
    const rvcCNalManager* nalManager() const { return nalManager_.get(); }
    const rvcCDecReflist* refList() const { return refList_.get(); }
    const rvcCDpbMgr* dpb() const { return dpb_.get(); }
    rvcCYuvPicture* currentPicture() const { return currentPicture_; }
    uint8_t pictureKind() const { return pictureKind_; }
    // The reader of slice i of the current picture, just after its header.
    rvcCBsReader* sliceReader(int32_t i) const {
        return i >= 0 && size_t(i) < sliceReaders_.size() ? sliceReaders_[size_t(i)] : nullptr;
    }

    // For tests.
    const rvcCFakePool* fakePool() const { return fakePool_.get(); }
    int32_t threadsForJob() const { return threadsForJob_; }
    int32_t sliceJobCount() const { return static_cast<int32_t>(sliceJobs_.size()); }
    const rvcCDecSliceData* sliceData(int32_t k) const {
        return k >= 0 && size_t(k) < sliceJobs_.size() ? sliceJobs_[size_t(k)]->sliceDecoder.get() : nullptr;
    }
    uint32_t mbCapacity() const { return mbCapacity_; }
    const rvcParsedMbArrays& parsedArrays() const { return parsedArrays_; }
    uint32_t averageQp() const { return qpSum_; }
    bool waitingForIdr() const { return waitForIdr_ != 0; }
    ns_util::rvcCThreadMgrWrapper& threads() { return threads_; }
    const rvcCDecCollector* collector() const { return collector_.get(); }
    const rvcTrcPicInfo* picInfo() const { return picInfo_; }
    // Whether the last picture was filtered behind its slice jobs, and how
    // many of its rows the jobs filtered (the rest after them).
    bool filteredBehindJobs() const { return filterBehindJobs_; }
    int32_t rowsFilteredInJobs() const { return filterBehindJobs_ ? rowFilter_.rowsInJobs() : 0; }

protected:
    struct rvcSliceJob {
        std::atomic<int32_t> busy{0};
        int32_t sliceIndex = 0;
        rvcCBsReader* reader = nullptr;
        const rvcCSliceNalHeader* sliceHeader = nullptr;
        std::unique_ptr<rvcCDecSliceData> sliceDecoder;
        // What the job's slices of the current picture added up: macroblocks
        // decoded (mbCount), those with the screen-content flag (scCount)
        // and their QP sum; zeroed at the start of every picture.
        std::unique_ptr<rvcDecPictureStats, ns_util::rvcAlignedDeleter> stats;
    };

    ns_util::rvcResult ParseNal(rvcNalDesc* desc);
    // The one-byte NAL header, read under the settings' check mode.
    ns_util::rvcResult ParseNalHeader(rvcNalDesc* desc);
    virtual ns_util::rvcResult ProcessNal(rvcNalDesc* desc);
    ns_util::rvcResult OnSps(rvcNalDesc* desc);
    ns_util::rvcResult OnPps(rvcNalDesc* desc);
    // The unit's first SEI message: the video-assist and region records are kept.
    ns_util::rvcResult OnSei(rvcNalDesc* desc);
    // The slice header into the next slice entry.
    ns_util::rvcResult OnSlice(rvcNalDesc* desc);
    // A picture that does not start a sequence keeps its size, its number
    // of reference frames and the active SPS id.
    ns_util::rvcResult CheckSpsUnchanged(bool sizeChanged) const;
    ns_util::rvcResult StartPicture();
    // The viewer hears of every call that brings slices: picture start, then parameters.
    ns_util::rvcResult ViewStartOfCall();
    // Whether the picture (re)activates its sequence: IDR pictures here.
    virtual bool ActivatesSequence() const { return isIdr_; }
    ns_util::rvcResult CheckSliceHeaders();
    ns_util::rvcResult BuildSliceMap();
    virtual ns_util::rvcResult ActivateSps(bool sizeChanged);
    ns_util::rvcResult ReinitSequence();
    void ReleaseSequence();
    ns_util::rvcResult AllocMbBuffers(uint32_t mbCount);
    void FreeMbBuffers();
    // The parsed-macroblock store of wavefront decoding, for n macroblocks:
    // only with the wavefront setting (copied here), only growing.
    ns_util::rvcResult AllocParsedArrays(uint32_t mbCount);
    void FreeParsedArrays();
    ns_util::rvcResult EnsureSliceDecoders(int32_t n);
    // Destroys every slice job with its slice decoder.
    void FreeSliceDecoders() { sliceJobs_.clear(); }
    virtual ns_util::rvcResult InitPicture();
    // Whether this picture decodes in wavefront rows (sets settings.wavefrontActive).
    bool ChooseWavefront();
    ns_util::rvcResult DecodeSlices();
    ns_util::rvcResult SetupSlice(int32_t index, rvcSliceJob** jobOut);
    ns_util::rvcResult FindSliceEnd(int32_t index, uint32_t firstMb, uint32_t* end);
    ns_util::rvcResult BuildRefLists(int32_t index, rvcSliceJob* job);
    virtual void UpdatePictureStats();
    virtual ns_util::rvcResult FinishPicture(ns_util::rvcVppPicDesc* frameOut);
    // The slices' edge repairs and range check; filter false: the rows were
    // filtered while the picture decoded (wavefront, per-row mode). After a
    // picture filtered behind its slice jobs, the range check and the rows
    // the jobs left.
    ns_util::rvcResult DeblockPicture(bool filter);
    // Whether this picture's rows are filtered behind its slice jobs (arms
    // the row filter): several slices of one whole access unit decoded on
    // several threads, with nothing that reads the current picture further up
    // than the row above.
    bool ChooseFilterBehindJobs();
    // Whether a macroblock may copy a block of the current picture (the
    // screen-content level of the active sequence).
    virtual bool BlockCopiesPossible() const { return false; }
    // The statistics and hint record's per-picture values at the start of a
    // picture, and the hint record's reference lists after its marking.
    void StartPictureRecords();
    void FillPictureMarking();
    // What Control 0x810003 reports of the finished picture in work mode 2.
    void NoteParsedPicture();
    bool collecting() const { return collector_ && collector_->enabled(); }
    const rvcSliceEntry* FirstSlice() const { return nalManager_ ? nalManager_->slice(0) : nullptr; }

    // Identity.
    int32_t codecId_;
    uint32_t screenContent_;
    int32_t workMode_;
    uint32_t cpuFlags_;
    uint32_t instanceId_ = 0;
    int32_t waitForIdr_ = 0;
    ns_util::rvcCThreadMgrWrapper threads_;
    rvcDecoderCoreSettings* settings_ = nullptr;
    uint8_t parseLevel_ = 0;
    uint8_t layerValue_ = 0;
    int16_t pictureIdIn_ = 0;

    // Owned objects.
    std::unique_ptr<rvcCFakePool> fakePool_;
    std::unique_ptr<ns_util::rvcCAllocator> allocator_;
    std::unique_ptr<rvcCDpbMgr> dpb_;
    std::unique_ptr<rvcCDecReflist> refList_;
    std::unique_ptr<rvcCNalManager> nalManager_;
    std::unique_ptr<rvcCDeblock> deblocker_;
    rvcCDecRowFilter rowFilter_;
    std::unique_ptr<rvcCSpsSizeParser> spsSizeParser_;
    std::unique_ptr<rvcCDecCollector> collector_;
    std::unique_ptr<ns_base::rvcCPacketUnitExtParser> sideInfoParser_;
    std::unique_ptr<rvcCTrcVidHelper> hintHolder_;
    rvcTrcPicInfo* picInfo_ = nullptr;  // the hint holder's record while its export is on
    ns_base::rvcIInfoViewer* infoViewer_ = nullptr;

    // Per sequence.
    std::vector<std::unique_ptr<rvcSliceJob>> sliceJobs_;
    // The first failing slice job's result. The pool remembers only each
    // worker's last job, and a worker may run several slices of a picture.
    std::atomic<ns_util::rvcResult> sliceJobFailure_{0};
    int32_t threadsForJob_ = 1;
    rvcMbInfoArrays mbArrays_;
    std::vector<std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter>> mbBlocks_;
    uint32_t mbCapacity_ = 0;
    rvcParsedMbArrays parsedArrays_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> parsedBlock_;
    uint32_t maxFrameNum_ = 0;
    int32_t gapsAllowed_ = 0;
    uint32_t maxNumRefFrames_ = 0;
    uint32_t heightMbs_ = 0, widthMbs_ = 0, sizeMbs_ = 0;
    uint32_t activeSpsId_ = 32;
    std::vector<uint32_t> ppsIdsSeen_;

    // Per access unit.
    std::vector<rvcCBsReader*> sliceReaders_;
    int32_t sliceCount_ = 0;
    int32_t slicesDone_ = 0;
    int32_t paramSetLast_ = 0;
    std::map<uint32_t, uint32_t> sliceMap_;
    uint8_t lastNalType_ = 0xFF;
    uint8_t lastNalRefIdc_ = 0;

    // Per picture.
    rvcCYuvPicture* currentPicture_ = nullptr;
    bool pictureOut_ = false;  // exported, waiting for ReleasePicture
    int32_t frameNum_ = -1;
    bool isIdr_ = false;
    uint8_t pictureKind_ = 0;
    int32_t idrPicId_ = 0;
    uint32_t mbsRemaining_ = 0;
    uint32_t qpSum_ = 0;
    int32_t rangeCheckArmed_ = 0;
    bool filterBehindJobs_ = false;  // the row filter runs behind the slice jobs
    // Set by a screen-content core for a sequence a non-IDR I picture just
    // built: its frame_num follows no earlier reference.
    bool skipGapCheck_ = false;
    rvcCYuvPicture* firstRef_ = nullptr;
    std::shared_ptr<const rvcCSpsNal> lastSps_;  // the SPS of the last finished picture
    // The last finished picture as a parse-only core reports it.
    uint32_t ppsIndex_ = 0;
    int16_t pictureIdOut_ = 0;
    uint32_t sliceCountOut_ = 0;
};

// The core for a codec id (work mode x 16 + screen-content flag: 0x00 and
// 0x10 decode, 0x20 parses only; low nibble 1 the screen-content core),
// opened; null when it cannot be built or opened. The transcoder (work mode
// 3) is not built here and gives null.
rvcIDecoderCore* rvcCreateDecoderCore(int32_t codecId, uint32_t cpuFlags);

}  // namespace ns_avc
