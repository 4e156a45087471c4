// The decoder core's interface, NAL intake and the access-unit flow.
#include "codec/avc/decoder/decoder_core.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/sc_decoder_core.h"
#include "codec/util/aligned_memory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

// The low four bits of codecId select screen content and the bits above them give the work mode:
// 33 (0x21) splits into screenContent_ 1 and workMode_ 2. No value is checked here;
// rvcCreateDecoderCore rejects ids out of range before it constructs a core.
rvcCDecoderCore::rvcCDecoderCore(int32_t codecId, uint32_t cpuFlags)
    : codecId_(codecId), screenContent_(uint32_t(codecId) & 15), workMode_(codecId >> 4), cpuFlags_(cpuFlags) {}

// ReleaseSequence runs twice on this path, directly and again inside Close, so it has to cope with
// having nothing left to release.
rvcCDecoderCore::~rvcCDecoderCore() {
    ReleaseSequence();
    Close();
    FreeSliceDecoders();
    FreeMbBuffers();
    FreeParsedArrays();
}

// Only the pointer is kept, so the settings object must outlive its use by the core. Decode
// refuses to run until this has been set.
rvcResult rvcCDecoderCore::SetOutputInfo(rvcDecoderCoreSettings* settings) {
    settings_ = settings;
    return 0;
}

// Builds the helpers in order of dependency: the allocator takes the pool, the picture buffer
// manager takes the allocator, and the reference list takes that manager. Closing first makes it
// possible to reopen a core that is already open.
rvcResult rvcCDecoderCore::Open() {
    Close();
    // Every failing step closes again and returns its code, or the
    // creation failure when the step gave none.
    const auto fail = [this](rvcResult code, uint32_t site) {
        // Closing on failure also drops whatever the earlier steps built, so a half-opened core
        // has no nalManager_ or refList_ and Decode answers not_initialised.
        Close();
        return rvcFailed(code) ? code : rvcDecFail(site, 0xFFEE);
    };
    // The Create calls that accept it write their own error code here; steps with no code of their
    // own pass 0 to fail and so get the generic creation failure.
    rvcResult made = 0;
    collector_.reset(rvcCDecCollector::Create(instanceId_, &made));
    if (!collector_) return fail(made, 603);
    if (workMode_ == 2) {
        fakePool_.reset(new (std::nothrow) rvcCFakePool());
        if (!fakePool_) return fail(0, 602);
    }
    // Outside work mode 2 no pool was made, so the allocator receives a null pointer here and its
    // callback comes from elsewhere.
    allocator_.reset(new (std::nothrow) ns_util::rvcCAllocator(fakePool_.get()));
    if (!allocator_ || !allocator_->callback()) return fail(0, 600);
    // The cast to the native callback type holds only when the allocator owns its callback. With
    // the parse-only pool the callback is another class, so this block must stay behind the owns()
    // test.
    if (allocator_->owns()) {
        static_cast<ns_util::rvcCNativeCallBack*>(allocator_->callback())->FreeAll();
        allocator_->SetMaxBuffers(rvcCDecReflist::kMaxPictures);
    }
    dpb_.reset(new (std::nothrow) rvcCDpbMgr(allocator_.get()));
    if (!dpb_) return fail(0, 601);
    refList_.reset(rvcCDecReflist::Create(instanceId_, int32_t(screenContent_), &made, dpb_.get()));
    if (!refList_) return fail(made, 606);
    nalManager_.reset(rvcCNalManager::Create(instanceId_, &made));
    if (!nalManager_) return fail(made, 607);
    deblocker_.reset(rvcCDeblock::Create(instanceId_, cpuFlags_, &threads_));
    if (!deblocker_) return fail(0, 608);
    hintHolder_.reset(rvcCTrcVidHelper::Create(instanceId_, rvcCTrcVidHelper::kDecoderSide, &made));
    if (!hintHolder_) return fail(made, 604);
    sideInfoParser_.reset(ns_base::rvcCPacketUnitExtParser::Create());
    if (!sideInfoParser_) return fail(0, 605);
    spsSizeParser_ = rvcCSpsSizeParser::Create(&made);
    if (!spsSizeParser_) return fail(made, 609);
    return 0;
}

// Tears down in the reverse of the dependency order: the reference list goes before the manager it
// uses, then the allocator, then the pool beneath it. It also works on a core that was never
// opened, which Open relies on.
rvcResult rvcCDecoderCore::Close() {
    ReleaseSequence();
    refList_.reset();
    dpb_.reset();
    nalManager_.reset();
    deblocker_.reset();
    spsSizeParser_.reset();
    allocator_.reset();
    fakePool_.reset();
    collector_.reset();
    hintHolder_.reset();
    sideInfoParser_.reset();
    picInfo_ = nullptr;
    // This raw pointer came from refList_, which is gone by now, so it must not outlive this call.
    currentPicture_ = nullptr;
    pictureOut_ = false;
    // SPS ids run from 0 to 31, so 32 matches no real one and means that no sequence is active.
    activeSpsId_ = 32;
    sizeMbs_ = widthMbs_ = heightMbs_ = maxNumRefFrames_ = 0;
    return 0;
}

// Abandons the access unit in hand but keeps the helpers and the active sequence. Decode calls it
// on its failure paths once parsing has begun, so the next call starts from an empty slice list.
rvcResult rvcCDecoderCore::Reset() {
    if (pictureOut_)
        ReleasePicture();  // a finished picture stays marked
    else if (currentPicture_ && refList_ && refList_->initialised())
        refList_->ReleaseCurrent();
    currentPicture_ = nullptr;
    pictureOut_ = false;
    // The readers, the slice count and the slices stored in nalManager_ are indexed alike, so they
    // are emptied together; clearing just one would pair a slice with the wrong reader.
    sliceReaders_.clear();
    paramSetLast_ = slicesDone_ = sliceCount_ = 0;
    if (nalManager_) nalManager_->ClearSlices();
    sliceMap_.clear();
    // StartPicture takes a nonzero count to mean a picture in progress, so zero makes the next
    // slice open a new picture.
    mbsRemaining_ = 0;
    return 0;
}

// Acts only on a finished picture; an unfinished one is left for Reset to give back. Close clears
// pictureOut_ when it drops refList_, so this flag also guards the use of refList_ at the end, and
// a second call does nothing.
rvcResult rvcCDecoderCore::ReleasePicture() {
    if (!currentPicture_ || !pictureOut_) return 0;
    // A buffer callback the caller supplied (here only the parse-only pool)
    // hears of the picture's buffer first.
    if (allocator_ && !allocator_->owns() && allocator_->callback() && currentPicture_->memory())
        allocator_->callback()->Release(currentPicture_->memory());
    currentPicture_ = nullptr;
    pictureOut_ = false;
    return refList_->RecyclePicture(nullptr);
}

// Each id fixes the real type behind the untyped pointers, so a mismatched pair corrupts memory
// without an error. Several queries, such as last_nal, memory_estimate, picture_info and
// side_info, write their result through in rather than out. An id not listed returns 0.
rvcResult rvcCDecoderCore::Control(int32_t id, void* in, void* out) {
    constexpr rvcResult kInvalid = static_cast<rvcResult>(0xFFFFFFC0);
    constexpr rvcResult kNotAvailable = static_cast<rvcResult>(0xFFFFFFF8);
    switch (id) {
        case decctl::share_threads:
            if (!in) return kInvalid;
            return ns_util::rvcErrorClass(threads_.Share(*static_cast<ns_util::rvcCThreadMgrWrapper*>(in)));
        case decctl::bits_info: {
            // A whole Annex B access unit (input kinds 0 and 1) is searched
            // for the bits-info SEI.
            if (!in || !out) return kInvalid;
            *static_cast<const void**>(out) = nullptr;
            // The argument is a pointer to a unit pointer, not to the unit. A null inner pointer
            // is accepted and gives a null result with code 0, the same answer as for a unit in
            // which no record is found.
            const auto* unit = *static_cast<ns_util::rvcAccessUnit* const*>(in);
            ns_base::rvcCBitsInfoExt* record = sideInfoParser_ ? sideInfoParser_->bits() : nullptr;
            // The scanner takes a signed 32-bit length, so longer units are skipped rather than
            // passed as a negative number. The result points into the parser's own record and is
            // not a copy.
            if (unit && unit->kind < 2 && record && unit->single.length <= uint32_t(INT32_MAX) &&
                ns_base::rvcScanBitsInfo(record, unit->single.data, int32_t(unit->single.length)))
                *static_cast<const void**>(out) = &record->info;
            return 0;
        }
        case decctl::sps_size: {
            // out: {u32 display width, u32 display height, u32 profile_idc}.
            if (!in || !out) return kInvalid;
            *static_cast<const void**>(out) = nullptr;
            if (!spsSizeParser_) return kNotAvailable;
            const auto* bytes = static_cast<const rvcSpsBytes*>(in);
            const rvcCSpsSizeParser::SizeInfo* info = nullptr;
            // The caller gets the pointer the parser supplies. On failure out keeps the null
            // stored above.
            const rvcResult r = spsSizeParser_->GetSize(bytes->data, bytes->length, &info);
            if (rvcFailed(r)) return r;
            *static_cast<const void**>(out) = info;
            return 0;
        }
        case decctl::layer: {
            if (!in) return kInvalid;
            const auto* b = static_cast<const uint8_t*>(in);
            // Bytes 0 and 1 hold a 16-bit id and byte 3 a signed layer; byte 2 is not read. The
            // copy avoids a misaligned 16-bit load. The clamp turns a layer byte of 0xFF, read as
            // -1, into 0, and 7 into 4.
            int16_t id16;
            std::memcpy(&id16, b, 2);
            const int8_t layer = static_cast<int8_t>(b[3]);
            layerValue_ = static_cast<uint8_t>(std::clamp<int32_t>(layer, 0, 4));
            if (workMode_ == 2) pictureIdIn_ = id16;
            return 0;
        }
        // Exactly 1 switches the wait on and any other value switches it off. Both ways the
        // current access unit is dropped, and while the wait is on ProcessNal refuses type 1
        // slices until a type 5 slice arrives.
        case decctl::wait_for_idr:
            if (!in) return kInvalid;
            waitForIdr_ = *static_cast<const int32_t*>(in) == 1 ? 1 : 0;
            return Reset();
        // InitPicture hands this level to the slice decoders, while Decode and UpdatePictureStats
        // read the member directly. It should therefore change between pictures, or the two sides
        // disagree about the one being decoded.
        case decctl::parse_level:
            if (!in) return kInvalid;
            parseLevel_ = *static_cast<const uint8_t*>(in);
            return 0;
        case decctl::collector_enable:
            // The buffers come back with the next sequence.
            if (!in) return kInvalid;
            if (collector_) collector_->SetEnabled(*static_cast<const int32_t*>(in));
            return 0;
        case decctl::hint_export: {
            if (!in) return kInvalid;
            const int32_t v = *static_cast<const int32_t*>(in);
            // Without a holder the call succeeds before the value is looked at, so the range check
            // below applies only to an opened core.
            if (!hintHolder_) return 0;
            if (v != 0 && v != 1) return rvcDecFail(614, 0xFF9A);
            hintHolder_->SetExport(uint32_t(v));
            return 0;
        }
        case decctl::last_nal: {
            if (!in) return kInvalid;
            auto* r = static_cast<rvcLastNalInfo*>(in);
            // These values come from the last NAL that ParseNal chose to remember, which leaves
            // out SEI, delimiters and filler. Type 7 is an SPS, 8 a PPS and 5 an IDR slice.
            r->type = lastNalType_;
            r->isSps = lastNalType_ == 7;
            r->isParameterSet = lastNalType_ == 7 || lastNalType_ == 8;
            r->isIdr = lastNalType_ == 5;
            r->isReference = lastNalRefIdc_ != 0;
            return 0;
        }
        // The product is formed in 64 bits before the shift. With 4 reference frames and 8160
        // macroblocks (1920x1088) it is 7 * 8160 * 768 >> 11 = 21420. Before any sequence is
        // active the result is 0.
        case decctl::memory_estimate:
            if (!in) return kInvalid;
            *static_cast<uint32_t*>(in) = static_cast<uint32_t>(
                (uint64_t(maxNumRefFrames_) + 3) * uint64_t(sizeMbs_) * 768 >> 11);
            return 0;
        case decctl::picture_info: {
            if (!in) return kInvalid;
            auto* r = static_cast<rvcPictureProps*>(in);
            // One shift multiplies both halves by 16, turning macroblocks into samples: 120 by 68
            // gives 0x04400780, height 1088 in the upper half and width 1920 in the lower. The
            // width must stay below 4096 macroblocks or it spills into the height.
            r->coded_size = ((heightMbs_ << 16) | widthMbs_) << 4;
            const bool assist = sideInfoParser_ && sideInfoParser_->has_assist();
            r->assist[0] = assist ? sideInfoParser_->assist()->assistWord[0] : 0;
            r->assist[1] = assist ? sideInfoParser_->assist()->assistWord[1] : 0;
            r->pictureKind = pictureKind_;
            // Both arrays are lent, not copied, so the pointers last only as long as the core's
            // macroblock buffers.
            r->mbKinds = mbArrays_.mbKinds;
            r->qps = mbArrays_.qps;
            // While a picture is being decoded qpSum_ is a running sum; Decode replaces it with
            // the rounded average once every macroblock is in. The value is an average only after
            // that point.
            r->averageQp = qpSum_;
            // In the other work modes these fields are left as the caller had them.
            if (workMode_ == 2) {
                r->gapsAllowed = uint32_t(gapsAllowed_);
                r->sps = lastSps_.get();
                r->ppsIndex = ppsIndex_;
                r->pictureId = pictureIdOut_;
                r->idrPicId = uint32_t(idrPicId_);
                r->sliceCount = sliceCountOut_;
            }
            return 0;
        }
        case decctl::side_info: {
            // The 72-byte picture side record (one layout with the screen-share
            // receiver's view of it: video range at byte 16, its picture type at
            // byte 17 left to the receiver).
            if (!in) return kInvalid;
            auto* r = static_cast<ns_util::rvcDecodedPictureInfo*>(in);
            *r = ns_util::rvcDecodedPictureInfo();
            // Decode clears the slices when a picture is finished, so after a completed picture
            // there is usually no first slice, and the SPS that FinishPicture kept in lastSps_ is
            // used instead.
            const rvcSliceEntry* first = FirstSlice();
            const rvcCSpsNal* sps = first ? first->sps() : nullptr;
            if (!sps && lastSps_) sps = lastSps_.get();
            if (!nalManager_ || !sps) return rvcDecFail(613, deckind::limit_exceeded);
            r->sar_num = uint32_t(sps->sarWidth);
            r->sar_den = uint32_t(sps->sarHeight);
            // Width goes in the low half and height in the high half, so an aspect of 16 by 9 is
            // stored as 0x0000000900000010. The unsigned casts keep a negative width from filling
            // the upper half with ones.
            r->value64 = uint64_t(uint32_t(sps->displayAspectWidth)) | uint64_t(uint32_t(sps->displayAspectHeight)) << 32;
            r->range_code = static_cast<uint8_t>(sps->colourRange);
            // The picture's crop (the SPS's while no picture is held), which
            // the video-assist rectangle replaces when it names a size.
            if (currentPicture_) {
                const ns_util::rvcVppPicDesc d = currentPicture_->Frame();
                r->visible_x = d.cropX;
                r->visible_y = d.cropY;
                r->visible_w = d.cropWidth;
                r->visible_h = d.cropHeight;
            } else {
                // Offsets are counted in units of two luma samples, so a left offset of 4 becomes
                // 8. Multiplying by the flag gives 0 when the SPS carries no cropping.
                r->visible_x = 2 * sps->frame_crop_left_offset * sps->frame_cropping_flag;
                r->visible_y = 2 * sps->frame_crop_top_offset * sps->frame_cropping_flag;
                r->visible_w = sps->CroppedWidth();
                r->visible_h = sps->CroppedHeight();
            }
            if (sideInfoParser_ && sideInfoParser_->has_assist()) {
                const ns_base::rvcCVideoAssistInfoExt& a = *sideInfoParser_->assist();
                r->value_a = uint32_t(a.assistValue[0]);
                r->value_b = uint32_t(a.assistValue[1]);
                // A negative width or height leaves the crop chosen above in place; the rectangle
                // is taken as a whole or not at all.
                if (a.assistRect[2] >= 0 && a.assistRect[3] >= 0) {
                    r->visible_x = a.assistRect[0];
                    r->visible_y = a.assistRect[1];
                    r->visible_w = a.assistRect[2];
                    r->visible_h = a.assistRect[3];
                }
            }
            // The picture-ROI record, when this picture brought regions or a mask.
            ns_base::rvcCPicRoiInfoExtParser* roi = sideInfoParser_ ? sideInfoParser_->roi() : nullptr;
            // A region count of 0 still counts as a record that was brought; only a negative count
            // without a mask is treated as absent. The pointer handed out is the parser's own
            // object.
            if (roi && (roi->regionCount >= 0 || roi->maskInfo)) {
                r->pointer = roi;
                r->value_c = uint64_t(uint32_t(roi->maskPresent));
            }
            return 0;
        }
        case decctl::first_reference:
            if (!out) return kInvalid;
            if (!firstRef_) return kNotAvailable;
            *static_cast<rvcCYuvPicture**>(out) = firstRef_;
            return 0;
        case decctl::picture_stats:
            if (!out) return kInvalid;
            if (!collector_) return kNotAvailable;
            *static_cast<rvcDecPictureStats**>(out) = &collector_->stats();
            return 0;
        // Only the holder is checked, so success can still deliver a null pointer when picInfo_ is
        // not set. The QP array query below behaves the same way.
        case decctl::transcode_info:
            if (!out) return kInvalid;
            if (!hintHolder_) return kNotAvailable;
            *static_cast<rvcTrcPicInfo**>(out) = picInfo_;
            return 0;
        case decctl::qp_array:
            if (!out) return kInvalid;
            *static_cast<const uint8_t**>(out) = mbArrays_.qps;
            return 0;
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- NAL intake

rvcResult rvcCDecoderCore::ParseNal(rvcNalDesc* desc) {
    // First of two passes over the call's NALs. Parameter sets and SEI are parsed in full here,
    // while slices get only their NAL header read; their slice headers wait for ProcessNal, when
    // all the parameter sets of the call are known.
    if (!desc || !desc->header || !desc->reader) return rvcDecFail(610, deckind::missing_object);
    rvcResult r = ParseNalHeader(desc);
    if (rvcFailed(r)) return r;
    const int32_t type = desc->header->nal_unit_type;
    switch (type) {
        case 1:
        case 5:
            // The flag tells whether the latest slice or parameter set was a parameter set. SPS,
            // PPS, slice ends with 0 and is decoded; slice, PPS ends with 1 and Decode refuses it.
            // SEI leaves it unchanged.
            paramSetLast_ = 0;
            break;
        case 7:
            paramSetLast_ = 1;
            r = OnSps(desc);
            break;
        case 6: r = OnSei(desc); break;
        case 8:
            paramSetLast_ = 1;
            r = OnPps(desc);
            break;
        default:
            break;  // the other accepted types carry nothing the core uses
    }
    if (rvcFailed(r)) return r;
    // SEI, delimiter, end of sequence, end of stream, filler and prefix NALs are not remembered.
    // StartPicture takes the IDR flag and FinishPicture the reference flag from these fields, so
    // an SEI after the last slice must not overwrite them.
    if (type != 6 && type != 9 && type != 10 && type != 11 && type != 12 && type != 14) {
        lastNalType_ = static_cast<uint8_t>(type);
        lastNalRefIdc_ = static_cast<uint8_t>(desc->header->nal_ref_idc);
    }
    if (desc->reader->Overrun()) return rvcDecFail(611, aukind::unit_overrun);
    return 0;
}

// The strictness from the settings has to be in place before Process reads the header. settings_
// is used unchecked, which holds because Decode tests it first.
rvcResult rvcCDecoderCore::ParseNalHeader(rvcNalDesc* desc) {
    desc->header->SetSyntaxMode(int32_t(settings_->nalCheckMode));
    return desc->header->Process(desc->reader);
}

rvcResult rvcCDecoderCore::OnSei(rvcNalDesc* desc) {
    return sideInfoParser_ ? sideInfoParser_->ParseSeiPayload(desc->reader) : 0;
}

// The current count is the index under which the slice is stored. It grows only on success, so the
// indices from 0 to sliceCount_ - 1 have no gaps, as the loops over nalManager_->slice(i) expect.
rvcResult rvcCDecoderCore::OnSlice(rvcNalDesc* desc) {
    const rvcResult r = nalManager_->Parse(desc->reader, *desc->header, sliceCount_);
    if (rvcFailed(r)) return r;
    ++sliceCount_;
    return 0;
}

rvcResult rvcCDecoderCore::OnSps(rvcNalDesc* desc) {
    const rvcResult r = nalManager_->Parse(desc->reader, *desc->header, 0);
    if (rvcFailed(r)) return r;
    // A repeated SPS with the same content leaves the running sequence alone. One that changes the
    // active id's content resets the id to 32, so the next picture has to activate it, and a
    // picture already in progress fails in CheckSpsUnchanged.
    if (nalManager_->replacedSpsId() == activeSpsId_ && nalManager_->replacedSpsDiffers()) activeSpsId_ = 32;
    ppsIdsSeen_.clear();
    return 0;
}

rvcResult rvcCDecoderCore::OnPps(rvcNalDesc* desc) {
    const rvcResult r = nalManager_->Parse(desc->reader, *desc->header, 0);
    if (rvcFailed(r)) return r;
    const uint32_t id = nalManager_->lastPpsId();
    // The list keeps ids in order of first arrival since the last SPS, without repeats, and
    // NoteParsedPicture turns a position in it into ppsIndex_. The limit of 256 matches the PPS id
    // range of 0 to 255.
    if (std::find(ppsIdsSeen_.begin(), ppsIdsSeen_.end(), id) == ppsIdsSeen_.end()) {
        if (ppsIdsSeen_.size() >= 256) return rvcDecFail(612, deckind::limit_exceeded);
        ppsIdsSeen_.push_back(id);
    }
    return 0;
}

// Second pass, in which only slice NALs do any work. The overrun test is repeated because the
// slice header was read after ParseNal made its own.
rvcResult rvcCDecoderCore::ProcessNal(rvcNalDesc* desc) {
    const int32_t type = desc->header->nal_unit_type;
    if (type == 1 || type == 5) {
        if (waitForIdr_) {
            if (type == 1) return rvcDecFail(620, aukind::waiting_for_idr);
            waitForIdr_ = 0;
        }
        // The reader's position in this list equals the index OnSlice stores the slice under. If
        // the header then fails to parse, Decode resets and both lists go together.
        sliceReaders_.push_back(desc->reader);
        const rvcResult r = OnSlice(desc);
        if (rvcFailed(r)) return r;
    }
    if (desc->reader->Overrun()) return rvcDecFail(621, aukind::unit_overrun);
    return 0;
}

// ---------------------------------------------------------------- access units

rvcResult rvcCDecoderCore::Decode(rvcNalDesc** nalDescs, int32_t count, ns_util::rvcVppPicDesc* frameOut) {
    if (!settings_) return rvcDecFail(630, deckind::not_initialised);
    if (!nalManager_ || !refList_) return rvcDecFail(631, deckind::not_initialised);
    if (count < 0 || (count > 0 && (!nalDescs || !*nalDescs))) return rvcDecFail(632, deckind::missing_object);
    // A picture the caller never handed back is released before the next one.
    if (pictureOut_) ReleasePicture();
    // nalDescs points to a pointer to one contiguous array of descriptors, not to an array of
    // pointers.
    rvcNalDesc* descs = count > 0 ? *nalDescs : nullptr;
    rvcResult r = 0;
    for (int32_t i = 0; i < count; ++i)
        if (rvcFailed(r = ParseNal(&descs[i]))) {
            Reset();
            return r;
        }
    // With slice-by-slice input, slices of earlier calls are still counted, so the difference, not
    // the count itself, shows whether this call brought any.
    const int32_t slicesBefore = sliceCount_;
    for (int32_t i = 0; i < count; ++i)
        if (rvcFailed(r = ProcessNal(&descs[i]))) {
            Reset();
            return r;
        }
    if (sliceCount_ == slicesBefore) {
        // Parameter sets only; a picture in progress waits for more slices.
        if (paramSetLast_ && sliceCount_ > 0) {
            Reset();
            return rvcDecFail(633, aukind::parameter_set_last);
        }
        return r;
    }
    if (paramSetLast_) {
        Reset();
        return rvcDecFail(634, aukind::parameter_set_last);
    }
    // The first failure stops the chain: the viewer hears only of a picture that was set up, and
    // no slice is decoded if the viewer reports an error.
    if (rvcFailed(r = StartPicture()) || rvcFailed(r = ViewStartOfCall()) || rvcFailed(r = DecodeSlices())) {
        Reset();
        return r;
    }
    UpdatePictureStats();
    if (mbsRemaining_ != 0) {
        // With slice-by-slice input an unfinished picture is normal: the call succeeds without
        // filling frameOut, and the slices and remaining count stay for the next call. With whole
        // pictures, missing macroblocks are an error.
        if (settings_->sliceInput == 1) return 0;
        Reset();
        return rvcDecFail(635, aukind::incomplete_picture);
    }
    // Parse levels 1 and 2 sum one QP per slice.
    const bool perSlice = workMode_ == 2 && (parseLevel_ == 1 || parseLevel_ == 2);
    // At least 1, so the division below cannot be by zero.
    const uint32_t n = std::max<uint32_t>(perSlice ? uint32_t(sliceCount_) : sizeMbs_, 1);
    // Adding half the divisor rounds to nearest: a sum of 106 over 4 gives (2 + 106) / 4 = 27,
    // where plain division would give 26. The result is capped at 51, the highest QP for 8-bit
    // video.
    const uint32_t avg = (n / 2 + qpSum_) / n;
    qpSum_ = avg < 52 ? avg : 51;
    if (workMode_ == 2) NoteParsedPicture();
    // This must come before the slices are cleared, since FinishPicture reads the first slice's
    // header for marking and for the SPS it keeps.
    if (rvcFailed(r = FinishPicture(frameOut))) {
        Reset();
        return r;
    }
    sliceReaders_.clear();
    paramSetLast_ = slicesDone_ = sliceCount_ = 0;
    nalManager_->ClearSlices();
    sliceMap_.clear();
    // A failing viewer is reported, but the picture stays finished.
    return infoViewer_ ? infoViewer_->ViewInfo(ns_base::viewinfo::picture_complete, nullptr, 0) : 0;
}

// Runs once per Decode call that brings slices, so with slice-by-slice input a picture can be
// announced more than once.
rvcResult rvcCDecoderCore::ViewStartOfCall() {
    if (!infoViewer_) return 0;
    const rvcResult r = infoViewer_->ViewInfo(ns_base::viewinfo::picture_start, nullptr, 0);
    return rvcFailed(r) ? r : infoViewer_->ViewInfo(ns_base::viewinfo::picture_params, nullptr, 0);
}

// Every slice is compared with the first. For nal_ref_idc only zero against nonzero matters, so 2
// and 3 agree but 0 and 1 do not, and idr_pic_id counts only for IDR pictures. Passing also proves
// that the first slice has a header, PPS and SPS, which later steps dereference unchecked.
rvcResult rvcCDecoderCore::CheckSliceHeaders() {
    const rvcSliceEntry* first = FirstSlice();
    if (!first || !first->header || !first->pps() || !first->sps()) return rvcDecFail(640, deckind::missing_object);
    const rvcCSliceHdrParser& a = *first->header;
    for (int32_t i = 0; i < sliceCount_; ++i) {
        const rvcSliceEntry* e = nalManager_->slice(i);
        if (!e || !e->header || !e->pps()) return rvcDecFail(641, deckind::missing_object);
        if (i == 0) continue;
        const rvcCSliceHdrParser& b = *e->header;
        if ((a.nal_ref_idc == 0) != (b.nal_ref_idc == 0) || a.IsIdr() != b.IsIdr() || a.frame_num != b.frame_num ||
            a.pic_parameter_set_id != b.pic_parameter_set_id || (a.IsIdr() && a.idr_pic_id != b.idr_pic_id) ||
            a.no_output_of_prior_pics_flag != b.no_output_of_prior_pics_flag ||
            a.long_term_reference_flag != b.long_term_reference_flag ||
            a.adaptive_ref_pic_marking_mode_flag != b.adaptive_ref_pic_marking_mode_flag)
            return rvcDecFail(643, aukind::slices_disagree);
    }
    return 0;
}

rvcResult rvcCDecoderCore::BuildSliceMap() {
    // With slice-by-slice input later slices are not yet known, so the map stays empty and the
    // loop in DeblockPicture has nothing to visit.
    if (settings_->sliceInput == 1) return 0;
    if (mbsRemaining_ != 0 || !sliceMap_.empty()) return rvcDecFail(650, deckind::inconsistent);
    for (int32_t i = 0; i < sliceCount_; ++i) {
        const uint32_t first = uint32_t(nalManager_->slice(i)->header->first_mb_in_slice);
        // The map is keyed by first macroblock, so slices come out in picture order whatever order
        // they arrived in. A failed insertion means two slices claim the same start.
        if (!sliceMap_.emplace(first, uint32_t(i)).second) return rvcDecFail(651, deckind::inconsistent);
    }
    // The map cannot be empty here, because CheckSliceHeaders has already required a first slice.
    if (sliceMap_.begin()->first != 0) return rvcDecFail(652, aukind::first_slice_not_zero);
    return 0;
}

// Used when no activation takes place: the slice must name the active SPS and the picture
// dimensions and reference count must be the same as before.
rvcResult rvcCDecoderCore::CheckSpsUnchanged(bool sizeChanged) const {
    if (sizeChanged || uint32_t(FirstSlice()->sps()->seq_parameter_set_id) != activeSpsId_)
        return rvcDecFail(653, aukind::sequence_changed);
    return 0;
}

// Headers are checked first, since the slice map and the SPS lookup depend on them. A sequence is
// activated only between pictures, and a call that continues a picture skips both InitPicture and
// the record setup so that its totals survive.
rvcResult rvcCDecoderCore::StartPicture() {
    rvcResult r = CheckSliceHeaders();
    if (rvcFailed(r) || rvcFailed(r = BuildSliceMap())) return r;
    const rvcCSpsNal& sps = *FirstSlice()->sps();
    isIdr_ = lastNalType_ == 5;
    const bool sizeChanged = uint32_t(sps.max_num_ref_frames) != maxNumRefFrames_ ||
                             uint32_t(sps.HeightInMbs()) != heightMbs_ || uint32_t(sps.WidthInMbs()) != widthMbs_;
    const bool inProgress = mbsRemaining_ != 0;
    r = ActivatesSequence() && !inProgress ? ActivateSps(sizeChanged) : CheckSpsUnchanged(sizeChanged);
    if (rvcFailed(r)) return r;
    if (!inProgress && rvcFailed(r = InitPicture())) return r;
    // Job totals are cleared on every call, continued pictures included, because
    // UpdatePictureStats subtracts what the jobs report from the remaining count.
    for (auto& job : sliceJobs_) {
        job->busy.store(0, std::memory_order_relaxed);
        *job->stats = rvcDecPictureStats();
    }
    if (!inProgress) StartPictureRecords();
    return 0;
}

void rvcCDecoderCore::StartPictureRecords() {
    const rvcCSliceHdrParser& h = *FirstSlice()->header;
    const uint8_t reference = h.nal_ref_idc != 0 ? 1 : 0;
    if (collecting()) {
        rvcDecPictureStats& st = collector_->stats();
        st.frameNum = static_cast<uint16_t>(h.frame_num);
        st.sliceKind = static_cast<uint8_t>(h.slice_type % 5);
        st.byteTotal = 0;
        st.mbCount = sizeMbs_;
        st.scCount = 0;
        st.qpSum = 0;
        if (st.refBlock) {
            st.refBlock->isReference = reference;
            st.refBlock->refCount = 0;
        }
    }
    if (picInfo_) {
        picInfo_->kind = static_cast<uint8_t>(h.slice_type % 5);
        picInfo_->widthMbs = static_cast<uint16_t>(widthMbs_);
        picInfo_->heightMbs = static_cast<uint16_t>(heightMbs_);
        picInfo_->sliceCount = 0;
        picInfo_->weightedPred = 0;  // the picture's P slices set it
        if (picInfo_->marking) picInfo_->marking->isReference = reference;
    }
}

// Requires picInfo_ and must run after MarkAfterDecode, so that the lists and the long-term flag
// show the state once this picture is marked.
void rvcCDecoderCore::FillPictureMarking() {
    rvcTrcPicInfo& info = *picInfo_;
    if (currentPicture_->longTerm) info.kind |= kTrcLongTerm;
    info.pictureId = static_cast<uint16_t>(currentPicture_->pictureId);
    rvcTrcMarkingInfo* m = info.marking;
    if (!m) return;
    // The record has room for 16 ids of each sort. Unused entries are written as 0, which can also
    // be a real id, so readers must go by the counts.
    const int32_t shorts = std::min(refList_->shortCount(), 16);
    const int32_t longs = std::min(refList_->longCount(), 16);
    m->shortCount = shorts;
    for (int32_t i = 0; i < 16; ++i)
        m->shortIds[i] = i < shorts ? static_cast<uint16_t>(refList_->shortAt(i)->pictureId) : 0;
    m->longCount = longs;
    for (int32_t i = 0; i < 16; ++i) {
        const rvcCYuvPicture* p = i < longs ? refList_->longAt(i) : nullptr;
        m->longIds[i] = p ? static_cast<uint16_t>(p->pictureId) : 0;
        m->longIdx[i] = p ? p->longTermFrameIdx : 0;
    }
    m->ownLongIdx = currentPicture_->longTerm ? currentPicture_->longTermFrameIdx : 0;
}

void rvcCDecoderCore::NoteParsedPicture() {
    const rvcCSliceHdrParser& h = *FirstSlice()->header;
    const auto it = std::find(ppsIdsSeen_.begin(), ppsIdsSeen_.end(), uint32_t(h.pic_parameter_set_id));
    // With PPS ids 3, 0, 3 received, the list is 3, 0, and a picture using id 0 gets index 1. An
    // id not in the list also gives 0.
    ppsIndex_ = it != ppsIdsSeen_.end() ? uint32_t(it - ppsIdsSeen_.begin()) : 0;
    const bool intra = pictureKind_ == pickind::idr || pictureKind_ == pickind::intra;
    // Intra pictures report the id the caller set through the layer control; others report that of
    // their first reference, or 0 without one.
    pictureIdOut_ = intra ? pictureIdIn_ : firstRef_ ? firstRef_->pictureId : int16_t(0);
    sliceCountOut_ = uint32_t(sliceCount_);
}

// Prepares a new picture from the first slice's header, then points each slice decoder at it. An
// error after the picture is taken leaves it in currentPicture_, where the Reset in Decode finds
// it and gives it back.
rvcResult rvcCDecoderCore::InitPicture() {
    const rvcCSliceHdrParser& h = *FirstSlice()->header;
    frameNum_ = h.frame_num;
    if (isIdr_) {
        pictureKind_ = pickind::idr;
        idrPicId_ = h.idr_pic_id;
    } else {
        pictureKind_ = h.IsI() ? pickind::intra : pickind::other;
    }
    rvcCYuvPicture* pic = nullptr;
    rvcResult r = refList_->TakeCurrentPicture(&pic);
    if (rvcFailed(r)) return r;
    if (!pic) return rvcDecFail(660, deckind::limit_exceeded);
    currentPicture_ = pic;
    pic->layerValue = layerValue_;
    if (workMode_ == 2) pic->pictureId = pictureIdIn_;
    pic->spsId = activeSpsId_;
    pic->frameNum = pic->picNum = frameNum_;
    pic->pictureKind = pictureKind_;
    if (!isIdr_ && !skipGapCheck_) {
        if (gapsAllowed_) {
            if (rvcFailed(r = refList_->FillFrameNumGap(workMode_ == 2 ? 1 : 0))) return r;
        } else {
            const int32_t prev = refList_->prevRefFrameNum();
            // The frame number may repeat that of the previous reference or follow it by one,
            // wrapping at maxFrameNum_. With a maximum of 16 and a previous value of 15, both 15
            // and 0 pass, while 1 is a gap.
            if (frameNum_ != prev && uint32_t(frameNum_) != (uint32_t(prev) + 1) % maxFrameNum_)
                return rvcDecFail(661, aukind::frame_num_gap);
        }
    }
    // From here StartPicture sees a picture in progress until the jobs have accounted for every
    // macroblock.
    mbsRemaining_ = sizeMbs_;
    qpSum_ = 0;
    // Slice ids and coefficient counts left from the previous picture would otherwise look like
    // data of this one.
    std::memset(mbArrays_.sliceIds, 0, size_t(sizeMbs_) * sizeof(uint32_t));
    std::memset(mbArrays_.nzCounts, 0, size_t(sizeMbs_) * 24);
    // The region-of-interest record starts a new picture: what no SEI
    // brought since the last one is marked absent.
    if (sideInfoParser_ && sideInfoParser_->roi()) sideInfoParser_->roi()->TakeRegionInfo();
    const bool wavefront = ChooseWavefront();
    if (workMode_ != 2) {
        // A wavefront slice that starts the picture is filtered row by row
        // behind its reconstruction jobs, and so is a picture of one slice
        // decoded serially (behind its decoding, while the rows are in the
        // caches); every other picture once all its slices are done. Screen
        // content keeps the whole-picture filter: its block copies read the
        // unfiltered picture decoded so far.
        const bool oneSlice = sliceCount_ == 1 && settings_->sliceInput != 1 && screenContent_ == 0;
        // The start at macroblock 0 is tested here because BuildSliceMap proves it only for
        // whole-picture input.
        deblocker_->SetParallelSlices((wavefront || oneSlice) && FirstSlice()->header->first_mb_in_slice == 0 ? 0 : 1);
        deblocker_->SetFilterMode(1);
        deblocker_->SetGeometry(pic->stride_y(), pic->stride_uv(), int32_t(widthMbs_));
    }
    const rvcSliceEntry* first = FirstSlice();
    // Records with fewer entries than the picture has macroblocks are withheld, and the slice
    // decoders get null in their place.
    rvcMbAnalysisRecord* analysis = collecting() && collector_->recordCount() >= sizeMbs_ ? collector_->stats().analysis : nullptr;
    rvcTrcHintEntry* hints = picInfo_ && picInfo_->capacity >= sizeMbs_ ? picInfo_->entries : nullptr;
    filterBehindJobs_ = false;
    for (auto& job : sliceJobs_) {
        // Detaches any row filter still set from an earlier picture before the new target is
        // given. The first slice's PPS serves all slices of the call, since CheckSliceHeaders
        // requires the same PPS id.
        job->sliceDecoder->SetRowFilter(nullptr);
        if (rvcFailed(r = job->sliceDecoder->SetPps(*first->pps(), *first->sps()))) return r;
        if (rvcFailed(r = job->sliceDecoder->SetTargetPicture(pic))) return r;
        job->sliceDecoder->SetParseLevel(workMode_ == 2 ? parseLevel_ : 0);
        job->sliceDecoder->SetRecords(analysis, hints);
    }
    return 0;
}

// Moves the jobs' totals into the picture's. Parse levels 1 and 2 set the remaining count to zero
// themselves, so Decode goes on to finish the picture.
void rvcCDecoderCore::UpdatePictureStats() {
    if (workMode_ == 2 && parseLevel_ == 2) {
        // Nothing was decoded: the slice headers' QPs.
        mbsRemaining_ = 0;
        for (int32_t i = 0; i < sliceCount_; ++i) qpSum_ += uint32_t(nalManager_->slice(i)->header->sliceQp);
        return;
    }
    if (workMode_ == 2 && parseLevel_ == 1) mbsRemaining_ = 0;
    for (auto& job : sliceJobs_) {
        rvcDecPictureStats& stats = *job->stats;
        if (stats.mbCount == 0) continue;
        // The minimum keeps the unsigned count from wrapping below zero, as it would at parse
        // level 1, where it is already 0.
        mbsRemaining_ -= std::min(mbsRemaining_, stats.mbCount);
        qpSum_ += uint32_t(stats.qpSum);
        stats.mbCount = 0;
        stats.qpSum = 0;
    }
}

// Filtering behind the jobs needs the whole picture's slice map and at least two slices, with none
// decoded yet. Any other case, or a refusal by Start, returns false.
bool rvcCDecoderCore::ChooseFilterBehindJobs() {
    if (workMode_ == 2 || settings_->sliceInput == 1 || slicesDone_ != 0 || sliceCount_ < 2 ||
        deblocker_->filterMode() != 1 || BlockCopiesPossible() || !currentPicture_)
        return false;
    return rowFilter_.Start(deblocker_.get(), &mbArrays_, *currentPicture_, int32_t(widthMbs_), int32_t(heightMbs_),
                            sliceMap_);
}

rvcResult rvcCDecoderCore::DeblockPicture(bool filter) {
    // An IDR picture arms the range check. A failure disarms it, and it stays off until the next
    // IDR picture.
    if (isIdr_) rangeCheckArmed_ = 1;
    for (auto it = sliceMap_.begin(); it != sliceMap_.end(); ++it) {
        const uint32_t first = it->first;
        auto next = std::next(it);
        // A slice ends where the next one in the map begins, and the last ends with the picture:
        // starts 0 and 3600 in 8160 macroblocks give 0 to 3599 and 3600 to 8159.
        const uint32_t end = next == sliceMap_.end() ? sizeMbs_ : next->first;
        if (rangeCheckArmed_ && (end <= first || end > sizeMbs_)) {
            rangeCheckArmed_ = 0;
            return rvcDecFail(670, deckind::inconsistent);
        }
        if (filterBehindJobs_) continue;  // the filterer made them row by row
        // Covers at most one row's worth from the slice start, the macroblocks whose upper
        // neighbour lies before the slice. With a width of 120 and a slice starting at 1000, that
        // is 1000 to 1119.
        const rvcResult r = deblocker_->CalcRowStrength(&mbArrays_, int32_t(first),
                                                        int32_t(std::min(end - first, widthMbs_)));
        if (rvcFailed(r)) return r;
    }
    if (!filter) return 0;  // the rows were filtered while the picture decoded
    if (filterBehindJobs_) {
        rowFilter_.FinishAfterJobs();
        return 0;
    }
    rvcCYuvPicture* p = currentPicture_;
    return deblocker_->FilterRows(p->plane_y(), p->plane_u(), p->plane_v(), mbArrays_.qps, mbArrays_.chromaQps,
                                  mbArrays_.mbKinds, int32_t(heightMbs_));
}

// The order matters: filtering changes samples, padding copies the filtered edges outward, and
// marking settles the long-term state that the statistics and the marking record then read.
rvcResult rvcCDecoderCore::FinishPicture(ns_util::rvcVppPicDesc* frameOut) {
    rvcResult r = 0;
    if (workMode_ != 2 && deblocker_->filterMode() != 0 &&
        rvcFailed(r = DeblockPicture(deblocker_->filterMode() == 1)))
        return r;
    const bool reference = lastNalRefIdc_ != 0;
    // Only reference pictures need borders, for motion vectors that point outside the frame;
    // parse-only mode has no samples to pad.
    if (reference && workMode_ != 2 && rvcFailed(r = currentPicture_->PadBorders())) return r;
    const rvcCSliceHdrParser& h = *FirstSlice()->header;
    if (rvcFailed(r = refList_->MarkAfterDecode(rvc_marking_of(h), reference ? 1 : 0))) return r;
    if (collecting() && currentPicture_->longTerm) collector_->stats().sliceKind |= kStatsLongTerm;
    if (picInfo_) FillPictureMarking();
    // Kept because Decode clears the slices right after this, while the picture and side-info
    // queries still need the SPS.
    lastSps_ = FirstSlice()->header->sps;
    if (frameOut) currentPicture_->ExportFrame(frameOut);
    // From now on the picture is released through ReleasePicture, called by the caller, by Reset
    // or at the start of the next Decode.
    pictureOut_ = true;
    return 0;
}

rvcIDecoderCore* rvcCreateDecoderCore(int32_t codecId, uint32_t cpuFlags) {
    // Accepts exactly 0, 1, 16, 17, 32 and 33. For example, 2 fails on its low bits and 48 on a
    // work mode of 3.
    if ((codecId & 15) > 1 || (codecId >> 4) > 2 || codecId < 0) return nullptr;
    rvcCDecoderCore* core = (codecId & 15) == 1 ? new (std::nothrow) rvcCScDecoderCore(codecId, cpuFlags)
                                                : new (std::nothrow) rvcCDecoderCore(codecId, cpuFlags);
    // A core that fails to open is deleted and the caller sees only null, without the error code.
    // On success the caller owns the returned object.
    if (core && rvcFailed(core->Open())) {
        delete core;
        core = nullptr;
    }
    return core;
}

}  // namespace ns_avc
