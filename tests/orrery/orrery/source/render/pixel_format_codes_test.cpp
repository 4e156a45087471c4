// The pixel-format vocabulary against the interfaces' own numbers: every code
// an interface header defines must be the table's code for its layout (so the
// table can never move a value frames, settings or peers carry), and the
// renderers' conversions give for every frame format what they always gave.
#include "codec/util/picture_desc.h"
#include "common/platform/util/h/pixel_format.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/render/presenter_video_renderer.h"
#include "orrery/orrery/source/render/render_as_frame.h"
#include "orrery/orrery/source/render/render_objects.h"
#include "orrery/orrery/source/windows/draw_contracts.h"
#include "orrery/orrery/source/windows/presenter_layout.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

using kpl::pixel_format;
using kpl::pixel_numbering;
namespace drawfmt = Orrery::drawfmt;
namespace presfmt = Orrery::presfmt;

namespace {

// Holds the pixel-format codes of five numberings to one shared table, in three tests that keep no
// state between them and can run in any order. Each row of the constant list ties a numbering and
// a code to a layout, and the first test looks every row up in both directions. The second starts
// from the layouts instead, to find a code given twice inside one numbering. The third leaves the
// list aside and sends plain numbers through the renderers' conversion functions, so a change that
// moved the constants and the table together would still show there.
struct Code {
    // A code means nothing without its numbering: frame code 1 becomes 6 for the draw contexts and
    // 4 for the presenters.
    pixel_numbering numbering;
    int32_t code;
    // Interfaces may name one layout differently, so rows are matched by layout and not by name:
    // the processing side's BGR888 is bgr24 here, and the presenter's rgb32 is bgrx32.
    pixel_format format;
};

// Each interface's named codes, as its header defines them.
const Code kInterfaceCodes[] = {
    {pixel_numbering::graph, Orrery::kFormatI420, pixel_format::i420},
    {pixel_numbering::graph, Orrery::kFormatYV12, pixel_format::yv12},
    {pixel_numbering::graph, Orrery::kFormatYUY2, pixel_format::yuy2},
    {pixel_numbering::graph, Orrery::kFormatUYVY, pixel_format::uyvy},
    {pixel_numbering::graph, Orrery::kFormatBGR24, pixel_format::bgr24},
    {pixel_numbering::graph, Orrery::kFormatBGR24BottomUp, pixel_format::bgr24_bottom_up},
    {pixel_numbering::graph, Orrery::kFormatRGB24, pixel_format::rgb24},
    {pixel_numbering::graph, Orrery::kFormatRGB24BottomUp, pixel_format::rgb24_bottom_up},
    {pixel_numbering::graph, Orrery::kFormatRGBA32, pixel_format::rgba32},
    {pixel_numbering::graph, Orrery::kFormatBGRA32, pixel_format::bgra32},
    {pixel_numbering::graph, Orrery::kFormatNV12, pixel_format::nv12},
    {pixel_numbering::graph, Orrery::kFormatNV21, pixel_format::nv21},
    {pixel_numbering::graph, Orrery::kFormatI420A, pixel_format::i420a},
    {pixel_numbering::graph, Orrery::kFormatMJPG, pixel_format::mjpg},
    {pixel_numbering::processing, ns_util::VIDEOFMT_BGR565, pixel_format::bgr565},
    {pixel_numbering::processing, ns_util::VIDEOFMT_BGR555, pixel_format::bgr555},
    {pixel_numbering::processing, ns_util::VIDEOFMT_BGR444, pixel_format::bgr444},
    {pixel_numbering::processing, ns_util::VIDEOFMT_BGR888, pixel_format::bgr24},
    {pixel_numbering::processing, ns_util::VIDEOFMT_BGRA, pixel_format::bgra32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_ARGB, pixel_format::argb32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGB565, pixel_format::rgb565},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGB555, pixel_format::rgb555},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGB888, pixel_format::rgb24},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGBA, pixel_format::rgba32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_ABGR, pixel_format::abgr32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGBA4444, pixel_format::rgba4444},
    {pixel_numbering::processing, ns_util::VIDEOFMT_RGB_PLANAR, pixel_format::rgb_planar},
    {pixel_numbering::processing, ns_util::VIDEOFMT_PRGBA, pixel_format::prgba32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_PBGRA, pixel_format::pbgra32},
    {pixel_numbering::processing, ns_util::VIDEOFMT_YUY2, pixel_format::yuy2},
    {pixel_numbering::processing, ns_util::VIDEOFMT_YVYU, pixel_format::yvyu},
    {pixel_numbering::processing, ns_util::VIDEOFMT_UYVY, pixel_format::uyvy},
    {pixel_numbering::processing, ns_util::VIDEOFMT_I422, pixel_format::i422},
    {pixel_numbering::processing, ns_util::VIDEOFMT_I420, pixel_format::i420},
    {pixel_numbering::processing, ns_util::VIDEOFMT_I444, pixel_format::i444},
    {pixel_numbering::processing, ns_util::VIDEOFMT_YUYV, pixel_format::yuyv},
    {pixel_numbering::processing, ns_util::VIDEOFMT_NV12, pixel_format::nv12},
    {pixel_numbering::processing, ns_util::VIDEOFMT_NV21, pixel_format::nv21},
    {pixel_numbering::processing, ns_util::VIDEOFMT_YV12, pixel_format::yv12},
    {pixel_numbering::processing, ns_util::VIDEOFMT_xYUV, pixel_format::xyuv},
    {pixel_numbering::processing, ns_util::VIDEOFMT_0YUV, pixel_format::zyuv},
    {pixel_numbering::processing, ns_util::VIDEOFMT_GREY, pixel_format::grey},
    {pixel_numbering::draw, drawfmt::bgrx32, pixel_format::bgrx32},
    {pixel_numbering::draw, drawfmt::bgr24, pixel_format::bgr24},
    {pixel_numbering::draw, drawfmt::bgr24_bottom_up, pixel_format::bgr24_bottom_up},
    {pixel_numbering::draw, drawfmt::bgra32, pixel_format::bgra32},
    {pixel_numbering::draw, drawfmt::pbgra32, pixel_format::pbgra32},
    {pixel_numbering::draw, drawfmt::i420, pixel_format::i420},
    {pixel_numbering::draw, drawfmt::yv12, pixel_format::yv12},
    {pixel_numbering::draw, drawfmt::yuy2, pixel_format::yuy2},
    {pixel_numbering::draw, drawfmt::uyvy, pixel_format::uyvy},
    {pixel_numbering::draw, drawfmt::nv12, pixel_format::nv12},
    {pixel_numbering::draw, drawfmt::i444, pixel_format::i444},
    {pixel_numbering::draw, drawfmt::i420a, pixel_format::i420a},
    {pixel_numbering::presenter, presfmt::rgb32, pixel_format::bgrx32},
    {pixel_numbering::presenter, presfmt::i420, pixel_format::i420},
    {pixel_numbering::presenter, presfmt::yv12, pixel_format::yv12},
    {pixel_numbering::presenter, presfmt::yuy2, pixel_format::yuy2},
    {pixel_numbering::presenter, presfmt::uyvy, pixel_format::uyvy},
    {pixel_numbering::presenter, presfmt::nv12, pixel_format::nv12},
    {pixel_numbering::presenter, presfmt::i444, pixel_format::i444},
    {pixel_numbering::share, Orrery::asfmt::i420, pixel_format::i420},
    {pixel_numbering::share, Orrery::asfmt::bgra, pixel_format::bgra32},
    {pixel_numbering::share, Orrery::asfmt::bgra_bottom_up, pixel_format::bgra32_bottom_up},
    {pixel_numbering::share, Orrery::asfmt::rgba, pixel_format::rgba32},
    {pixel_numbering::share, Orrery::asfmt::rgba_bottom_up, pixel_format::rgba32_bottom_up},
    {pixel_numbering::share, Orrery::asfmt::i444, pixel_format::i444},
    {pixel_numbering::share, Orrery::asfmt::nv12, pixel_format::nv12},
};

}  // namespace

// Both directions are needed because pixel_code returns a single number for a layout. If the
// processing codes YUY2 and YUYV both led to yuy2, the forward lookup could accept both, but the
// way back could give only one of them. That is why yuyv is a layout of its own in the list.
TEST(PixelFormatCodes, InterfaceCodesAreTheTablesCodes) {
    for (const Code& c : kInterfaceCodes) {
        const char* name = kpl::pixel_format_name(c.format);
        EXPECT_EQ(kpl::pixel_format_of(c.numbering, c.code), c.format)
            << name << " in numbering " << static_cast<int>(c.numbering);
        EXPECT_EQ(kpl::pixel_code(c.numbering, c.format), c.code) << name;
    }
    // The draw formats are exactly the ones listed.
    for (int32_t code = drawfmt::first; code <= drawfmt::last; ++code)
        EXPECT_NE(kpl::pixel_format_of(pixel_numbering::draw, code), pixel_format::unknown) << code;
}

// Walks layouts by their enum value from 1 up to mjpg, so a layout is covered only while its value
// lies in that range. This reaches table entries that no row of the interface list mentions.
TEST(PixelFormatCodes, EachNumberingNamesALayoutOnce) {
    // A further numbering is checked for duplicates only once it is added to this array.
    const pixel_numbering numberings[] = {pixel_numbering::graph, pixel_numbering::processing, pixel_numbering::draw,
                                          pixel_numbering::presenter, pixel_numbering::share};
    for (pixel_numbering n : numberings) {
        // The set starts empty for each numbering, since a number may recur across them: 8 is the
        // draw code for frame format 3 but the presenter code for frame format 11.
        std::set<int32_t> codes;
        for (int f = 1; f <= static_cast<int>(pixel_format::mjpg); ++f) {
            const int32_t code = kpl::pixel_code(n, static_cast<pixel_format>(f));
            // A numbering need not have every layout. Without this skip, the second absent layout
            // would insert the same no_pixel_code again and be reported as a duplicate.
            if (code == kpl::no_pixel_code) continue;
            EXPECT_TRUE(codes.insert(code).second) << "code " << code << " twice";
            EXPECT_EQ(kpl::pixel_format_of(n, code), static_cast<pixel_format>(f));
        }
        // The "no code" value must not lead back to a real layout, so the result of a failed
        // lookup can be passed on and stays unknown.
        EXPECT_EQ(kpl::pixel_format_of(n, kpl::no_pixel_code), pixel_format::unknown);
    }
    EXPECT_EQ(kpl::pixel_code(pixel_numbering::draw, pixel_format::unknown), kpl::no_pixel_code);
    // NV12 exists in both numberings, so the conversion gives the processing side's own number for
    // it.
    EXPECT_EQ(kpl::convert_pixel_code(pixel_numbering::graph, Orrery::kFormatNV12, pixel_numbering::processing),
              ns_util::VIDEOFMT_NV12);
    // NV21 has a graph code but no draw code; the conversion must report that rather than fall
    // back to a similar layout such as NV12.
    EXPECT_EQ(kpl::convert_pixel_code(pixel_numbering::graph, Orrery::kFormatNV21, pixel_numbering::draw),
              kpl::no_pixel_code);
}

// Every frame format code (and a few that are none) through both renderers'
// conversions: the draw contexts and presenters take a frame's BGRA as opaque.
TEST(PixelFormatCodes, RenderersConvertEveryFrameFormatAsBefore) {
    // The expected values are written as numbers, with -1 for a format that is not drawn. The two
    // columns can differ: frame code 5 gives draw code 2 but no presenter code, while 10 gives 1
    // and 0.
    const struct {
        int32_t frame, draw, presenter;
    } cases[] = {
        {-1, -1, -1}, {0, -1, -1},  {1, 6, 4},    {2, 7, 5},    {3, 8, 6},       {4, 9, 7},
        {5, 2, -1},   {6, 3, -1},   {7, -1, -1},  {8, -1, -1},  {9, -1, -1},     {10, 1, 0},
        {11, 10, 8},  {12, -1, -1}, {13, 12, -1}, {14, -1, -1}, {0x500, -1, -1}, {Orrery::kFormatMJPG, -1, -1},
    };
    for (const auto& c : cases) {
        // Starts at a value no conversion should return, so one that leaves the output unwritten
        // fails the check for 0 below.
        uint32_t bottom_up = 7;
        EXPECT_EQ(Orrery::DrawFormatOfFrame(c.frame), c.draw) << c.frame;
        EXPECT_EQ(Orrery::PresenterFormatOfFrame(c.frame, &bottom_up), c.presenter) << c.frame;
        // Holds for refused formats too: the output is set to 0 even when the returned code is -1.
        EXPECT_EQ(bottom_up, 0u);
        // A picture is accepted only as BGRA and keeps its premultiplied alpha, whereas the same
        // code as a frame is drawn opaque.
        EXPECT_EQ(Orrery::DrawFormatOfPicture(c.frame), c.frame == Orrery::kFormatBGRA32 ? drawfmt::pbgra32 : -1);
    }
    // Application-share frames: I420, BGRA (opaque), I444 and NV12 are drawn.
    const std::pair<int32_t, int32_t> share[] = {{-1, -1}, {0, -1}, {1, 6},  {2, 1},  {3, -1}, {4, -1},
                                                 {5, -1},  {6, 11}, {7, 10}, {8, -1}, {13, -1}};
    // Share codes are a numbering apart from frame codes: share code 7 is drawn as 10, while frame
    // code 7 above is refused.
    for (auto [as_format, draw] : share) EXPECT_EQ(Orrery::DrawFormatOfASFrame(as_format), draw) << as_format;
}
