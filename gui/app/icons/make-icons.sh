#!/usr/bin/env bash
# Draws the application icon (a depth ladder: bid rows in green on the left, ask rows in red on
# the right, on the page's dark background) and writes the icon set beside this script.
# Run by hand after changing the drawing; the outputs are committed.
set -euo pipefail
cd "$(dirname "$0")"
draw=(-fill '#0e0e0e' -draw 'roundrectangle 0,0 255,255 36,36')
y=40
for w in 60 84 104 72 96; do
  draw+=(-fill '#00c850' -draw "rectangle $((124 - w)),$y 124,$((y + 22))")
  y=$((y + 36))
done
y=40
for w in 92 66 100 80 56; do
  draw+=(-fill '#dc3232' -draw "rectangle 132,$y $((132 + w)),$((y + 22))")
  y=$((y + 36))
done
convert -size 256x256 xc:none "${draw[@]}" -strip PNG32:256x256.png
convert 256x256.png -resize 128x128 -strip PNG32:128x128.png
convert 256x256.png -resize 32x32 -strip PNG32:32x32.png
convert 256x256.png -define icon:auto-resize=256,128,32,16 icon.ico
