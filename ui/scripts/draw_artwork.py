#!/usr/bin/python3
"""Draws the program's icons (config/icons/) and the product logo (ui/src/assets/logo.png).

A receipt printer on a dark rounded square. Run by hand after changing the drawing; the results
are committed. Needs Pillow (Debian: python3-pil).
"""
from pathlib import Path

from PIL import Image, ImageDraw

ROOT = Path(__file__).resolve().parents[2]
ICONS = ROOT / "config" / "icons"
LOGO = ROOT / "ui" / "src" / "assets" / "logo.png"

CANVAS = 1024
BACKGROUND = (23, 23, 23, 255)
PAPER = (250, 250, 250, 255)
INK = (38, 38, 38, 255)
BODY = (229, 229, 229, 255)
SLOT = (64, 64, 64, 255)
LIGHT = (34, 197, 94, 255)


def draw(with_background: bool = True) -> Image.Image:
    """The artwork at 1024 x 1024; smaller sizes are scaled down from it."""
    image = Image.new("RGBA", (CANVAS, CANVAS), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    if with_background:
        d.rounded_rectangle((32, 32, 992, 992), radius=200, fill=BACKGROUND)
    # The receipt coming out of the top, with printed lines.
    d.rectangle((312, 150, 712, 520), fill=PAPER)
    for i, right in enumerate((640, 600, 660, 560)):
        top = 210 + i * 62
        d.rounded_rectangle((372, top, right, top + 26), radius=13, fill=INK)
    # The printer body, its paper slot and its status light.
    d.rounded_rectangle((172, 450, 852, 850), radius=72, fill=BODY)
    d.rounded_rectangle((272, 520, 752, 572), radius=26, fill=SLOT)
    d.ellipse((712, 710, 782, 780), fill=LIGHT)
    return image


def scaled(image: Image.Image, size: int) -> Image.Image:
    return image.resize((size, size), Image.Resampling.LANCZOS)


def main() -> None:
    ICONS.mkdir(parents=True, exist_ok=True)
    art = draw()
    scaled(art, 32).save(ICONS / "32x32.png", optimize=True)
    scaled(art, 128).save(ICONS / "128x128.png", optimize=True)
    scaled(art, 256).save(ICONS / "128x128@2x.png", optimize=True)
    scaled(art, 256).save(
        ICONS / "icon.ico", sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]
    )
    scaled(art, 1024).save(ICONS / "icon.icns")
    # The tray shows the printer alone, without the square behind it.
    scaled(draw(with_background=False), 44).save(ICONS / "tray.png", optimize=True)
    # The logo: a palette image at the size the page needs (28 pixels in the header, four times
    # that for dense displays). The page keeps a shown image decoded at its full size: at
    # 1024 x 1024 that was 4 MB, and more for its scaled copies.
    LOGO.parent.mkdir(parents=True, exist_ok=True)
    scaled(art, 128).quantize(colors=64, method=Image.Quantize.FASTOCTREE).save(LOGO, optimize=True)


if __name__ == "__main__":
    main()
