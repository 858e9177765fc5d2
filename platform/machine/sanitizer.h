// Which sanitizer the build runs under. GCC defines __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; Clang defines neither and answers __has_feature.
//
//   FENLOW_ASAN  AddressSanitizer: pool guard poisoning, fiber switches
//   FENLOW_TSAN  ThreadSanitizer: fiber switches, the dispatcher's own order
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENLOW_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define FENLOW_TSAN 1
#endif
#endif

#if !defined(FENLOW_ASAN) && defined(__SANITIZE_ADDRESS__)
#define FENLOW_ASAN 1
#endif
#if !defined(FENLOW_TSAN) && defined(__SANITIZE_THREAD__)
#define FENLOW_TSAN 1
#endif

#ifndef FENLOW_ASAN
#define FENLOW_ASAN 0
#endif
#ifndef FENLOW_TSAN
#define FENLOW_TSAN 0
#endif
