#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: small FITS files, valid and
broken, for the two open targets (open/), and documents for the save target
(save/: the input layout is described in save_main_fuzzer.cpp).

Usage: make_corpus.py OUTDIR
"""
import gzip
import io
import os
import struct
import sys

CARD, BLOCK = 80, 2880


def card(text):
    return text[:CARD].ljust(CARD).encode("latin-1")


def kv(key, value, comment=""):
    text = key.ljust(8) + "= " + str(value).rjust(20)
    if comment:
        text += " / " + comment
    return card(text)


def pad(data, fill=b" "):
    return data + fill * (-len(data) % BLOCK)


def header(cards, end=True):
    raw = b"".join(cards) + (card("END") if end else b"")
    return pad(raw)


def image(bitpix, axes, extra=(), data=None, end=True):
    cards = [kv("SIMPLE", "T"), kv("BITPIX", bitpix), kv("NAXIS", len(axes))]
    cards += [kv("NAXIS%d" % (i + 1), n) for i, n in enumerate(axes)]
    cards += list(extra)
    count = 1
    for n in axes:
        count *= n
    if data is None:
        data = bytes((i * 37) & 0xFF for i in range(count * (abs(bitpix) // 8)))
    return header(cards, end) + pad(data, b"\0")


def comments(n, text="filler"):
    return [card("COMMENT %s %d" % (text, i)) for i in range(n)]


def open_corpus():
    be16 = lambda vals: b"".join(struct.pack(">h", v) for v in vals)
    be32 = lambda vals: b"".join(struct.pack(">i", v) for v in vals)
    bef = lambda vals: b"".join(struct.pack(">f", v) for v in vals)
    good8 = image(8, [4, 4])
    files = {
        "gray8": good8,
        "gray16_bzero": image(16, [3, 2], [kv("BZERO", "32768.0"), kv("BSCALE", "1.0")],
                              be16([-32768, -1, 0, 1, 32767, 5])),
        "gray16_unsigned": image(16, [2, 2], [], be16([-1, -32768, 1, 0])),
        "gray16_scaled": image(16, [2, 1], [kv("BSCALE", "0.5"), kv("BZERO", "-100")], be16([3, 400])),
        "int32_blank": image(32, [3, 1], [kv("BLANK", -999)], be32([-10, 10, -999])),
        "float_nan": image(-32, [3, 1], [], bef([1.0, float("nan"), 3.0])),
        # Float documents: undefined, infinite, huge, tiny and negative zero samples.
        "float_specials": image(-32, [4, 2], [kv("DATAMIN", "-3.4E38")],
                                bef([float("nan"), float("inf"), float("-inf"), 3.4028235e38,
                                     -3.4028235e38, 1e-45, -0.0, 1e30])),
        "float_scaled_cube": image(-32, [2, 1, 3], [kv("BSCALE", "2.0"), kv("BZERO", "-1.5")],
                                   bef([1.0, float("nan"), 1e38, -1e38, 0.5, float("inf")])),
        "double_huge": image(-64, [3, 1], [],
                             struct.pack(">3d", 1e300, -1e39, float("nan"))),
        "int64_blank": image(64, [2, 2], [kv("BLANK", -1)], struct.pack(">4q", -1, 2 ** 62, -(2 ** 63), 7)),
        "cube8": image(8, [2, 1, 3]),
        "cube16_5planes": image(16, [1, 1, 5], [kv("BZERO", 32768)]),
        "cube_2planes": image(8, [2, 1, 2]),
        "naxis4": image(16, [1, 2, 2, 2]),
        "two_blocks": image(8, [2, 2], comments(40)),
        "end_at_35": image(8, [2, 2], comments(30)),
        "four_blocks": image(8, [2, 2], comments(36 * 4 - 6)),
        "five_blocks": image(8, [2, 2], comments(36 * 4 + 10)),
        "ident_quoted": image(8, [1, 1], [card("STARVANE= 'Photoshop Plugin 0.9'")]),
        "ident_unquoted": image(8, [1, 1], [card("STARVANE= Photoshop Plugin 0.9")]),
        "range_cards": image(16, [2, 1], [kv("DATAMIN", 0), kv("DATAMAX", 9), kv("RANGE", 9),
                                          kv("CHECKSUM", "'x'"), kv("BUNIT", "'ADU'")]),
        "text_after_end": header([kv("SIMPLE", "T"), kv("BITPIX", 8), kv("NAXIS", 2),
                                  kv("NAXIS1", 1), kv("NAXIS2", 1), card("END"),
                                  card("GARBAGE = 'after the end'")], end=False) + pad(b"q", b"\0"),
        "nul_card": image(8, [1, 1], [b"\0" + b"Z" * 79]),
        "empty": b"",
        "short_card": b"SIMPLE  =                    T",
        "not_fits": card("XTENSION= 'IMAGE   '") + b" " * 2800,
        "png": b"\x89PNG\r\n\x1a\n" + b"\0" * 200,
        "no_end": header([kv("SIMPLE", "T"), kv("BITPIX", 8), kv("NAXIS", 2),
                          kv("NAXIS1", 4), kv("NAXIS2", 4)], end=False),
        "cut_in_header": good8[:1000],
        "cut_in_data": good8[:BLOCK + 10],
        "bitpix_64": image(64, [1, 1]),
        "bitpix_12": image(12, [1, 1], data=b"\0\0"),
        "naxis_1": image(8, [4]),
        "naxis1_0": image(8, [0, 4], data=b""),
        "naxis1_40000": image(8, [40000, 1], data=b""),
        "naxis2_huge": image(16, [2, 2147483647], data=b""),
        # Described by the plug-in, then refused by the harness's size limit.
        "larger_than_the_harness_takes": image(8, [32767, 32767], data=b""),
        "no_naxis2": header([kv("SIMPLE", "T"), kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 4)]),
        "cube_no_naxis3": header([kv("SIMPLE", "T"), kv("BITPIX", 8), kv("NAXIS", 3),
                                  kv("NAXIS1", 4), kv("NAXIS2", 4)]),
        "long_digits": image(8, [1, 1], [card("BZERO   = 123456789012345678901234567890")]),
        "big_exponent": image(16, [1, 1], [kv("BSCALE", "1.0E+999"), kv("BZERO", "-1E-999")],
                              be16([7])),
    }
    files.update(archive_corpus(be16))
    return files


def string(key, value):
    return card(key.ljust(8) + "= '" + value.ljust(8) + "'")


def empty_primary():
    return header([kv("SIMPLE", "T"), kv("BITPIX", 8), kv("NAXIS", 0), kv("EXTEND", "T")])


def tiled(codec, tiles, zbitpix=16, columns=4, extra=()):
    """An empty primary and a tile-compressed image of one tile a row: the
    BINTABLE's descriptors (count, offset) and its heap."""
    descriptors, heap = b"", b""
    for t in tiles:
        descriptors += struct.pack(">ii", len(t), len(heap))
        heap += t
    cards = [string("XTENSION", "BINTABLE"), kv("BITPIX", 8), kv("NAXIS", 2), kv("NAXIS1", 8),
             kv("NAXIS2", len(tiles)), kv("PCOUNT", len(heap)), kv("GCOUNT", 1), kv("TFIELDS", 1),
             string("TTYPE1", "COMPRESSED_DATA"), string("TFORM1", "1PB(%d)" % max(len(t) for t in tiles)),
             kv("ZIMAGE", "T"), kv("ZBITPIX", zbitpix), kv("ZNAXIS", 2), kv("ZNAXIS1", columns),
             kv("ZNAXIS2", len(tiles)), kv("ZTILE1", columns), kv("ZTILE2", 1),
             string("ZCMPTYPE", codec)] + list(extra)
    return empty_primary() + header(cards) + pad(descriptors + heap, b"\0")


def archive_corpus(be16):
    row = be16([1, -2, 300, -32768])
    gz = lambda data: gzip.compress(data, mtime=0)
    files = {
        "mef_image": empty_primary() + header([string("XTENSION", "IMAGE"), kv("BITPIX", 16), kv("NAXIS", 2),
                                               kv("NAXIS1", 2), kv("NAXIS2", 2), kv("PCOUNT", 0),
                                               kv("GCOUNT", 1)]) + pad(be16([1, 2, 3, 4]), b"\0"),
        "mef_nothing_after": empty_primary(),
        "tiles_gzip1": tiled("GZIP_1", [gz(row), gz(row)]),
        "tiles_nocompress": tiled("NOCOMPRESS", [row, row[::-1]]),
        "tiles_short_tile": tiled("GZIP_1", [gz(row[:6]), gz(row)]),
        "tiles_hcompress": tiled("HCOMPRESS_1", [row]),
        "tiles_bad_zbitpix": tiled("NOCOMPRESS", [row], zbitpix=12),
        "tiles_float_quantized": tiled("GZIP_1", [gz(struct.pack(">4i", 1, 2, 3, -2147483647))], zbitpix=-32,
                                       extra=[string("ZQUANTIZ", "SUBTRACTIVE_DITHER_1"), kv("ZDITHER0", 7),
                                              kv("ZSCALE", "0.5"), kv("ZZERO", "10.0"),
                                              kv("ZBLANK", -2147483647)]),
    }
    files["gzip_plain"] = gz(image(16, [3, 2], [kv("BZERO", "32768.0")], be16([-32768, -1, 0, 1, 32767, 5])))
    files["gzip_tiles"] = gz(files["tiles_gzip1"])
    files["gzip_cut"] = gz(image(8, [40, 40]))[:60]
    # A damaged trailer, found only once the rows are inflated.
    sound = gz(image(16, [3, 2], [], be16([1, 2, 3, 4, 5, 6])))
    files["gzip_bad_crc"] = sound[:-8] + bytes([sound[-8] ^ 0xFF]) + sound[-7:]
    files["gzip_bad_length"] = sound[:-4] + bytes([sound[-4] ^ 0x01]) + sound[-3:]
    files["gzip_trailer_cut"] = sound[:-3]
    try:  # the peers' own codecs, where astropy is at hand
        import numpy as np
        from astropy.io import fits
        data = (np.arange(48, dtype=np.int16).reshape(6, 8) * 37) % 500
        for codec in ("RICE_1", "PLIO_1", "GZIP_2"):
            out = io.BytesIO()
            fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=codec)]).writeto(out)
            files["tiles_astropy_" + codec.lower()] = out.getvalue()
        # HCOMPRESS_1: lossless; lossy and smoothed; a quantised float image.
        hcompress = {
            "tiles_astropy_hcompress_1": (data, {}),
            "tiles_astropy_hcompress_scale_smooth": (data * 3, dict(hcomp_scale=4, hcomp_smooth=1, tile_size=[4, 6])),
            "tiles_astropy_hcompress_float": (data.astype(np.float32) / 7, dict(hcomp_scale=2, quantize_method=1)),
        }
        for name, (pixels, kw) in hcompress.items():
            out = io.BytesIO()
            fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(pixels, compression_type="HCOMPRESS_1", **kw)]).writeto(out)
            files[name] = out.getvalue()
    except ImportError:
        pass
    return files


def save_corpus(open_files):
    # Byte 0 of the save input for each kind: planes - 1, then the depth's
    # index (0: 8 bits, 1: 16 bits, 10 and 11: 32-bit float, 12 to 15
    # invalid) from bit 2, the mode's variant from bit 6.
    kinds = {"gray8": 0x00, "gray16": 0x04, "gray_mode16": 0x44, "rgb8": 0x02,
             "rgb16": 0x06, "two8": 0x01, "cmyk8": 0x03, "two16": 0x05,
             "gray32": 0x28, "rgb32": 0x2A, "two32": 0x2D, "multi32": 0xAB,
             "depth0": 0x30, "depth24": 0x38}

    def doc(kind, columns, rows, resources, room=None, fail=0, pattern=2):
        out = bytes([kinds[kind]]) + struct.pack("<HH", columns, rows)
        out += bytes([0 if room is None else 0x80 | room, fail, pattern])
        for r in resources:
            if len(r) >= 255:
                out += b"\xff" + struct.pack("<H", len(r))
            else:
                out += bytes([len(r)])
            out += r
        return out

    def cards_of(fits):
        head = fits[: fits.index(b"END     ") // BLOCK * BLOCK + BLOCK]
        return [head[i:i + CARD] for i in range(0, len(head), CARD)]

    def counted(c):
        # The earlier form: the length stands for column 0.
        return c[1:1 + c[0]]

    gray8 = cards_of(open_files["gray8"])
    gray16 = cards_of(open_files["gray16_bzero"])
    two = cards_of(open_files["two_blocks"])
    cube = cards_of(open_files["cube8"])
    late = [gray8[0]] + [card("COMMENT early %d" % i) for i in range(40)] + gray8[1:5] + [card("END")]
    return {
        "no_resources": doc("gray8", 4, 4, []),
        "gray8": doc("gray8", 4, 4, gray8),
        "gray16_bzero": doc("gray16", 3, 2, gray16),
        "gray16_from_8": doc("gray_mode16", 5, 3, gray8),
        "two_blocks": doc("gray8", 2, 2, two),
        "cube_to_gray": doc("gray8", 2, 1, cube),
        "gray_to_rgb": doc("rgb8", 2, 2, gray8),
        "rgb16": doc("rgb16", 2, 2, cube),
        "four_planes": doc("cmyk8", 2, 2, cube),
        "geometry_late": doc("gray8", 3, 3, late),
        "counted_form": doc("gray8", 4, 4, [counted(c) for c in gray8]),
        "odd_lengths": doc("gray8", 2, 2, [gray8[0], b"", b"x" * 300, gray8[1][:40]] + gray8[2:]),
        "short_write": doc("gray16", 8, 8, gray16, room=15),
        "end_first_block_full": doc("rgb16", 1, 1, cards_of(open_files["end_at_35"])),
        # Sizes up to the host's limit: the room ends these in the header or the data.
        "widest_row": doc("gray16", 32767, 1, gray16),
        "wide_cut_off": doc("gray16", 32767, 3, gray16),
        "tallest": doc("gray8", 2, 32767, gray8),
        "largest_four_planes": doc("cmyk8", 32767, 32767, cube, room=100),
        "one_block_room": doc("rgb8", 32767, 32767, cube, room=24),
        "largest_in_header": doc("rgb16", 32767, 32767, two, room=10),
        "fits_its_room": doc("rgb16", 90, 90, cube),
        "extreme_samples": doc("two16", 17, 9, gray16, pattern=1),
        "zero_samples": doc("rgb16", 9, 17, [], pattern=0),
        "cancelled_midway": doc("gray16", 64, 64, gray16, fail=20),
        "float_gray": doc("gray32", 5, 3, cards_of(open_files["float_specials"])),
        "float_from_16": doc("gray32", 4, 2, gray16),
        "float_scaled_header": doc("rgb32", 2, 1, cards_of(open_files["float_scaled_cube"])),
        "float_two_planes": doc("two32", 3, 3, cube),
        "float_four_planes": doc("multi32", 2, 2, cube),
        "float_all_undefined": doc("gray32", 6, 2, [], pattern=1),
        "float_widest_row": doc("gray32", 32767, 1, gray16),
        "float_cancelled": doc("gray32", 40, 40, [], fail=7),
        "invalid_depth": doc("depth24", 4, 4, gray8),
        "zero_depth": doc("depth0", 4, 4, []),
    }

def main():
    out = sys.argv[1]
    opened = open_corpus()
    for folder, files in (("open", opened), ("save", save_corpus(opened))):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(out, folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
