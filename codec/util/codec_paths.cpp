/*
 * Answers questions about paths through stat, creates folder chains and copies or measures text
 * within fixed bounds. The functions keep no state and accept null pointers for their input texts.
 */
#include "codec/util/codec_paths.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace ns_util {

int32_t rvcIsFile(const char* path) {
    struct stat st {};
    // Anything that is not a folder counts, devices and pipes included.
    return path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int32_t rvcPathExists(const char* path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 ? 1 : 0;
}

int32_t rvcMakeDirs(const char* path) {
    if (!path || !*path) return 1;
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    auto make = [](const std::string& prefix) {
        if (!prefix.empty() && !rvcIsFile(prefix.c_str())) ::mkdir(prefix.c_str(), 0755);
    };
    // Parents come before children: "a/b\c" makes a, a/b and a/b/c. Starting at 1 keeps a leading
    // slash from giving an empty prefix.
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/') make(p.substr(0, i));
    make(p);
    return 1;
}

void rvcCopyNames(const char* a, const char* b, const char* c, char out1[256], char out2[256], char out3[256]) {
    std::snprintf(out1, 256, "%s", a ? a : "");
    std::snprintf(out2, 256, "%s", b ? b : "");
    std::snprintf(out3, 256, "%s", c ? c : "");
}

size_t rvcBoundedLength(const char* text) { return text ? strnlen(text, 1025) : 0; }

}  // namespace ns_util
