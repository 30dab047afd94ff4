// The first failure of a decoder stands: its code, and its text made once.
#pragma once

#include <cstdarg>
#include <cstdio>

// Records a failure in `s` (a stream with `int error`, 0 for none, and
// `char message[]`) unless one is there already; answers the code kept.
template <class Stream>
int keepFirstFailure(Stream& s, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

template <class Stream>
int keepFirstFailure(Stream& s, int code, const char* format, ...) {
  if (s.error != 0) return s.error;
  s.error = code;
  va_list args;
  va_start(args, format);
  std::vsnprintf(s.message, sizeof s.message, format, args);
  va_end(args);
  return code;
}
