// Every text the legacy edition shows of its own (the suite warnings and the
// about box come from its string table).
#pragma once

namespace legacy {
namespace messages {

constexpr const char kOverwriteText[] = "Will Overwrite previous header!";
constexpr const char kOverwriteCaption[] = "STARVANE";

constexpr const char kHeaderCaption[] = "Header Check";
constexpr const char kNotFits[] = "Header Failure";

constexpr const char kTooBigText[] =
    "Cannot read headers > 11520 bytes. See my email address in about/plugin and call me for an "
    "update or chop your header to 11520 bytes";
constexpr const char kTooBigCaption[] = "Header Too Big";

// Refusals of headers this edition cannot describe (printf formats), shown
// under kHeaderCaption.
constexpr const char kMissingKeyword[] = "The header has no %s card";
constexpr const char kBadBitpix[] = "BITPIX %lld is not supported";
constexpr const char kAxisRange[] = "%s %lld is outside 1 to 32767";

// Saving.
constexpr const char kSaveCaption[] = "STARVANE";
constexpr const char kBadSaveImage[] =
    "Cannot save this image as FITS (depth %d, %d planes, mode %d, %d x %d): only one-plane 8- "
    "and 16-bit grayscale images of a size of 1 or more can be saved";
// One box for every mend of the held header before it is written.
constexpr const char kMendedHeader[] = "The held FITS header was mended to be written:";
constexpr const char kMendedCards[] =
    " %lld card(s) mended (bytes that are not printable ASCII made blanks, END cleaned);";
constexpr const char kDroppedCards[] =
    " %lld card(s) dropped (a keyword that is not text, or a mandatory keyword repeated);";
constexpr const char kAddedNaxis[] = " the missing NAXIS card added;";

// The identification card's maker text: exactly 47 characters.
constexpr const char kMakerText[] = "Quillmark Starvane 1998 <starvane@example.org> ";

}  // namespace messages
}  // namespace legacy
