// libFuzzer target for the codec's configuration files and command lines:
// the first byte picks the role (encoder, decoder, transcoder, video
// processing), the rest is a configuration file, whose NUL-separated tail
// (after the first NUL) is also read as command-line arguments. The file is
// loaded as the front doors load it (LoadSettings from a path, here an
// in-memory file) and every getter reads it; nothing may read or write
// outside the caller's records, and every report stays within its buffer.
// Built and run by scripts/fuzz; not part of ctest.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codec/util/cfg_sections.h"

namespace {

// A file holding `bytes` that lives as long as this object.
class MemFile {
public:
    explicit MemFile(const std::string& bytes) : fd_(memfd_create("codec_cfg", 0)) {
        if (fd_ < 0) return;
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + off, bytes.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() {
        if (fd_ >= 0) close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    const char* path() const { return path_.empty() ? nullptr : path_.c_str(); }

private:
    int fd_;
    std::string path_;
};

std::vector<std::string> SplitArgs(const std::string& tail) {
    std::vector<std::string> args{"prog"};
    size_t at = 0;
    while (at <= tail.size() && args.size() < 24) {
        const size_t end = tail.find('\0', at);
        args.push_back(tail.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

void CommonGetters(const ns_util::rvcCComParseConfig& c) {
    (void)c.GetWorkDir();
    (void)c.GetSourceWidth();
    (void)c.GetSourceHeight();
    (void)c.GetSourceFrameRate(30.0f);
    (void)c.GetSourceFormat();
    (void)c.GetSourceRotateAngle(0);
    (void)c.GetTargetWidth(0);
    (void)c.GetTargetFormat(0);
    (void)c.GetCpuNum(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int role = data[0] % 4;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const std::string text = rest.substr(0, nul);
    const std::vector<std::string> args = SplitArgs(nul == std::string::npos ? std::string() : rest.substr(nul + 1));
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    const auto argc = static_cast<int32_t>(argv.size());
    MemFile file(text);
    if (role == 0) {
        ns_util::rvcCEncParseConfig c;
        ns_util::rvcEncLayerParam layers[ns_util::rvcMaxSpatialLayers];
        float temporal[ns_util::rvcMaxSpatialLayers][ns_util::rvcMaxTemporalLayers] = {};
        for (int i = 0; i < ns_util::rvcMaxSpatialLayers; ++i) layers[i].temporal_values = temporal[i];
        ns_util::rvcEncodeSettings s;
        s.layers = layers;
        c.LoadSettings(&s, file.path());
        c.ParseArgs(argc, argv.data());
        CommonGetters(c);
        for (int32_t n = 0; n < ns_util::rvcMaxSpatialLayers; ++n) {
            c.ReadLayer(n, &layers[n]);
            (void)c.GetOverrideBitfieldAnalyze(n);
            (void)c.GetOverrideBitfieldEnc(n);
            (void)c.GetTemporalFrameRate(n, n);
        }
        (void)c.GetOverrideBitfieldPreproc();
        (void)c.GetProfile(0);
    } else if (role == 1) {
        ns_util::rvcCDecParseConfig c;
        ns_util::rvcDecodeSettings s;
        c.LoadSettings(&s, file.path());
        c.ParseArgs(argc, argv.data());
        CommonGetters(c);
        (void)c.GetOverrideBitfieldDec();
        (void)c.GetOverrideBitfieldPostproc();
        (void)c.GetProfile(0);
    } else if (role == 2) {
        ns_util::rvcCTrcParseConfig c;
        c.Init(argc, argv.data());
        if (c.parser() != nullptr) {
            c.parser()->LoadText(text.c_str());
            CommonGetters(c);
            (void)c.GetTranscodeMode(0);
            (void)c.GetProfile(0);
        }
    } else {
        ns_util::rvcCVppParseConfig c;
        c.Init(argc, argv.data());
        if (c.parser() != nullptr) {
            c.parser()->LoadText(text.c_str());
            CommonGetters(c);
            for (int32_t p = 0; p < 3; ++p) {
                (void)c.GetMethod(p);
                (void)c.GetPassTargetWidth(p, 0);
                (void)c.GetPassTargetFormat(p, 0);
            }
        }
    }
    return 0;
}
