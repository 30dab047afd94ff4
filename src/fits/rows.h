// Row conversions between FITS samples (big-endian) and host samples.
//
// The host image holds the file's stored values: 8-bit samples as stored,
// 16-bit samples as the stored signed value + 32768, whatever BZERO and
// BSCALE say (the kept header still says what they mean). Samples of more
// than 16 bits are mapped: their physical values' range onto 16 bits.
#pragma once

#include <cstdint>

// 16-bit big-endian samples to host samples: the signed value + 32768.
// `out` may be `big` itself: the samples are then converted in place.
void convertRow16(const unsigned char* big, int64_t count, uint16_t* out);

// One row of host samples encoded in place as FITS: 16-bit samples are
// written as u - 32768, big-endian; 8-bit rows stay as they are.
void encodeRow(void* row, int64_t samples, int sampleBytes);

// How the raw samples of mapped data become physical values.
struct Scaling32 {
  double bscale, bzero;
  bool hasBlank;
  int64_t blank;  // of integer data
};

// The physical range [lo, hi] of the defined samples of mapped data, and
// whether any were undefined (NaN, infinite or BLANK).
struct RangeMap {
  double lo, hi;
  bool any;        // a defined sample was seen
  bool undefined;  // an undefined sample was seen
};

// The lowest host value of a defined sample: 1 when undefined samples take 0.
inline int mappedFloor(const RangeMap& r) { return r.undefined ? 1 : 0; }

// Samples of `sampleBytes` (4 or 8) big-endian bytes into host order, in
// place; float infinities become NaN on the way.
void toHostOrder(unsigned char* bytes, int64_t count, int sampleBytes, bool isFloat);

// The range of the physical values of samples in host order, widened across
// calls.
struct RangeScan {
  bool byExtremes;  // raw extremes suffice for this scaling (32-bit data)
  int32_t lo, hi;   // raw extremes so far (lo > hi while none counts)
  bool undefined;   // a NaN or BLANK sample was seen among the extremes
  RangeMap range;   // the range so far, when not by extremes
};
RangeScan beginRangeScan(const Scaling32& s, int sampleBytes);
void widenRangeScan(RangeScan& scan, const unsigned char* samples, int64_t count,
                    int sampleBytes, bool isFloat, const Scaling32& s);
// The same over 4-byte samples as stored (big-endian), read in place and
// nothing written, for a scan by extremes (`scan.byExtremes`): the range
// equals the one found on the samples in host order.
void widenRangeScanStored(RangeScan& scan, const unsigned char* big, int64_t count, bool isFloat,
                          const Scaling32& s);
RangeMap finishRangeScan(const RangeScan& scan, bool isFloat, const Scaling32& s);

// Samples in host order mapped onto h0..65535 over `range`, rounded to
// nearest; undefined samples give 0 (h0 = mappedFloor(range)).
void mapRow(const unsigned char* samples, int64_t count, int sampleBytes, bool isFloat,
            const Scaling32& s, const RangeMap& range, uint16_t* out);

// The same over 4-byte samples as stored (big-endian), read in place: the
// output equals mapRow's on the samples put into host order.
void mapRowStored(const unsigned char* big, int64_t count, bool isFloat, const Scaling32& s,
                  const RangeMap& range, uint16_t* out);

// The same, one division a sample, as the mapping is defined: mapRow's
// output equals it bit for bit.
void mapRowExact(const unsigned char* samples, int64_t count, int sampleBytes, bool isFloat,
                 const Scaling32& s, const RangeMap& range, uint16_t* out);

// BSCALE and BZERO of the 16-bit image a mapping makes, such that
// (u - 32768) x BSCALE + BZERO gives lo at h0 and hi at 65535.
void mappedScaling(const RangeMap& range, double* bscale, double* bzero);

// Samples of `sampleBytes` (4 or 8) big-endian bytes to float32 physical
// values, BZERO + BSCALE x stored rounded once to float: NaN where a sample
// is undefined (a float NaN, or BLANK of integer data), infinities kept.
// Floats with BSCALE 1 and BZERO 0 keep their bits (a NaN's payload, the
// sign of a zero). `out` may be `big` itself for 4-byte samples.
void floatRow(const unsigned char* big, int64_t count, int sampleBytes, bool isFloat,
              const Scaling32& s, float* out);

// Float32 host samples encoded in place as FITS BITPIX -32 (big-endian),
// their bits unchanged.
void encodeFloatRow(void* row, int64_t samples);
