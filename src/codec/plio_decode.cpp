#include "codec/plio_decode.h"

#include <cstdio>

#include "codec/byte_order.h"

bool plioDecode(const unsigned char* words, int64_t wordCount, int64_t pixels, PixelSink& sink,
                char* why, size_t whyBytes) {
  auto word = [&](int64_t i) { return int(int16_t(loadBig16(words + 2 * i))); };
  if (wordCount < 3) {
    std::snprintf(why, whyBytes, "PLIO_1 line list of %lld words has no header",
                  static_cast<long long>(wordCount));
    return false;
  }
  // Header: the old form gives the list's length in word 2; the current one
  // puts a negative number there, the header length in word 1 and the
  // length in words 3 and 4 (15 bits each).
  int64_t length, first;
  bool lengthOk = true;
  if (word(2) > 0) {
    length = word(2);
    first = 3;
  } else {
    if (wordCount < 5) {
      std::snprintf(why, whyBytes, "PLIO_1 line list of %lld words has no header",
                    static_cast<long long>(wordCount));
      return false;
    }
    lengthOk = word(3) >= 0 && word(4) >= 0;
    length = lengthOk ? (int64_t(word(4)) << 15) + word(3) : 0;
    first = word(1);
  }
  if (!lengthOk || length > wordCount || first < 3 || first > length) {
    std::snprintf(why, whyBytes,
                  "PLIO_1 line list header says %lld words from word %lld, but the tile holds %lld",
                  static_cast<long long>(length), static_cast<long long>(first),
                  static_cast<long long>(wordCount));
    return false;
  }
  int64_t x = 0;
  int64_t high = 1;  // the current high value
  auto emit = [&](int64_t v, int64_t n) {
    if (n > pixels - x) return false;
    for (int64_t i = 0; i < n && !sink.full(); ++i) sink.put(v);
    x += n;
    return true;
  };
  for (int64_t ip = first; ip < length; ++ip) {
    if (sink.full()) return true;  // the rest is not handed out
    const int w = word(ip);
    if (w < 0) {
      std::snprintf(why, whyBytes, "PLIO_1 word %lld (%04X) is no instruction",
                    static_cast<long long>(ip), unsigned(uint16_t(w)));
      return false;
    }
    const int op = w >> 12, data = w & 0xFFF;
    bool fits = true;
    switch (op) {
      case 0: fits = emit(0, data); break;            // run of zeros
      case 1:                                         // set the high value: 12 bits here, 15 more next
        if (ip + 1 >= length || word(ip + 1) < 0) {
          std::snprintf(why, whyBytes, "PLIO_1 set-high-value at word %lld has no second word",
                        static_cast<long long>(ip));
          return false;
        }
        high = (int64_t(word(ip + 1)) << 12) | data;
        ++ip;
        break;
      case 2: high += data; break;
      case 3: high -= data; break;
      case 4: fits = emit(high, data); break;         // run of the high value
      case 5:                                         // zeros, then one high value
        if (data == 0) {
          std::snprintf(why, whyBytes, "PLIO_1 word %lld is an empty zero-then-high run",
                        static_cast<long long>(ip));
          return false;
        }
        fits = emit(0, data - 1) && emit(high, 1);
        break;
      case 6: high += data; fits = emit(high, 1); break;
      case 7: high -= data; fits = emit(high, 1); break;
    }
    if (!fits) {
      std::snprintf(why, whyBytes, "PLIO_1 line list makes more than %lld pixels (word %lld)",
                    static_cast<long long>(pixels), static_cast<long long>(ip));
      return false;
    }
  }
  // Writers spell out trailing zeros too: a short list is a tile of another shape.
  if (x != pixels) {
    std::snprintf(why, whyBytes, "PLIO_1 line list makes %lld of %lld pixels", static_cast<long long>(x),
                  static_cast<long long>(pixels));
    return false;
  }
  return true;
}
