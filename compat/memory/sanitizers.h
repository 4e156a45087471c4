// Which sanitizer this file is compiled with, under either compiler: GCC
// names them with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang (up to
// version 14, the one this tree is built with) only through __has_feature.
// Testing GCC's names alone silently drops, under clang, whatever a file does
// only for a sanitizer.
//   VANTOR_WITH_ASAN    AddressSanitizer (and with it LeakSanitizer)
//   VANTOR_WITH_TSAN    ThreadSanitizer
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VANTOR_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOR_WITH_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VANTOR_WITH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOR_WITH_TSAN 1
#endif
#endif
