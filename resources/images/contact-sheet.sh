#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Renders every status image at 16, 24, 32 and 48 px on a light and a dark panel colour and
# writes one contact sheet, contact-sheet.png, into the folder given as $1 (default /tmp).
# Rows: one per image; columns: the four sizes on light, then the four sizes on dark.
# Needs rsvg-convert (librsvg2-bin) to render each size natively, and imagemagick to lay out the
# sheet; Debian's imagemagick reads SVG only through rsvg-convert anyway.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out_dir=${1:-/tmp}
mkdir -p "$out_dir"
work=$(mktemp -d "${TMPDIR:-/tmp}/contact-sheet.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

sizes="16 24 32 48"
light="#f2f2f2"
dark="#2b2d30"
cell=56

images="default alt watching"
for k in 1 2 3 4 5 6 7 8; do images="$images scanning$k"; done
names=""
for n in $images; do names="$names $n dock_$n"; done

for tool in rsvg-convert convert; do
    command -v "$tool" >/dev/null 2>&1 || { echo "contact-sheet.sh: $tool not found (apt-get install librsvg2-bin imagemagick)" >&2; exit 1; }
done

rows=""
for n in $names; do
    cells=""
    for bg in "$light" "$dark"; do
        for s in $sizes; do
            png="$work/$n-$s-$(echo "$bg" | tr -d '#').png"
            rsvg-convert -w "$s" -h "$s" -o "$work/raw.png" "$here/$n.svg"
            convert -size "${cell}x${cell}" "xc:$bg" "$work/raw.png" -gravity center -composite "$png"
            cells="$cells $png"
        done
    done
    # shellcheck disable=SC2086  # word splitting of the file lists is wanted
    convert $cells +append \( -size 150x"$cell" xc:white -fill black -font DejaVu-Sans -pointsize 13 \
        -gravity west -annotate +6+0 "$n" \) +swap +append "$work/row-$n.png"
    rows="$rows $work/row-$n.png"
done
# shellcheck disable=SC2086
convert $rows -append "$out_dir/contact-sheet.png"
echo "$out_dir/contact-sheet.png"
