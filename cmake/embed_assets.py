#!/usr/bin/env python3
"""Writes the C++ table of the web UI's files (see src/shell/embedded_assets.h).

Every file under the built UI folder becomes one entry: its path from the folder's root
("/index.html", "/assets/..."), its bytes compressed with Brotli at quality 11, the compressed
size and the decoded size. Entries are sorted by path (byte order). The output is rewritten only
when its text changes, so an unchanged UI does not recompile the table.

usage: embed_assets.py DIST_DIR OUTPUT.cpp
"""
import sys
from pathlib import Path

import brotli

BYTES_PER_LINE = 20


def collect(dist: Path) -> list[tuple[str, bytes]]:
    entries = []
    for file in dist.rglob("*"):
        if file.is_file():
            entries.append(("/" + file.relative_to(dist).as_posix(), file.read_bytes()))
    entries.sort(key=lambda entry: entry[0].encode("utf-8"))
    return entries


def c_string(text: str) -> str:
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\' or not 0x20 <= byte < 0x7F or ch == "?":
            out.append(f"\\{byte:03o}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def c_bytes(data: bytes) -> str:
    lines = []
    for start in range(0, len(data), BYTES_PER_LINE):
        chunk = data[start : start + BYTES_PER_LINE]
        lines.append("    " + ",".join(f"0x{b:02x}" for b in chunk) + ",")
    return "\n".join(lines)


def render(entries: list[tuple[str, bytes]]) -> str:
    parts = [
        "// Generated from the built web UI by cmake/embed_assets.py. Do not edit.",
        '#include "shell/embedded_assets.h"',
        "",
        "namespace tembra {",
        "namespace {",
        "",
    ]
    table = []
    for index, (path, data) in enumerate(entries):
        compressed = brotli.compress(data, quality=11)
        if brotli.decompress(compressed) != data:
            raise SystemExit(f"Brotli round trip failed for {path}")
        parts.append(f"// {c_string(path)}: {len(data)} bytes, {len(compressed)} stored")
        parts.append(f"const unsigned char kAsset{index}[] = {{")
        parts.append(c_bytes(compressed))
        parts.append("};")
        parts.append("")
        table.append(f"    {{{c_string(path)}, kAsset{index}, {len(compressed)}, {len(data)}}},")
    parts += [
        "}  // namespace",
        "",
        "const EmbeddedAsset kEmbeddedAssets[] = {",
        *table,
        "};",
        "",
        "const std::size_t kEmbeddedAssetCount = sizeof(kEmbeddedAssets) / sizeof(kEmbeddedAssets[0]);",
        "",
        "}  // namespace tembra",
        "",
    ]
    return "\n".join(parts)


def main() -> None:
    if len(sys.argv) != 3:
        raise SystemExit("usage: embed_assets.py DIST_DIR OUTPUT.cpp")
    dist, output = Path(sys.argv[1]), Path(sys.argv[2])
    entries = collect(dist)
    if not any(path == "/index.html" for path, _ in entries):
        raise SystemExit(f"{dist} holds no index.html: build the UI first")
    text = render(entries)
    if output.exists() and output.read_text(encoding="utf-8") == text:
        return
    output.parent.mkdir(parents=True, exist_ok=True)
    partial = output.with_name(output.name + ".part")
    partial.write_text(text, encoding="utf-8")
    partial.replace(output)


if __name__ == "__main__":
    main()
