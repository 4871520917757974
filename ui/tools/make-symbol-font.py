#!/usr/bin/python3
# Builds ui/src/assets/fonts/veltaris-symbols.woff: a one-glyph font holding "＋" (U+FF0B,
# FULLWIDTH PLUS SIGN), which the add-account buttons show. Debian's default fonts have no
# glyph for it, so without this font the web view draws an empty box. The page loads the
# font for that one code point only (unicode-range in styles.css); every other character
# keeps the system font. The generated file is committed; run this again only to change it.
#
#   /usr/bin/python3 ui/tools/make-symbol-font.py      (needs python3-fonttools)
import os

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

UPM = 1000
ADVANCE = 1000  # fullwidth: one em
# The plus sits on the maths axis, centred in its em box, like the CJK fonts draw it.
CX, CY = 500, 340
ARM = 330
STROKE = 84


def rect(pen, x0, y0, x1, y1):
    # Clockwise, as TrueType outlines are.
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()


def plus_glyph():
    pen = TTGlyphPen(None)
    h = STROKE // 2
    rect(pen, CX - ARM, CY - h, CX + ARM, CY + h)          # the bar
    rect(pen, CX - h, CY - ARM, CX - h + STROKE, CY - h)   # the stem below it
    rect(pen, CX - h, CY + h, CX - h + STROKE, CY + ARM)   # and above it
    return pen.glyph()


def empty_glyph():
    return TTGlyphPen(None).glyph()


def main():
    fb = FontBuilder(UPM, isTTF=True)
    names = [".notdef", "uniFF0B"]
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0xFF0B: "uniFF0B"})
    fb.setupGlyf({".notdef": empty_glyph(), "uniFF0B": plus_glyph()})
    fb.setupHorizontalMetrics({".notdef": (ADVANCE, 0), "uniFF0B": (ADVANCE, CX - ARM)})
    fb.setupHorizontalHeader(ascent=880, descent=-120)
    fb.setupNameTable({"familyName": "Veltaris Symbols", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=880, sTypoDescender=-120, usWinAscent=880, usWinDescent=120)
    fb.setupPost()
    fb.font.flavor = "woff"
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "src", "assets", "fonts", "veltaris-symbols.woff")
    fb.save(os.path.normpath(out))
    print(os.path.normpath(out), os.path.getsize(out), "bytes")


if __name__ == "__main__":
    main()
