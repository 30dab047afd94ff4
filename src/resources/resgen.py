#!/usr/bin/env python3
"""The resources of both editions, from this one description.

Writes, for one edition, into an output folder:
  pipl.bin, aete.bin   the property list and terminology, byte for byte
  resources.rc         the Windows resource script (PIPL, AETE, STRINGTABLE)
  resources_posix.cpp  the same bytes for other systems: PIPL and AETE in
                       named sections that a host reads from the library file
                       without running it, and the string table
"""
import argparse
import os
import struct

LANGUAGE = 3081  # English (Australia)
RESOURCE_ID = 16000


def code(text):
    """A four-character code stored as a little-endian int32 whose top byte is its first character."""
    assert len(text) == 4
    return struct.pack('<I', int.from_bytes(text.encode('latin-1'), 'big'))


def counted(text):
    data = text.encode('cp1252')
    assert len(data) < 256
    return bytes([len(data)]) + data


def prop(key, data):
    padded = data + b'\0' * (-len(data) % 4)
    return code('8BIM') + code(key) + struct.pack('<ii', 0, len(padded)) + padded


def ext_codes(exts):
    return b''.join(e.ljust(4).encode('ascii') for e in exts)


# The format-module interface the plug-ins speak, 1.0: a host checks it
# against its own, so it stays whatever the project's version.
INTERFACE_VERSION = 1 << 16 | 0


def pipl(name, hstm, types_key, exts, read_only_exts=()):
    props = [
        prop('kind', code('8BIF')),
        prop('name', counted(name)),
        prop('vers', struct.pack('<i', INTERFACE_VERSION)),
        prop('wx86', b'ENTRYPOINT\0'),
        prop('hstm', hstm),
        prop('mode', bytes([0xFF, 0xC0, 0x00, 0x00])),
        prop('enbl', b'true' + b'\0' * 4),
        prop('fmTC', code('8B1F') + code('8BIM')),
        prop(types_key, code('8B1F') + code('    ')),
        prop('RdEx', ext_codes(list(exts) + list(read_only_exts))),
        prop('WrEx', ext_codes(exts)),
        prop('fmtf', bytes([0x78])),
        prop('mxsz', struct.pack('<hh', 32767, 32767)),
        prop('mxch', struct.pack('<12h', 1, *([24] * 11))),
    ]
    return struct.pack('<hii', 1, 0, len(props)) + b''.join(props)


def hstm(class_code, scope):
    data = struct.pack('<i', 0) + code(class_code) + code('null') + struct.pack('<h', RESOURCE_ID)
    return data + scope.encode('ascii') + b'\0'


# What the main edition's open takes from a script, after the three
# properties the class has always had (whose bytes stay).
OPEN_KEYS = [
    ('HDU', 'HDU ', 'long', 'HDU to open: 0 the primary, n the n-th extension'),
    ('extension name', 'EXTN', 'TEXT', 'EXTNAME of the image to open'),
    ('extension version', 'EXTV', 'long', 'EXTVER of the image, where names repeat'),
    ('planes', 'plns', 'long', 'plane P of a cube, or 0 for every plane'),
    ('float modes', 'fl32', 'long', 'image modes the host holds as 32-bit floats, bit 1 << mode each'),
]


def aete(suite_name, suite_desc, suite_code, class_name, class_code, class_desc, flags, extra=()):
    out = struct.pack('<hBBhhh', 1, 1, 0, 0, 0, 1)
    out += counted(suite_name) + counted(suite_desc) + code(suite_code)
    out += struct.pack('<hhhh', 1, 1, 0, 1)
    out += counted(class_name) + code(class_code) + counted(class_desc)
    properties = [
        ('<Inheritance>', 'c@#^', 'Fmt ', 'parent class format'),
        ('foo', 'fooB', 'bool', 'foobar'),
        ('bar', 'barF', 'bool', 'foobar'),
    ] + list(extra)
    out += struct.pack('<h', len(properties))
    for pname, pcode, ptype, pdesc in properties:
        out += counted(pname) + code(pcode) + code(ptype) + counted(pdesc) + struct.pack('<H', flags)
    out += struct.pack('<hhh', 0, 0, 0)
    return out


NEEDS_VERSION = 'This plug-in requires Adobe Photoshop\u00ae ^1 or later functionality.'
INCOMPATIBLE = 'This plug-in is incompatible with this version of the host program.'


def editions(version):
    """Both editions' resources; `version` is the project's, from CMakeLists.txt."""
    return {
        'main': dict(
            pipl=pipl('Starvane', hstm('FITS', 'Quillmark Starvane') + b'\0' * 3, 'fftT',
                      # Tile-compressed (fpack) and gzipped files both ways: a save
                      # writes the layout its name asks.
                      ['FTS', 'FIT', 'FITS', 'FI*', 'FZ', 'GZ']),
            pipl_size=410,
            aete=aete('Quillmark plug-ins', 'Quillmark plug-ins', 'FITS', ' Starvane', 'FITS',
                      'A FITS Format Plugin for PC Photoshop', 0x1000, OPEN_KEYS),
            aete_size=534,  # 206, 242 for the open's four keys, 86 for the float modes
            strings={
                16000: 'Starvane\n\nVersion ' + version + ' (January 2027)\n\n'
                       'A FITS image format plug-in for Adobe Photoshop 5 or later on PCs.\n',
                16001: 'Starvane',
                16992: NEEDS_VERSION,
                16993: INCOMPATIBLE,
            },
        ),
        'legacy': dict(
            pipl=pipl('FITS', hstm('simP', '') + b'\0' * 5, 'RdTy', ['FTS', 'FIT']),
            pipl_size=358,
            aete=aete('Quillmark', 'Legacy FITS format plug-in', 'sdK4', 'Quillmark Starvane', 'simP',
                      'FITS plug-in', 0),
            aete_size=None,
            strings={
                16000: 'FITS\n\nVersion 1.5a This Release 03-05-98\n'
                       'Quillmark Starvane legacy edition\n'
                       'Contact: starvane@example.org\n\n'
                       'A plug-in image format module that reads and writes a subset of FITS '
                       'formatted files in Adobe Photoshop\u00ae.\n',
                16001: 'FITS',
                16992: NEEDS_VERSION,
                16993: INCOMPATIBLE,
            },
        ),
    }


def c_bytes(data):
    return ', '.join('0x%02x' % b for b in data)


def c_string(text):
    out = ''
    for b in text.encode('cp1252'):
        if b == 0x0A:
            out += '\\n'
        elif b in (0x22, 0x5C):
            out += '\\' + chr(b)
        elif 0x20 <= b < 0x7F:
            out += chr(b)
        else:
            out += '\\x%02x""' % b
    return '"' + out + '"'


def rc_string(text):
    out = ''
    for b in text.encode('cp1252'):
        if b == 0x0A:
            out += '\\n'
        elif b == 0x22:
            out += '""'
        elif b == 0x5C:
            out += '\\\\'
        elif 0x20 <= b < 0x7F:
            out += chr(b)
        else:
            out += '\\x%02x' % b
    return '"' + out + '"'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--edition', choices=('legacy', 'main'), required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--version', required=True, help='the project version, MAJOR.MINOR.PATCH')
    args = ap.parse_args()
    ed = editions(args.version)[args.edition]
    assert len(ed['pipl']) == ed['pipl_size'], len(ed['pipl'])
    if ed['aete_size'] is not None:
        assert len(ed['aete']) == ed['aete_size'], len(ed['aete'])
    for text in ed['strings'].values():
        assert len(text.encode('cp1252')) <= 254

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, 'pipl.bin'), 'wb') as f:
        f.write(ed['pipl'])
    with open(os.path.join(args.out, 'aete.bin'), 'wb') as f:
        f.write(ed['aete'])

    lang = 'LANGUAGE 0x%02x, 0x%02x' % (LANGUAGE & 0x3FF, LANGUAGE >> 10)
    rc = ['#pragma code_page(1252)', lang,
          '%d PIPL "pipl.bin"' % RESOURCE_ID,
          '%d AETE "aete.bin"' % RESOURCE_ID,
          'STRINGTABLE', 'BEGIN']
    rc += ['  %d, %s' % (i, rc_string(t)) for i, t in sorted(ed['strings'].items())]
    rc += ['END', '']
    with open(os.path.join(args.out, 'resources.rc'), 'w', encoding='ascii', newline='\n') as f:
        f.write('\n'.join(rc))

    cpp = ['// Generated by resgen.py; do not edit.',
           '#include "platform/platform.h"', '',
           '__attribute__((section(".starvane.PIPL.%d"), used, aligned(1)))' % RESOURCE_ID,
           'extern const unsigned char kPropertyList[] = {%s};' % c_bytes(ed['pipl']),
           '__attribute__((section(".starvane.AETE.%d"), used, aligned(1)))' % RESOURCE_ID,
           'extern const unsigned char kTerminology[] = {%s};' % c_bytes(ed['aete']),
           '', 'const ModuleString kModuleStrings[] = {']
    cpp += ['    {%d, %s},' % (i, c_string(t)) for i, t in sorted(ed['strings'].items())]
    cpp += ['    {0, nullptr},', '};', '']
    with open(os.path.join(args.out, 'resources_posix.cpp'), 'w', encoding='ascii') as f:
        f.write('\n'.join(cpp))


if __name__ == '__main__':
    main()
