#!/usr/bin/env bash
# Installs the build into a staging folder and packs it as a .deb: the program, its icons and a
# desktop entry that passes desktop-file-validate and hands tembraptc: links to the program. The
# package carries the program stripped, with its debug information in the -dbgsym package.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
root=$stage/root/usr
entry=$root/share/applications/biz.marlowix.tembra.desktop
for f in "$root/bin/tembra-printer-client" "$entry" \
         "$root/share/icons/hicolor/32x32/apps/biz.marlowix.tembra.png" \
         "$root/share/icons/hicolor/128x128/apps/biz.marlowix.tembra.png" \
         "$root/share/icons/hicolor/256x256/apps/biz.marlowix.tembra.png"; do
  [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -x "$root/bin/tembra-printer-client" ] || { echo "the program is not executable"; exit 1; }
desktop-file-validate "$entry"

# The desktop's own index names the entry as the handler of the scheme.
update-desktop-database "$root/share/applications"
grep -qx 'x-scheme-handler/tembraptc=biz.marlowix.tembra.desktop;' "$root/share/applications/mimeinfo.cache" \
  || { echo "the scheme handler is missing from the desktop database:"; cat "$root/share/applications/mimeinfo.cache"; exit 1; }
# The entry's command line hands the link to the program as its argument.
grep -qx 'Exec=tembra-printer-client %u' "$entry" || { echo "unexpected Exec line"; exit 1; }

# The .deb holds the same files under /usr and declares the libraries it needs.
(cd "$build" && cpack -G DEB -B "$stage/pkg" >/dev/null)
deb=$(ls "$stage"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tembra-printer-client ./usr/share/applications/biz.marlowix.tembra.desktop \
         ./usr/share/icons/hicolor/256x256/apps/biz.marlowix.tembra.png; do
  grep -q " $f\$" <<<"$contents" || { echo "not in the package: $f"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tembra-printer-client ]
[ "$(dpkg-deb -f "$deb" Version)" = 0.2.0 ]
dpkg-deb -f "$deb" Depends | grep -q libqt6webenginecore6 || { echo "no library dependencies declared"; exit 1; }

# What a shop installs is what it runs: no symbol table and no debug sections in the package's
# program; the debug information is in the .ddeb, under the program's build id.
dpkg-deb -x "$deb" "$stage/unpacked"
program=$stage/unpacked/usr/bin/tembra-printer-client
sections=$(readelf -S --wide "$program")
grep -q ' \.text ' <<<"$sections" || { echo "readelf did not list the program's sections"; exit 1; }
if grep -E ' \.(symtab|debug_[a-z_]+) ' <<<"$sections"; then
  echo "the packaged program is not stripped"; exit 1
fi
build_id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[ -n "$build_id" ] || { echo "the packaged program has no build id"; exit 1; }
ddeb=$(ls "$stage"/pkg/*.ddeb)
debug_file=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
grep -q " $debug_file\$" <<<"$(dpkg-deb -c "$ddeb")" || { echo "not in the debug package: $debug_file"; exit 1; }
dpkg-deb -x "$ddeb" "$stage/debug"
readelf -S --wide "$stage/debug/$debug_file" | grep -q ' \.debug_info ' \
  || { echo "the debug package holds no debug information"; exit 1; }
echo "installed and packed: $(basename "$deb") (stripped, $(du -k "$program" | cut -f1) KiB), $(basename "$ddeb")"
