// Which HDU of a file is the image to open, and what each HDU holds, told
// from its header alone: the choice a host's script makes (by number, or by
// EXTNAME and EXTVER), the default choice, and the listing a refusal shows.
#pragma once

#include <cstddef>
#include <cstdint>

// What a script asks of an open. Unset fields leave the default.
struct ImageRequest {
  bool byNumber;        // 'HDU ': 0 the primary, n the n-th extension
  int64_t number;
  bool byName;          // 'EXTN': EXTNAME, ignoring case and trailing blanks
  char name[72];
  bool byVersion;       // 'EXTV': EXTVER, where names repeat
  int64_t version;
  bool planesGiven;     // 'plns': P >= 1 one plane, 0 every plane
  int64_t planes;
  // 'fl32': the image modes in which the host holds 32-bit float samples, a
  // bit (1 << mode) each; 0 when it does not say (every open is 16-bit).
  int64_t floatModes;

  bool namesImage() const { return byNumber || byName || byVersion; }
};

enum class HduKind {
  empty,       // no data
  image,       // a primary array or IMAGE extension with data
  compressed,  // a tile-compressed image (BINTABLE with ZIMAGE = T)
  table,       // ASCII or binary table
  other,       // random groups, an unknown extension, or an image of fewer than 2 axes
};

constexpr int kHduMostAxes = 9;  // axes kept for the listing; all count for `planes`

struct HduSummary {
  int64_t index;           // 0 the primary
  HduKind kind;
  char extname[72];        // empty when the header has none
  bool hasExtver;
  int64_t extver;          // 1 when the header has none
  int64_t bitpix;          // the image's (ZBITPIX of a compressed one)
  int64_t naxis;           // the image's axes (ZNAXIS of a compressed one)
  int64_t axes[kHduMostAxes];
  // The planes of an image: NAXIS3 x NAXIS4 x ..., counted as the data lie
  // (as astropy flattens them), 1 for two axes, saturating.
  int64_t planes;
  char algorithm[24];      // ZCMPTYPE of a compressed image
  char xtension[24];       // XTENSION of an extension
};

// What the header of HDU `index` says of it; `dataBytes` as the header
// states them (the table's bytes for a compressed image).
HduSummary summarizeHdu(int64_t index, const char* cards, int64_t cardCount, int64_t dataBytes);

// The planes of the image whose header is `cards`: NAXIS3 x NAXIS4 x ...
// (ZNAXISn of a tile-compressed one, `compressed`), each the last of its
// keyword before END, counted as the data lie (as astropy flattens them), 1
// for two axes, saturating at INT64_MAX. False when NAXIS or one of those
// axes is missing, not an integer, or negative; `planes` then counts such an
// axis as 0.
bool countPlanes(const char* cards, int64_t cardCount, bool compressed, int64_t* planes);

// Whether the open takes this HDU as its image: a primary array or IMAGE
// extension with data of two axes or more, or a tile-compressed image of two
// axes or more. An HDU a script names (`named`) is taken too when its header
// says it is an image with data (a primary or an IMAGE extension), so that the
// header's checks tell what is wrong with it.
bool opensAsImage(const HduSummary& hdu, bool named);

// Whether the open takes this HDU when no script names one, asked of each
// HDU in file order until one answers yes: the primary when it has data
// (its header's checks then tell whether it can be opened), else the first
// extension that opensAsImage. The module's walk and a host's listing ask
// this one question, so that what a listing marks is what opens.
bool opensByDefault(const HduSummary& hdu);

// Whether the request names this HDU (its number, or its EXTNAME and EXTVER).
bool requestNames(const ImageRequest& request, const HduSummary& hdu);

// "SCI,2 2048 x 4096 16-bit RICE_1", "(no data)", "CATALOG table": the HDU in
// a few words, without its number. Answers the length written.
size_t describeHdu(const HduSummary& hdu, char* out, size_t outBytes);
// "SCI,2" or "" : how the HDU is named.
size_t hduName(const HduSummary& hdu, char* out, size_t outBytes);
// The request in words: "HDU 5", "EXTNAME 'SCI'", "EXTNAME 'SCI' EXTVER 2".
size_t describeRequest(const ImageRequest& request, char* out, size_t outBytes);

// The listing of a whole file, built as the walk meets each HDU:
// "4 HDUs: 0 (no data), 1 SCI 2048 x 4096 16-bit, ...". Long listings are cut
// with "..." while still counting every HDU.
struct HduListing {
  int64_t count;
  size_t length;
  bool cut;
  char text[1200];
};
void listingBegin(HduListing& listing);
void listingAdd(HduListing& listing, const HduSummary& hdu);
// "this file has 4 HDUs: 0 (no data), 1 ..." into `out`.
size_t listingText(const HduListing& listing, char* out, size_t outBytes);
