// The interface ids the graph elements answer, held to their registry text
// form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"): a caller built elsewhere asks
// for an interface by these 16 bytes, so a wrong byte makes QueryInterface
// answer 0x80000005 for an interface the element has.
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/as_repeater.h"
#include "orrery/orrery/source/elements/capture_sources.h"
#include "orrery/orrery/source/elements/frame_face_detector_lum.h"
#include "orrery/orrery/source/elements/login_source.h"
#include "orrery/orrery/source/elements/single_algorithm_elements.h"
#include "orrery/orrery/source/elements/still_image_source.h"
#include "orrery/orrery/source/elements/video_effector.h"
#include "orrery/orrery/source/elements/video_filter_base.h"
#include "orrery/orrery/source/elements/video_mixer.h"
#include "orrery/orrery/source/elements/video_on_video_mixer.h"
#include "orrery/orrery/source/elements/video_repeater.h"
#include "orrery/orrery/source/elements/video_reshaper.h"
#include "orrery/orrery/source/elements/video_tessel_splitter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using Orrery::IID;

// The registry text form of an id, upper-case hex.
std::string Text(const IID& id) {
    // The text is always 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the
    // terminating null that makes 39, so it fits in 40 and snprintf never cuts it short.
    char s[40];
    // The zero-padded widths keep leading zeros, so a data1 of 0x07E9DAF0 prints as 07E9DAF0 and
    // not 7E9DAF0. The first three fields print as whole numbers, whatever the machine's byte
    // order, while data4 prints byte by byte in array order with a hyphen after its second byte:
    // 0x84, 0x83, 0x17 and so on become 8483-17...
    std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.data1, id.data2, id.data3,
                  id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6],
                  id.data4[7]);
    // The return value is a std::string built from the buffer up to its null, so nothing refers to
    // the local array once the function has returned.
    return s;
}

// One row of the table, filled by position: a label, the constant under test and the text it must
// give.
struct Case {
    const char* name;
    // Bound to the constant itself, so Text reads the same object that other code passes to
    // QueryInterface.
    const IID& id;
    // Compared character for character, so it needs the braces, the hyphens and upper-case hex
    // digits.
    const char* text;
};

TEST(ElementIids, EveryInterfaceIdHasItsRegistryText) {
    // An id is checked only if it has a row here, so a new interface needs its own. The text is
    // written out as a literal and not derived from the constant, which lets a changed byte in
    // either one show up as a mismatch.
    const Case cases[] = {
        {"IASInputGuard", Orrery::IID_IASInputGuard, "{60CF722A-0AC9-4317-8483-17B28CEBD830}"},
        {"IAudioInputGuard", Orrery::IID_IAudioInputGuard, "{46606E67-0D87-4C24-9FA8-E76324B34ABE}"},
        {"IStillImageSource", Orrery::IID_IStillImageSource, "{07E9DAF0-B1E5-46F0-8619-661E53072D7A}"},
        {"IHLLoginSource", Orrery::IID_IHLLoginSource, "{16F70C88-33D8-41F0-9AE8-211C0D899575}"},
        {"IVideoCapturer", Orrery::IID_IVideoCapturer, "{C9EA3628-458A-4180-A3F1-4FA05769B0D9}"},
        {"IVideoCapturer_ExternalSource", Orrery::IID_IVideoCapturer_ExternalSource,
         "{B97DECF4-7292-461E-9061-4404D32DBC48}"},
        {"IVideoCapCropping", Orrery::IID_IVideoCapCropping, "{6099C778-4C59-4BA9-9C37-2F1160C0A540}"},
        {"IVideoCapRotation", Orrery::IID_IVideoCapRotation, "{C9CA015E-CCD5-425E-A39A-CAB8610ED85F}"},
        {"IUnrestrictedExternalVideoSource", Orrery::IID_IUnrestrictedExternalVideoSource,
         "{7F67A0B8-A799-4798-BB25-CD37E4491203}"},
        {"IVideoRepeater", Orrery::IID_IVideoRepeater, "{FA0A43CC-35A0-4E6D-872B-8B4AD3099E06}"},
        {"IVideoReshaper", Orrery::IID_IVideoReshaper, "{4B7CECF5-D483-4F07-B07C-9B41ECABC9FE}"},
        {"IVideoEffector", Orrery::IID_IVideoEffector, "{35E3BAF9-E7E4-4CB0-ACF0-B519F026D664}"},
        {"IVideoMixer", Orrery::IID_IVideoMixer, "{130F0D57-A98C-49C1-B0AB-618E7EEB65FD}"},
        {"IVideoMixerInputPort", Orrery::IID_IVideoMixerInputPort, "{B2995FDE-E6EA-4B36-8AE3-897015366D7F}"},
        {"IFrameFaceDetector", Orrery::IID_IFrameFaceDetector, "{15D27367-3111-4073-A1DB-0B1A5032E0A4}"},
        {"IVideoFaceBeautifier", Orrery::IID_IVideoFaceBeautifier, "{4D8571E9-C556-40C8-9113-6A2A977B6C1B}"},
        {"IVideoTemporalDenoise", Orrery::IID_IVideoTemporalDenoise, "{980BAC68-2B8D-4498-BAAE-E63BE17C13F8}"},
        {"IVideoFilter", Orrery::IID_IVideoFilter, "{0FB944A0-DA56-45F8-8AC4-D9737C02527E}"},
        {"IVideoLightAdaption", Orrery::IID_IVideoLightAdaption, "{BFB2BEAA-94F9-4317-83CC-BAC476D47AF3}"},
        {"IVideoTesselViewSplitter", Orrery::IID_IVideoTesselViewSplitter,
         "{6F2CC698-EB60-4B26-80BD-0E3F9DA3F586}"},
        {"IVideoTesselViewSplitterOutputPin", Orrery::IID_IVideoTesselViewSplitterOutputPin,
         "{6C93B44D-95D6-4568-9499-D309DF5B045D}"},
        {"IVideoTesselViewTrackingStatus", Orrery::IID_IVideoTesselViewTrackingStatus,
         "{E922F4F7-9A95-406B-B978-A461BD45FB9F}"},
        {"IVideoOnVideoMixer", Orrery::IID_IVideoOnVideoMixer, "{855B03EA-7E26-4643-9038-F1E4E94E120A}"},
        {"IVideoOnVideoMixerInputPort", Orrery::IID_IVideoOnVideoMixerInputPort,
         "{DB2DB411-C9D1-45B0-9BBD-45E04DA2DA5A}"},
        {"IASRepeater", Orrery::IID_IASRepeater, "{DA2F15FB-6240-46BC-85CA-435E6AE98CFB}"},
    };
    // Text returns a std::string, so == compares characters and not pointers. EXPECT_EQ carries on
    // after a mismatch, so one run reports each wrong id, and the streamed name tells which row
    // failed.
    for (const Case& c : cases) EXPECT_EQ(Text(c.id), c.text) << c.name;
}

}  // namespace
