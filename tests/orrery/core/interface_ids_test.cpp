// The graph's interface ids and frame item keys against their text form: every
// module of the system keeps its own copy of these 16-byte values and only the
// value matters, so one wrong byte silently splits a frame item in two. The
// Windows layout of each text is Python's uuid.UUID(text).bytes_le.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/core/wiring.h"
#include "tests/support/guid_text.h"
#include "tests/support/hex.h"
#include "tests/support/skip_or_fail.h"

namespace {

using namespace Orrery;

// One row of the table: a label for failure messages, the constant under test and the text it must
// match.
struct IdCase {
    const char* name;
    // Holds the address and not a copy, so the bytes are read when a test runs. The table then
    // doesn't depend on the order in which constants of different source files are initialised.
    const IID* id;
    // Written in the usual 8-4-4-4-12 form without braces; the failure message adds them.
    const char* text;
};

// Interface ids and frame item keys share one table because both are 16-byte IID values and the
// same two checks apply to them. A new id only needs a row here to be covered by both tests. The
// order of the rows has no meaning for the checks, but a row's index ties it to its converted
// bytes.
const IdCase kIds[] = {
    // Object model, pins, containers and the wiring helper's plain pair.
    {"IKplUnknown", &IID_IKplUnknown, "00000000-2510-7819-0123-456789ABCDEF"},
    {"IVideoOutput", &IID_IVideoOutput, "B207B970-C89F-4C0B-8DE8-CACB8E945DC1"},
    {"IVideoInput", &IID_IVideoInput, "54292D69-97E6-4AC5-BF91-B162FB4C9E97"},
    {"IVideoInputGuard", &IID_IVideoInputGuard, "BD6AE2D3-74E1-4D90-B086-2ED505CC0291"},
    {"IVideoTeeOutput", &IID_IVideoTeeOutput, "D7F60433-02E8-4D5A-903C-088ECBDBB5CB"},
    {"IVideoInputQuery", &IID_IVideoInputQuery, "FB66D7F8-32CA-4160-BB2C-08B97C333E10"},
    {"IVideoAccelInput", &IID_IVideoAccelInput, "7340EC9B-FAF2-4567-A351-E271D2A8F445"},
    {"IASOutput", &IID_IASOutput, "A41BF2F6-A15C-422F-A6AB-138134687F39"},
    {"IASInput", &IID_IASInput, "631DDB2A-B176-4832-9D03-A3E3631A9FDC"},
    {"IASInputGuard", &IID_IASInputGuard, "60CF722A-0AC9-4317-8483-17B28CEBD830"},
    {"IASTeeOutput", &IID_IASTeeOutput, "BC756975-CBA5-42DA-8FA1-5ACFBE21FC69"},
    {"IASInputQuery", &IID_IASInputQuery, "8932ED59-AC2D-4E16-9686-75D6B6AE29BF"},
    {"IAudioOutput", &IID_IAudioOutput, "B824E249-683B-4F1B-A8B0-34BCF80B2864"},
    {"IAudioInput", &IID_IAudioInput, "8CFAD200-4095-4148-8BEB-DA57672BCC7B"},
    {"IAudioInputGuard", &IID_IAudioInputGuard, "46606E67-0D87-4C24-9FA8-E76324B34ABE"},
    {"IAudioTeeOutput", &IID_IAudioTeeOutput, "101D118D-2838-4948-93D8-AA3A8F70A6B0"},
    {"IContainer", &IID_IContainer, "EC4CCD7B-F1B5-41FA-B446-562215165A3F"},
    {"IExtOutput", &IID_IExtOutput, "B4F8F216-EA46-4895-9650-EE7F0053C97C"},
    {"IExtInput", &IID_IExtInput, "275E8E0D-BF63-4D17-BEE2-033394CD7F7D"},
    {"IVideoAccelFrame", &IID_IVideoAccelFrame, "2547991C-D4AF-4D00-B297-585F6E1BA730"},
    // Video frames.
    {"video_buffer", &key::video_buffer, "BD799430-FE7B-40E2-B9E5-7239DC186021"},
    {"video_accel_frame", &key::video_accel_frame, "740C8874-B336-4780-872A-F2DF9EB8127E"},
    {"video_format", &key::video_format, "2CB90F9A-6DCB-4213-8CD1-2290C5FA119C"},
    {"video_range", &key::video_range, "27A82BF8-27BF-43B6-95D0-EF8BF40C86DE"},
    {"video_size", &key::video_size, "0B969D46-BE6A-4F94-92A4-23C8F5494CCB"},
    {"video_rect", &key::video_rect, "688C1827-8345-40F7-9A5C-C33CC438B840"},
    {"video_rotation", &key::video_rotation, "1A591F00-B9B8-444A-AFE2-6D1E791AEECD"},
    {"video_timestamp", &key::video_timestamp, "69DF7BB1-6EBF-400C-9A40-D2AAB78693DE"},
    // AS frames.
    {"as_buffer", &key::as_buffer, "3B32DEC9-788C-4D0E-B2A9-331789157DC1"},
    {"as_pointer", &key::as_pointer, "DB905B1F-9E2F-4D44-86CB-7321A7BED57B"},
    {"as_pointer_length", &key::as_pointer_length, "892002A0-1AD7-47E7-92D1-3D105CFAE514"},
    {"as_format", &key::as_format, "C70395AF-78D5-4E66-BF96-D8678377A261"},
    {"as_sequence", &key::as_sequence, "EFBF65FB-5963-480F-BCB8-312247BB9519"},
    {"as_timestamp", &key::as_timestamp, "9C24D870-F760-482B-AD7C-435A64B00927"},
    {"as_color_range", &key::as_color_range, "35CB1BE2-9CDE-42BB-A3F5-A9073A25CF1A"},
    {"as_size", &key::as_size, "C7D2CB8D-4494-4F27-B6AD-CC25B6DB38E6"},
    {"as_rect", &key::as_rect, "BD68A85B-586E-409A-B1E0-714748B00E3C"},
    {"as_screen_size", &key::as_screen_size, "A7D81FA9-0E7B-4ADA-87A5-4DB60260060B"},
    {"as_source_size", &key::as_source_size, "B75045DC-C079-4BAB-B836-59E17FD9EC28"},
    {"as_changed_count", &key::as_changed_count, "5C008654-7FB2-45B5-BCDD-7F5F7B9553DF"},
    {"as_changed_rects", &key::as_changed_rects, "7379B3CA-933D-4E75-87B3-CF3B8763A7A0"},
    // Cursor frames.
    {"cursor_id", &key::cursor_id, "62D4F9C0-7E69-42AD-9F65-E4B237C81847"},
    {"cursor_timestamp", &key::cursor_timestamp, "62BCF985-896D-4A2E-8311-0E159CCD9C2A"},
    {"cursor_hot_spot", &key::cursor_hot_spot, "064DFF84-D054-47FB-B79E-908501FD8869"},
    {"cursor_shape_size", &key::cursor_shape_size, "C5550B6D-2014-433B-AA12-36C425DB9CF1"},
    {"cursor_display_size", &key::cursor_display_size, "6983DA5F-68FE-46C1-ACE1-B16B69D72F77"},
    {"cursor_position", &key::cursor_position, "872A3203-9364-48A3-B5BD-30640A627B1C"},
    {"cursor_stride", &key::cursor_stride, "B2F3410C-95B3-4586-9BD1-9397B6E62D29"},
    {"cursor_color_planes", &key::cursor_color_planes, "33A172FE-03B7-4A8B-BFA7-599F8FFE170C"},
    {"cursor_bits_per_pixel", &key::cursor_bits_per_pixel, "0AE2E556-0538-40C6-8239-A465C8DE1860"},
    {"cursor_mask", &key::cursor_mask, "D4B67E0D-B5A2-45FC-AC1C-AF593C9D693A"},
    {"cursor_color", &key::cursor_color, "A88B0B42-3356-44E6-B810-BFFFD930D73A"},
    // Audio frames.
    {"audio_buffer", &key::audio_buffer, "561D9C5A-3859-4B95-9AB3-3B0B36840C72"},
    {"audio_channels", &key::audio_channels, "02EC4DF7-2D8C-4637-BB4F-EFBFB820C93A"},
    {"audio_rate", &key::audio_rate, "1E0718BB-6EB1-4E6B-8B34-4D36EB75BD2A"},
    {"audio_bits", &key::audio_bits, "D6D467D5-EE84-4077-B3FD-D6700AE3A708"},
    {"audio_layout", &key::audio_layout, "B7DACB8C-BECE-41B9-9819-FF6FC1655EAC"},
    {"audio_timestamp", &key::audio_timestamp, "02BE271A-4FF4-4DB5-951B-80832D386893"},
};

// Compares the bytes in memory, not the fields, with a conversion done outside the C++ code, so a
// mistake in the constants can't repeat itself in the expected values. In this layout the first
// three groups are stored low byte first and the last two as written:
// 00000000-2510-7819-0123-456789ABCDEF becomes 00 00 00 00 10 25 19 78 01 23 45 67 89 AB CD EF.
TEST(InterfaceIds, EveryIdHasTheBytesOfItsTextForm) {
    std::vector<std::string> texts;
    // The texts are gathered first so that a single helper call converts the whole table. They go
    // in table order, which is what lets the results be matched by index below.
    for (const IdCase& c : kIds) texts.emplace_back(c.text);
    std::string error;
    const auto expected = test_support::guid_bytes_hex(texts, &error);
    // An empty answer is taken to mean that the conversion could not run, with the reason in
    // error. This check must stay ahead of the loop, which reads expected[i] for every row and
    // would otherwise index an empty list.
    if (expected.empty()) VANTOR_SKIP_OR_FAIL() << "python3 cannot run: " << error;
    for (size_t i = 0; i < std::size(kIds); ++i) {
        // EXPECT and not ASSERT, so one run names every wrong id. The label and text are streamed
        // because the hex strings alone don't tell which row failed.
        EXPECT_EQ(test_support::to_hex(kIds[i].id, sizeof(IID)), expected[i])
            << kIds[i].name << " {" << kIds[i].text << "}";
    }
}

// Catches a row pasted twice with its constant: such a pair could match its text form and pass the
// test above, yet two items with one key would collide in a frame.
TEST(InterfaceIds, NoTwoIdsAreEqual) {
    for (size_t i = 0; i < std::size(kIds); ++i) {
        // Starting at i + 1 visits each pair once and never compares a row with itself; three rows
        // would give (0,1), (0,2) and (1,2).
        for (size_t j = i + 1; j < std::size(kIds); ++j) {
            // Compares the values through the pointers. Comparing the pointers would find two
            // separate constants different even when their bytes are equal.
            EXPECT_FALSE(*kIds[i].id == *kIds[j].id) << kIds[i].name << " and " << kIds[j].name;
        }
    }
}

}  // namespace
