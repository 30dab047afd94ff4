// The kept header brought into line with the image being saved: size, depth,
// planes, scale and range cards. Every other card keeps its place and text.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fits/card.h"
#include "fits/hdu_choice.h"
#include "fits/header_write.h"

namespace {

struct RangeCard {
  const char* prefix;   // leading characters tested
  const char* keyword;
  const char* value8;
  const char* value16;
};

const RangeCard kRangeCards[] = {
    {"BSCALE", "BSCALE", "1.0", "1.0"},        {"RANGE ", "RANGE", "255.0", "65535.0"},
    {"BACKGRND", "BACKGRND", "0.0", "0.0"},    {"CWHITE", "CWHITE", "255.0", "65535.0"},
    {"CBLACK", "CBLACK", "0.0", "0.0"},        {"DATAMAX", "DATAMAX", "255.0", "65535.0"},
    {"DATAMIN", "DATAMIN", "0.0", "0.0"},      {"AVISUMAX", "AVISUMAX", "255.0", "65535.0"},
    {"AVISUMIN", "AVISUMIN", "0.0", "0.0"},
};

// An extension's PCOUNT and GCOUNT follow its last NAXISn: the cards of
// axes above `writtenAxes` that stand before them are moved after them, in
// their order, so that they become comments there.
void moveRemovedAxesAfterCounts(char* cards, int64_t end, int writtenAxes) {
  int64_t last = -1;
  for (int64_t i = 0; i < end; ++i)
    if (keywordIs(cards + i * kCardBytes, "PCOUNT") || keywordIs(cards + i * kCardBytes, "GCOUNT"))
      last = i;
  for (int64_t i = last - 1; i >= 0; --i) {
    char* card = cards + i * kCardBytes;
    if (keywordNumber(card, "NAXIS") <= writtenAxes) continue;
    char moved[kCardBytes];
    std::memcpy(moved, card, kCardBytes);
    std::memmove(card, card + kCardBytes, size_t((last - i) * kCardBytes));
    std::memcpy(cards + last * kCardBytes, moved, kCardBytes);
    --last;
  }
}

// A float document's samples are physical values: a BSCALE other than 1, a
// BZERO other than 0 or a BLANK would change or misname them. Such a card
// becomes a comment that keeps its value.
void dropFloatScaling(char* card) {
  const bool bscale = keywordIs(card, "BSCALE"), bzero = keywordIs(card, "BZERO");
  const bool blank = keywordIs(card, "BLANK");
  if (!((bscale && lenientReal(card) != 1.0) || (bzero && lenientReal(card) != 0.0) || blank)) return;
  char value[kValueBytes + 1], why[kCardBytes];
  std::memcpy(value, card + kValueColumn, kValueBytes);
  value[kValueBytes] = '\0';
  if (char* slash = std::strchr(value, '/')) *slash = '\0';
  const char* v = value;
  while (*v == ' ') ++v;
  for (char* e = value + std::strlen(value); e > v && e[-1] == ' ';) *--e = '\0';
  std::snprintf(why, sizeof why, "Was %s; float values.", v);
  commentOut(card, blank ? "BLANK" : bscale ? "BSCALE" : "BZERO", why);
}

}  // namespace

bool headerDescribesData(const char* cards, int64_t count, bool extension) {
  if (!cards || count < 1) return false;
  if (extension ? !keywordIs(cards, "XTENSION") : (cards[0] != 'S' || !isFitsSignature(cards)))
    return false;
  bool bitpix = false, naxis = false, naxis1 = false, naxis2 = false;
  for (int64_t i = 0; i < count; ++i) {
    const char* card = cards + i * kCardBytes;
    if (keywordIs(card, "END")) return bitpix && naxis && naxis1 && naxis2;
    bitpix = bitpix || keywordIs(card, "BITPIX");
    naxis = naxis || keywordIs(card, "NAXIS");
    naxis1 = naxis1 || keywordIs(card, "NAXIS1");
    naxis2 = naxis2 || keywordIs(card, "NAXIS2");
  }
  return false;
}

int64_t rewriteHeader(char* cards, int64_t count, int64_t room, const SaveImage& image,
                      const char* identCard) {
  const bool cube = image.planes > 1;
  const int64_t end = findEnd(cards, count);
  // A cube of more than three axes whose planes are all written keeps its
  // axes: NAXIS3 x NAXIS4 x ... as the header says them (the last of each
  // before END) counts the planes in the order they are written.
  int64_t keptNaxis = 0, keptPlanes = 0;
  const bool keepAxes = cube && lastInteger(cards, end, "NAXIS", &keptNaxis) > 0 && keptNaxis > 3 &&
                        keptNaxis <= 999 && countPlanes(cards, end, false, &keptPlanes) &&
                        keptPlanes == image.planes;
  const int writtenAxes = keepAxes ? int(keptNaxis) : cube ? 3 : 2;
  const bool depth16 = image.depth == 16;
  const int bitpix = image.depth == 32 ? -32 : image.depth;
  // Written at the depth the header says, the samples go back as they were
  // read, and the cards that say what they mean stay as they are.
  bool sameDepth = false;
  for (int64_t i = 0; i < end; ++i)
    if (keywordIs(cards + i * kCardBytes, "BITPIX"))
      sameDepth = lenientInteger(cards + i * kCardBytes) == bitpix;
  if (keywordIs(cards, "XTENSION")) moveRemovedAxesAfterCounts(cards, end, writtenAxes);
  bool hasNaxis3 = false;
  bool hasBzero = false;
  int64_t naxis2 = -1;
  // Cards after END are rewritten too, but only the header a reader sees
  // decides what is inserted.
  bool beforeEnd = true;

  for (int64_t i = 0; i < count; ++i) {
    char* card = cards + i * kCardBytes;
    if (keywordIs(card, "END")) beforeEnd = false;
    const int axis = keywordNumber(card, "NAXIS");
    if (axis >= 3 && axis > writtenAxes) {
      char what[16];
      numberedKeyword(what, sizeof what, "NAXIS", axis);
      commentOut(card, what, "Plane removed.");
    } else if (keywordStartsWith(card, "BITPIX")) {
      setCardInteger(card, bitpix);
    } else if (keywordStartsWith(card, "NAXIS1")) {
      setCardInteger(card, image.columns);
    } else if (keywordStartsWith(card, "NAXIS2")) {
      setCardInteger(card, image.rows);
      if (beforeEnd) naxis2 = i;
    } else if (bitpix == -32 && sameDepth && beforeEnd && (keywordIs(card, "BSCALE") || keywordIs(card, "BZERO") ||
                                                          keywordIs(card, "BLANK"))) {
      // Kept for stored values, which a float document does not hold.
      dropFloatScaling(card);
    } else if (keywordStartsWith(card, "BZERO")) {
      hasBzero = hasBzero || beforeEnd;
      if (!sameDepth) setCardValue(card, depth16 ? "32768.0" : "0.0");
    } else if (axis == 3) {
      hasNaxis3 = hasNaxis3 || beforeEnd;
      if (!keepAxes) setCardInteger(card, image.planes);
    } else if (axis > 3) {
      // an axis kept, as it stands
    } else if (keywordStartsWith(card, "NAXIS ")) {
      setCardInteger(card, writtenAxes);
    } else if (keywordIs(card, "CHECKSUM") || keywordIs(card, "DATASUM")) {
      commentOut(card, card[0] == 'C' ? "CHECKSUM" : "DATASUM", "Stale after save.");
    } else if (keywordIs(card, "STARVANE") && card[kValueColumn] != '\'') {
      std::memcpy(card, identCard, kCardBytes);  // earlier versions wrote it unquoted
    } else if (!sameDepth) {
      // BLANK names a raw value of the old encoding.
      if (keywordIs(card, "BLANK")) commentOut(card, "BLANK", "Stale after save.");
      for (const RangeCard& r : kRangeCards)
        if (keywordStartsWith(card, r.prefix)) {
          if (bitpix < 0 && std::strcmp(r.keyword, "BSCALE") != 0)
            commentOut(card, r.keyword, "Stale after save.");
          else
            formatCard(card, r.keyword, depth16 ? r.value16 : r.value8);
          break;
        }
    }
  }
  char inserted[kCardBytes];
  if (cube && !hasNaxis3 && naxis2 >= 0) {
    char number[24];
    std::snprintf(number, sizeof number, "%d", image.planes);
    formatCard(inserted, "NAXIS3", number);
    count = insertCard(cards, count, room, naxis2 + 1, inserted);
    if (count < 0) return -1;
  }
  // 16-bit samples are written as u - 32768: at another depth than the
  // header's, BZERO 32768 must say so.
  if (depth16 && !sameDepth && !hasBzero) {
    formatCard(inserted, "BZERO", "32768.0");
    count = insertCard(cards, count, room, findEnd(cards, count), inserted);
    if (count < 0) return -1;
  }
  // The header ends with the block that holds END: a reader takes any block
  // after it for data.
  return findEnd(cards, count) / kCardsPerBlock + 1;
}

namespace {

// A real in at most 20 columns, as many digits as fit; always with a point
// or an exponent, so that readers take it for a real.
void formatReal(double v, char* text, size_t bytes) {
  for (int digits = 17; digits >= 6; --digits) {
    formatGeneral(v, digits, text, bytes);
    if (std::strlen(text) <= size_t(kValueBytes)) break;
  }
  if (!std::strpbrk(text, ".EN") && std::strlen(text) + 2 <= size_t(kValueBytes))
    std::strcat(text, ".0");
}

}  // namespace

int64_t describeMappedImage(char* cards, int64_t count, int64_t room, int bitpix, double lo,
                            double hi, bool any, double bscale, double bzero, bool undefined) {
  char text[32];
  bool hasBscale = false, hasBzero = false, hasBlank = false;
  const int64_t end = findEnd(cards, count);
  for (int64_t i = 0; i < end; ++i) {
    char* card = cards + i * kCardBytes;
    if (keywordIs(card, "BITPIX")) {
      setCardInteger(card, 16);
    } else if (keywordIs(card, "BSCALE")) {
      formatReal(bscale, text, sizeof text);
      setCardValue(card, text);
      hasBscale = true;
    } else if (keywordIs(card, "BZERO")) {
      formatReal(bzero, text, sizeof text);
      setCardValue(card, text);
      hasBzero = true;
    } else if (keywordIs(card, "BLANK")) {
      if (undefined) {
        setCardInteger(card, -32768);
        hasBlank = true;
      } else {
        commentOut(card, "BLANK", "No undefined samples.");
      }
    }
  }
  char card[kCardBytes];
  auto insert = [&](const char* keyword, const char* value) {
    if (keyword)
      formatCard(card, keyword, value);
    else
      replaceCard(card, value);
    count = count < 0 ? -1 : insertCard(cards, count, room, findEnd(cards, count), card);
  };
  if (!hasBscale) {
    formatReal(bscale, text, sizeof text);
    insert("BSCALE", text);
  }
  if (!hasBzero) {
    formatReal(bzero, text, sizeof text);
    insert("BZERO", text);
  }
  if (undefined && !hasBlank) insert("BLANK", "-32768");
  char history[2 * kCardBytes];  // cut to a card where it is put in
  if (any) {
    char low[32], high[32];
    formatGeneral(lo, 9, low, sizeof low);
    formatGeneral(hi, 9, high, sizeof high);
    std::snprintf(history, sizeof history, "HISTORY Starvane: BITPIX %d mapped, range %s to %s",
                  bitpix, low, high);
  } else {
    std::snprintf(history, sizeof history, "HISTORY Starvane: BITPIX %d mapped, no defined sample",
                  bitpix);
  }
  insert(nullptr, history);
  return count;
}

int64_t describeFloatImage(char* cards, int64_t count, int64_t room, int bitpix) {
  const int64_t end = findEnd(cards, count);
  for (int64_t i = 0; i < end; ++i) {
    char* card = cards + i * kCardBytes;
    if (keywordIs(card, "BITPIX"))
      setCardInteger(card, -32);
    else
      dropFloatScaling(card);
  }
  if (bitpix == -32) return count;
  char history[kCardBytes + 1], card[kCardBytes];
  std::snprintf(history, sizeof history,
                "HISTORY Starvane: BITPIX %d opened as 32-bit float physical values", bitpix);
  replaceCard(card, history);
  return insertCard(cards, count, room, findEnd(cards, count), card);
}

namespace {

bool printable(char c) { return c >= ' ' && c <= '~'; }

}  // namespace

int64_t mendHeader(char* cards, int64_t count, bool extension, CardMends* mends) {
  const int64_t end = findEnd(cards, count);
  if (end == count) return count;
  std::vector<bool> drop(size_t(end), false);
  for (int64_t i = 0; i < end; ++i) {
    char* card = cards + i * kCardBytes;
    bool changed = false, keyword = false;
    for (int c = 0; c < kCardBytes; ++c)
      if (!printable(card[c])) {
        card[c] = ' ';
        changed = true;
        keyword = keyword || c < 8;
      }
    // A keyword cannot be guessed back; the first card is judged by the
    // check that follows, which sets a header without it aside.
    if (keyword && i > 0) {
      drop[size_t(i)] = true;
      ++mends->dropped;
    } else if (changed) {
      ++mends->mended;
    }
  }
  char* endCard = cards + end * kCardBytes;
  for (int c = 3; c < kCardBytes; ++c)
    if (endCard[c] != ' ') {
      replaceCard(endCard, "END");
      ++mends->mended;
      break;
    }
  // The rest of END's block is fill, blanks for every reader.
  const int64_t blockEnd = (end / kCardsPerBlock + 1) * kCardsPerBlock;
  const int64_t fillEnd = blockEnd < count ? blockEnd : count;
  std::memset(endCard + kCardBytes, ' ', size_t(fillEnd - end - 1) * kCardBytes);
  if (end == 0) return 0;  // END alone: no card to order

  // The last of each mandatory keyword with a value, as the open reads the geometry.
  constexpr int kAxes = 1000;  // NAXIS1 .. NAXIS999
  std::vector<int64_t> axes(kAxes, -1);
  int64_t bitpix = -1, naxis = -1, pcount = -1, gcount = -1, xtension = 0;
  // A card with no integer value never wins over one with a value: the walk
  // that sizes the saved file would refuse it.
  auto valued = [&](int64_t i) {
    int64_t v;
    return strictInteger(cards + i * kCardBytes, &v);
  };
  auto take = [&](int64_t* slot, int64_t i) {
    if (*slot >= 0 && valued(*slot) && !valued(i)) {
      drop[size_t(i)] = true;
      ++mends->dropped;
      return;
    }
    if (*slot >= 0) {
      drop[size_t(*slot)] = true;
      ++mends->dropped;
    }
    *slot = i;
  };
  for (int64_t i = 1; i < end; ++i) {
    if (drop[size_t(i)]) continue;
    const char* card = cards + i * kCardBytes;
    const int axis = keywordNumber(card, "NAXIS");
    if (extension && keywordIs(card, "XTENSION")) {
      // The open takes the last as the extension's type.
      drop[size_t(xtension)] = true;
      ++mends->dropped;
      xtension = i;
    } else if (keywordIs(card, "SIMPLE") || keywordIs(card, "XTENSION")) {
      drop[size_t(i)] = true;
      ++mends->dropped;
    } else if (keywordIs(card, "BITPIX")) {
      take(&bitpix, i);
    } else if (keywordIs(card, "NAXIS")) {
      take(&naxis, i);
    } else if (axis > 0) {
      take(&axes[size_t(axis)], i);
    } else if (keywordIs(card, "PCOUNT")) {
      take(&pcount, i);
    } else if (keywordIs(card, "GCOUNT")) {
      take(&gcount, i);
    }
  }
  // A kept mandatory integer the lenient geometry reads but the walk that
  // sizes the saved file refuses (text after the value that is no comment,
  // no "= " before it, no digits): written as the number the open read. A
  // primary's PCOUNT or GCOUNT without one is no count of groups: dropped.
  auto rewrite = [&](int64_t* slot, bool droppable) {
    if (*slot < 0) return;
    char* card = cards + *slot * kCardBytes;
    int64_t v;
    if (strictInteger(card, &v)) return;
    if (droppable) {
      drop[size_t(*slot)] = true;
      ++mends->dropped;
      *slot = -1;
      return;
    }
    setCardInteger(card, lenientInteger(card));
    ++mends->mended;
  };
  rewrite(&bitpix, false);
  rewrite(&naxis, false);
  for (int n = 1; n < kAxes; ++n) rewrite(&axes[size_t(n)], false);
  rewrite(&pcount, !extension);
  rewrite(&gcount, !extension);
  std::vector<int64_t> order{xtension};
  std::vector<bool> placed(size_t(end), false);
  placed[size_t(xtension)] = true;
  auto place = [&](int64_t i) {
    if (i < 0) return;
    order.push_back(i);
    placed[size_t(i)] = true;
  };
  place(bitpix);
  place(naxis);
  for (int n = 1; n < kAxes; ++n) place(axes[size_t(n)]);
  if (extension) {
    place(pcount);
    place(gcount);
  }
  for (int64_t i = 1; i < end; ++i)
    if (!placed[size_t(i)] && !drop[size_t(i)]) order.push_back(i);
  if (int64_t(order.size()) == end) {
    bool same = true;
    for (int64_t i = 0; i < end && same; ++i) same = order[size_t(i)] == i;
    if (same) return end;
  }
  std::vector<char> header(size_t(end) * kCardBytes);
  std::memcpy(header.data(), cards, header.size());
  for (size_t k = 0; k < order.size(); ++k)
    std::memcpy(cards + k * kCardBytes, header.data() + size_t(order[k]) * kCardBytes, kCardBytes);
  const int64_t newEnd = int64_t(order.size());
  replaceCard(cards + newEnd * kCardBytes, "END");
  std::memset(cards + (newEnd + 1) * kCardBytes, ' ', size_t(fillEnd - newEnd - 1) * kCardBytes);
  return newEnd;
}

bool emptyPrimary(char* cards, int64_t count) {
  int64_t naxis = 0;
  if (lastInteger(cards, count, "NAXIS", &naxis) != 1 || naxis < 1) return false;
  for (int64_t n = 1; n <= naxis; ++n) {
    char keyword[32];
    numberedKeyword(keyword, sizeof keyword, "NAXIS", n);
    int64_t size = 0;
    if (lastInteger(cards, count, keyword, &size) != 1 || size < 1) return false;
  }
  const int64_t end = findEnd(cards, count);
  for (int64_t i = 0; i < end; ++i) {
    char* card = cards + i * kCardBytes;
    const int axis = keywordNumber(card, "NAXIS");
    if (keywordIs(card, "NAXIS")) {
      setCardInteger(card, 0);
    } else if (axis > 0) {
      char what[40];
      std::snprintf(what, sizeof what, "NAXIS%d %lld", axis, static_cast<long long>(lenientInteger(card)));
      commentOut(card, what, "Data not written.");
    } else if (keywordIs(card, "CHECKSUM") || keywordIs(card, "DATASUM")) {
      commentOut(card, card[0] == 'C' ? "CHECKSUM" : "DATASUM", "Stale after save.");
    }
  }
  return true;
}
