// The module's own message texts (the suite warnings and the about box come
// from the string table instead).
#pragma once

namespace messages {

constexpr const char kCaption[] = "Starvane";
constexpr const char kReportCaption[] = "Please report to starvane@example.org";
constexpr const char kNoMemory[] = "Failed to allocate memory";

// Refusals of headers the module cannot describe (printf formats).
constexpr const char kMissingKeyword[] = "Cannot open this FITS file: the header has no %s card";
constexpr const char kTooFewAxes[] = "Cannot open this FITS file: NAXIS %lld, an image needs 2 axes or more";
constexpr const char kTooManyAxes[] = "Cannot open this FITS file: NAXIS %lld exceeds 999";
constexpr const char kBadBitpix[] = "Cannot open this FITS file: BITPIX %lld is not supported";
constexpr const char kAxisRange[] = "Cannot open this FITS file: %s %lld is outside 1 to 32767";
constexpr const char kPlaneRange[] = "Cannot open this FITS file: NAXIS3 %lld is below 1";
constexpr const char kTooManyCards[] =
    "Cannot open this FITS file: %lld cards before END, more than %d";
constexpr const char kTooManyHeldCards[] =
    "Cannot open this FITS file: the primary and the image's headers hold %lld cards up to END, "
    "more than %d";
constexpr const char kRandomGroups[] =
    "Cannot open this FITS file: its primary HDU holds random groups (GROUPS = T), not an image";
constexpr const char kHeaderNotKept[] =
    "The FITS header could not be kept with this image: card %lld of %lld could not be handed to "
    "the host. A save writes a new header.";

// Archive layouts.
constexpr const char kNoImage[] =
    "no image in this file: the primary array is empty and no image extension follows";
constexpr const char kBadHdu[] = "Cannot open this FITS file: an extension's header is unusable: %s";
constexpr const char kBadPrimary[] = "Cannot open this FITS file: the primary header is unusable: %s";
constexpr const char kBadDataSize[] = "Cannot open this FITS file: the image's data cannot be sized: %s";
constexpr const char kBadTiles[] = "Cannot open this tile-compressed FITS image: %s";
// A script's choice of image or planes the file cannot answer.
constexpr const char kRequestMissing[] = "Cannot open this FITS file: %s asked; %s";
constexpr const char kRequestNoData[] =
    "Cannot open this FITS file: %s asked, and HDU %lld has no data; %s";
constexpr const char kRequestNotImage[] =
    "Cannot open this FITS file: %s asked, and HDU %lld is %s, not an image; %s";
constexpr const char kPlaneMissing[] =
    "Cannot open this FITS file: plane %lld asked; the image (HDU %lld) has %lld plane%s: %s";
constexpr const char kTooManyPlanes[] =
    "Cannot open every plane of this FITS image: it has %lld planes, more than the %d channels a "
    "document holds; open one plane at a time (planes 1 to %lld)";
constexpr const char kBadGzip[] = "Cannot open this gzip-compressed FITS file: %s";
// ^1 the byte count, ^2 what they are; the open goes on, as gzip's does.
constexpr const char kGzipTrailing[] =
    "This gzip-compressed FITS file holds %lld bytes after its compressed stream (%s); "
    "they were ignored, as gzip ignores them";

// Saving.
constexpr const char kBadSaveDepth[] =
    "Cannot save a %d-bit image as FITS: only 8- and 16-bit images and 32-bit float ones can be saved";
constexpr const char kBadSaveSize[] =
    "Cannot save a %d x %d image of %d planes as FITS: only images of a size of 1 or more can be "
    "saved";
constexpr const char kSaveTooManyCards[] =
    "Cannot save this image as FITS: its header would have %lld cards, more than %d";
// ^1 the source's path, ^2 why, ^3 a detail, ^4 what was not carried.
constexpr const char kNotCarried[] =
    "Only the image was saved: %s, the file it was opened from, %s%s, so %s were not carried";
// ^1 the source's path, ^2 its planes, ^3 ^4 the document's, ^5 why.
constexpr const char kPlanesNotCarried[] =
    "The other HDUs of %s were carried, but the cube was written with the document's planes "
    "alone, not its %lld: %d plane%s saved, as %s";
// ^1 the bytes left out, ^2 the source's path, ^3 why.
constexpr const char kTailNotCarried[] =
    "The last %lld byte%s of %s, the file the image was opened from, were not carried: %s";
constexpr const char kSaveBadHeader[] =
    "The FITS header kept with this image does not describe it (SIMPLE, BITPIX, NAXIS, NAXIS1, "
    "NAXIS2 and END are needed); a new header is written";
// The mends a save made to the kept header, in one box: the parts that apply.
constexpr const char kSavedAsFloat[] =
    "The image was saved as 32-bit float (BITPIX -32): edited values do not fit the original BITPIX "
    "with its BZERO, BSCALE and BLANK";
constexpr const char kExactRowsChanged[] =
    "Cannot save: the editor handed over other pixels the second time the save asked for them";
constexpr const char kSaveMendedHeader[] = "The FITS header kept with this image was mended to be written:";
constexpr const char kSaveMendedCards[] =
    " %lld card(s) mended (bytes that are not printable ASCII made blanks, short cards padded, END "
    "cleaned);";
constexpr const char kSaveDroppedCards[] =
    " %lld card(s) dropped (a keyword that is not text, or a mandatory keyword repeated);";
constexpr const char kSaveEmptyPrimary[] =
    " the primary array is not written (its header is kept with NAXIS 0, the axes as comments);";

}  // namespace messages
