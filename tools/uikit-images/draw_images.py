#!/usr/bin/env python3
"""Draws the toolkit's button and shadow pictures into uikit/images.

Plain Python (zlib only): each picture is a stack of cells, each cell a
background plate and a glyph, rendered with 4 x 4 supersampling.
Run from the repository root: python3 tools/uikit-images/draw_images.py
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "..", "uikit", "images")
SS = 4


def write_png(path, w, h, pixels):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(bytes(pixels[y * w + x]))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def over(dst, src):
    """src over dst, both (r, g, b, a) floats 0..1, not premultiplied."""
    sa, da = src[3], dst[3]
    oa = sa + da * (1 - sa)
    if oa <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    return tuple((src[i] * sa + dst[i] * da * (1 - sa)) / oa for i in range(3)) + (oa,)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect_inside(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r and x0 <= px <= x1 and y0 <= py <= y1


def square_outline(px, py, x0, y0, x1, y1, t):
    inside_outer = x0 - t / 2 <= px <= x1 + t / 2 and y0 - t / 2 <= py <= y1 + t / 2
    inside_inner = x0 + t / 2 < px < x1 - t / 2 and y0 + t / 2 < py < y1 - t / 2
    return inside_outer and not inside_inner


def glyph_fn(kind, w, h):
    """A function (x, y) -> bool telling whether a point lies on the glyph."""
    s = min(w, h)
    cx, cy = w / 2, h / 2
    t = max(1.0, s / 14)
    if kind == "close":
        a = s * 0.2
        return lambda x, y: (seg_dist(x, y, cx - a, cy - a, cx + a, cy + a) <= t / 2
                             or seg_dist(x, y, cx - a, cy + a, cx + a, cy - a) <= t / 2)
    if kind == "min":
        a = s * 0.22
        return lambda x, y: abs(y - cy) <= t / 2 and cx - a <= x <= cx + a
    if kind == "max":
        a = s * 0.2
        return lambda x, y: square_outline(x, y, cx - a, cy - a, cx + a, cy + a, t)
    if kind == "restore":
        a = s * 0.16
        d = s * 0.07
        def f(x, y):
            front = square_outline(x, y, cx - a - d, cy - a + d, cx + a - d, cy + a + d, t)
            inside_front = cx - a - d < x < cx + a - d and cy - a + d < y < cy + a + d
            back = square_outline(x, y, cx - a + d, cy - a - d, cx + a + d, cy + a - d, t)
            return front or (back and not inside_front)
        return f
    if kind == "check":
        return lambda x, y: (seg_dist(x, y, w * 0.25, h * 0.52, w * 0.43, h * 0.7) <= t * 0.8
                             or seg_dist(x, y, w * 0.43, h * 0.7, w * 0.76, h * 0.32) <= t * 0.8)
    return lambda x, y: False


def hexc(text, alpha=1.0):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) / 255 for i in (0, 2, 4)) + (alpha,)


GLYPH = hexc("#C8CACF")
GLYPH_HOT = hexc("#FFFFFF")
GLYPH_OFF = hexc("#C8CACF", 0.35)
PLATE_HOVER = hexc("#FFFFFF", 0.14)
PLATE_DOWN = hexc("#FFFFFF", 0.24)
CLOSE_HOVER = hexc("#E5484D")
CLOSE_DOWN = hexc("#B8343A")

# state -> (plate colour or None, glyph colour)
STATES = {
    "normal": (None, GLYPH),
    "hover": (PLATE_HOVER, GLYPH_HOT),
    "pressed": (PLATE_DOWN, GLYPH_HOT),
    "disabled": (None, GLYPH_OFF),
    "close-hover": (CLOSE_HOVER, GLYPH_HOT),
    "close-pressed": (CLOSE_DOWN, GLYPH_HOT),
}


def render_cells(w, cell_h, cells, radius_ratio=0.12):
    """cells: list of (glyph kind, state). Stacked top to bottom."""
    h = cell_h * len(cells)
    pixels = []
    fns = [(glyph_fn(kind, w, cell_h), STATES[state]) for kind, state in cells]
    r = min(w, cell_h) * radius_ratio
    for y in range(h):
        index = y // cell_h
        fn, (plate, colour) = fns[index]
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    px = x + (sx + 0.5) / SS
                    py = y - index * cell_h + (sy + 0.5) / SS
                    c = (0.0, 0.0, 0.0, 0.0)
                    if plate and rounded_rect_inside(px, py, 0.5, 0.5, w - 0.5, cell_h - 0.5, r):
                        c = over(c, plate)
                    if fn(px, py):
                        c = over(c, colour)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = SS * SS
            a = acc[3] / n
            rgb = [acc[i] / acc[3] if acc[3] > 0 else 0 for i in range(3)]
            pixels.append(tuple(int(round(v * 255)) for v in rgb) + (int(round(a * 255)),))
    return w, h, pixels


def plate_image(w, h, colour, glyph=None, outline=None):
    fn = glyph_fn(glyph, w, h) if glyph else None
    pixels = []
    r = min(w, h) * 0.2
    for y in range(h):
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    px, py = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                    c = (0.0, 0.0, 0.0, 0.0)
                    if colour and rounded_rect_inside(px, py, 0.5, 0.5, w - 0.5, h - 0.5, r):
                        c = over(c, colour)
                    if outline and square_outline(px, py, 1.0, 1.0, w - 1.0, h - 1.0, 1.2):
                        c = over(c, outline)
                    if fn and fn(px, py):
                        c = over(c, GLYPH_HOT)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = SS * SS
            rgb = [acc[i] / acc[3] if acc[3] > 0 else 0 for i in range(3)]
            pixels.append(tuple(int(round(v * 255)) for v in rgb) + (int(round(acc[3] / n * 255)),))
    return w, h, pixels


def shadow(w, h, edge):
    """A soft shadow that fades over the outer edge pixels; the centre is clear."""
    pixels = []
    for y in range(h):
        for x in range(w):
            dx = max(edge - (x + 0.5), (x + 0.5) - (w - edge), 0)
            dy = max(edge - (y + 0.5), (y + 0.5) - (h - edge), 0)
            d = math.hypot(dx, dy)
            a = 0.0 if d == 0 or d >= edge else 0.32 * (1 - d / edge) ** 2
            pixels.append((0, 0, 0, int(round(a * 255))))
    return w, h, pixels


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "btn_close_n.png": render_cells(48, 48, [("close", "normal")]),
        "btn_close_o.png": render_cells(49, 48, [("close", "close-hover")]),
        "btn_close_d.png": render_cells(49, 48, [("close", "close-pressed")]),
        "btn_close_dis.png": render_cells(48, 48, [("close", "disabled")]),
        "btn_min_n.png": render_cells(49, 48, [("min", "normal")]),
        "btn_min_o.png": render_cells(49, 48, [("min", "hover")]),
        "btn_min_d.png": render_cells(49, 48, [("min", "pressed")]),
        "btn_min_dis.png": render_cells(49, 48, [("min", "disabled")]),
    }
    maximise = [("restore", "normal"), ("restore", "hover"), ("restore", "pressed"),
                ("max", "normal"), ("max", "hover"), ("max", "pressed")]
    pictures["btn_Normalmax.png"] = render_cells(20, 20, maximise)
    pictures["btn_SlimMax.png"] = render_cells(24, 24, maximise)
    four = lambda kind, hover, down: [(kind, "normal"), (kind, hover), (kind, down), (kind, "disabled")]
    pictures["btn_SlimClose.png"] = render_cells(24, 24, four("close", "close-hover", "close-pressed"))
    pictures["btn_SlimMin.png"] = render_cells(24, 24, four("min", "hover", "pressed"))
    pictures["btn_Normalclose.png"] = render_cells(20, 20, four("close", "close-hover", "close-pressed"))
    pictures["btn_Normalmin.png"] = render_cells(20, 20, four("min", "hover", "pressed"))
    pictures["shadow_common.png"] = shadow(58, 40, 9)
    pictures["btn_blue_normal.png"] = plate_image(72, 26, hexc("#2F80ED"))
    pictures["btn_blue_pressed.png"] = plate_image(72, 26, hexc("#1F5FB8"))
    pictures["btn_gray_normal.png"] = plate_image(72, 26, hexc("#5A5D66"))
    pictures["btn_gray_pressed.png"] = plate_image(72, 26, hexc("#43464D"))
    pictures["checkbox_normal.png"] = plate_image(14, 14, None, outline=hexc("#C8CACF"))
    pictures["checkbox_selected.png"] = plate_image(14, 14, hexc("#2F80ED"), glyph="check")
    for name, (w, h, pixels) in pictures.items():
        write_png(os.path.join(OUT, name), w, h, pixels)
        print(name, w, h)


if __name__ == "__main__":
    main()
