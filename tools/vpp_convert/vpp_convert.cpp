// vpp_convert: converts a file of raw frames from one picture format to
// another and shrinks them, through the video-processing interface (colour
// converter and bilinear scaler), so the result can be compared with ffmpeg's.
//
//   vpp_convert -s 1920x1080 -i in.yuv -f i420 -o out.raw -t bgra [-S 1280x720] [-m 0|1] [-j threads]
//
// -S gives the output size (the input size by default); the scaler shrinks
// i420, i444 and the four-byte RGB formats, before or after the conversion,
// whichever side of it has such a format.
// Formats: i420 yv12 nv12 nv21 yuy2 yvyu uyvy i444 bgra rgba argb abgr bgr888 rgb888
// rgb565 bgr565 rgb555 bgr555 bgr444 rgba4444. Colour mode 0 is BT.601 limited
// range, 1 (the default) full range.
#include "codec/util/picture_desc.h"
#include "vpp/vpp_interface.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {


struct format_info {
    const char* name;
    int32_t code;
};

constexpr format_info formats[] = {
    {"i420", ns_util::VIDEOFMT_I420},     {"yv12", ns_util::VIDEOFMT_YV12},
    {"nv12", ns_util::VIDEOFMT_NV12},     {"nv21", ns_util::VIDEOFMT_NV21},
    {"yuy2", ns_util::VIDEOFMT_YUY2},     {"yvyu", ns_util::VIDEOFMT_YVYU},
    {"uyvy", ns_util::VIDEOFMT_UYVY},     {"i444", ns_util::VIDEOFMT_I444},
    {"bgra", ns_util::VIDEOFMT_BGRA},     {"rgba", ns_util::VIDEOFMT_RGBA},
    {"argb", ns_util::VIDEOFMT_ARGB},     {"abgr", ns_util::VIDEOFMT_ABGR},
    {"bgr888", ns_util::VIDEOFMT_BGR888}, {"rgb888", ns_util::VIDEOFMT_RGB888},
    {"rgb565", ns_util::VIDEOFMT_RGB565}, {"bgr565", ns_util::VIDEOFMT_BGR565},
    {"rgb555", ns_util::VIDEOFMT_RGB555}, {"bgr555", ns_util::VIDEOFMT_BGR555},
    {"bgr444", ns_util::VIDEOFMT_BGR444}, {"rgba4444", ns_util::VIDEOFMT_RGBA4444},
};

int32_t code_of(const std::string& name) {
    for (const auto& f : formats)
        if (name == f.name) return f.code;
    return 0;
}

// Lays out a tightly packed frame of `format` in `mem` and describes it.
size_t describe(int32_t format, int w, int h, uint8_t* mem, ns_util::rvcVppPicDesc& d) {
    d = {};
    d.format = format;
    d.width = d.cropWidth = w;
    d.height = d.cropHeight = h;
    const size_t area = static_cast<size_t>(w) * h;
    auto planes = [&](size_t s0, size_t s1, size_t rows1, int count) {
        d.stride[0] = static_cast<int64_t>(s0);
        d.stride[1] = d.stride[2] = static_cast<int64_t>(s1);
        d.plane[0] = mem;
        if (count > 1) d.plane[1] = mem ? mem + s0 * h : nullptr;
        if (count > 2) d.plane[2] = mem ? mem + s0 * h + s1 * rows1 : nullptr;
        return s0 * h + (count > 1 ? (count - 1) * s1 * rows1 : 0);
    };
    switch (format) {
        case ns_util::VIDEOFMT_I420:
        case ns_util::VIDEOFMT_YV12: return planes(w, w / 2, h / 2, 3);
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21: return planes(w, w, h / 2, 2);
        case ns_util::VIDEOFMT_I444: return planes(w, w, h, 3);
        case ns_util::VIDEOFMT_YUY2:
        case ns_util::VIDEOFMT_YVYU:
        case ns_util::VIDEOFMT_UYVY: return planes(2 * w, 0, 0, 1);
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_ABGR: return planes(4 * w, 0, 0, 1);
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888: return planes(3 * w, 0, 0, 1);
        default: (void)area; return planes(2 * w, 0, 0, 1);
    }
}

// Formats the bilinear scaler takes.
bool scalable(int32_t f) {
    return f == ns_util::VIDEOFMT_I420 || f == ns_util::VIDEOFMT_I444 || f == ns_util::VIDEOFMT_BGRA ||
           f == ns_util::VIDEOFMT_RGBA || f == ns_util::VIDEOFMT_ARGB || f == ns_util::VIDEOFMT_ABGR;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vpp_convert -s WxH -i input -f format -o output -t format [-S WxH] [-m 0|1] [-j threads]\n"
                 "formats:");
    for (const auto& f : formats) std::fprintf(stderr, " %s", f.name);
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string in_path, out_path, in_fmt, out_fmt;
    int w = 0, h = 0, ow = 0, oh = 0, mode = 1, threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "-s") { if (std::sscanf(v.c_str(), "%dx%d", &w, &h) != 2) return usage(); }
        else if (k == "-S") { if (std::sscanf(v.c_str(), "%dx%d", &ow, &oh) != 2) return usage(); }
        else if (k == "-i") in_path = v;
        else if (k == "-o") out_path = v;
        else if (k == "-f") in_fmt = v;
        else if (k == "-t") out_fmt = v;
        else if (k == "-m") mode = std::atoi(v.c_str());
        else if (k == "-j") threads = std::atoi(v.c_str());
        else return usage();
    }
    const int32_t from = code_of(in_fmt), to = code_of(out_fmt);
    if (w <= 0 || h <= 0 || (w | h) & 1 || w > 16384 || h > 16384 || !from || !to || in_path.empty() ||
        out_path.empty())
        return usage();
    if (ow == 0 && oh == 0) ow = w, oh = h;
    if (ow <= 0 || oh <= 0 || (ow | oh) & 1 || ow > w || oh > h) return usage();
    const bool scale = ow != w || oh != h;
    // The middle picture: the converted frame at the input size (scaled
    // afterwards), or the scaled frame in the input format (converted afterwards).
    const bool scale_last = scalable(to);
    if (scale && !scale_last && !scalable(from)) return usage();
    const bool convert = from != to;

    ns_util::rvcVppPicDesc in, mid, out;
    std::vector<uint8_t> in_mem(describe(from, w, h, nullptr, in)), out_mem(describe(to, ow, oh, nullptr, out));
    describe(from, w, h, in_mem.data(), in);
    describe(to, ow, oh, out_mem.data(), out);
    std::vector<uint8_t> mid_mem;
    if (scale && convert) {
        const int mw = scale_last ? w : ow, mh = scale_last ? h : oh;
        const int32_t mf = scale_last ? to : from;
        mid_mem.resize(describe(mf, mw, mh, nullptr, mid));
        describe(mf, mw, mh, mid_mem.data(), mid);
    }

    ns_vpp::rvcIVpp* raw = nullptr;
    if (ns_vpp::rvcCreateVppInterface(&raw) != 0) return 1;
    std::unique_ptr<ns_vpp::rvcIVpp> vpp(raw);
    ns_vpp::rvcVppInitParam init;
    vpp->Init(&init, nullptr);
    if (vpp->SetParam(1, 0, &mode) != 0) return usage();
    vpp->SetParam(1, 64, &threads);

    std::unique_ptr<FILE, int (*)(FILE*)> fin(std::fopen(in_path.c_str(), "rb"), std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> fout(std::fopen(out_path.c_str(), "wb"), std::fclose);
    if (!fin || !fout) {
        std::fprintf(stderr, "vpp_convert: cannot open %s\n", !fin ? in_path.c_str() : out_path.c_str());
        return 1;
    }
    int frames = 0;
    while (std::fread(in_mem.data(), 1, in_mem.size(), fin.get()) == in_mem.size()) {
        ns_util::rvcResult r = 0;
        if (!scale) r = vpp->Process(1, &in, &out);
        else if (!convert) r = vpp->Process(3, &in, &out);
        else if (scale_last) r = vpp->Process(1, &in, &mid), r = r ? r : vpp->Process(3, &mid, &out);
        else r = vpp->Process(3, &in, &mid), r = r ? r : vpp->Process(1, &mid, &out);
        if (r != 0) {
            std::fprintf(stderr, "vpp_convert: frame %d: conversion failed (0x%08X)\n", frames, static_cast<unsigned>(r));
            return 1;
        }
        if (std::fwrite(out_mem.data(), 1, out_mem.size(), fout.get()) != out_mem.size()) return 1;
        ++frames;
    }
    std::fprintf(stderr, "vpp_convert: %d frame(s)\n", frames);
    vpp->Uninit();
    return 0;
}
