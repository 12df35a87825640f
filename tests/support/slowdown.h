// How many times slower the build under test runs than the program's own build: a sanitizer
// makes every thread start, lock and system call many times slower, most of all beside other
// tests. The bounds of waits that count on the machine's pace (thousands of threads started,
// a crowd's end) are multiplied by it; no bound is shortened.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowdown = 3;
#else
inline constexpr int kSlowdown = 1;
#endif

}  // namespace testsupport
