// Path helpers of the codec's dump and test paths. Paths use '/' and, as the
// dump folders are also written with '\', both separate components.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_util {

int32_t rvcIsFile(const char* path);
// 1 when the path names a file or a folder.
int32_t rvcPathExists(const char* path);
// Creates every folder of the path (an existing folder is fine); 1.
int32_t rvcMakeDirs(const char* path);
// Copies each text into a 256-byte buffer, cut at 255 characters.
void rvcCopyNames(const char* a, const char* b, const char* c, char out1[256], char out2[256], char out3[256]);
// Length up to 1025; 0 for null.
size_t rvcBoundedLength(const char* text);

}  // namespace ns_util
