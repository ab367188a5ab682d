#!/bin/bash
# Draws the wizard's pictures, animations and icons of both brandings into ../ui (run once by a
# developer when the drawings change; the results are kept in the tree). Needs ImageMagick.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
IM=/usr/bin/convert

# animation OUT W H FRAMES COLOUR LABEL: a card-and-reader sketch with a dot moving round.
animation() {
  local out=$1 w=$2 h=$3 n=$4 colour=$5 label=$6
  local frames=()
  for ((i = 0; i < n; i++)); do
    local cx=$((w / 2)) cy=$((h / 2)) r=$(( (w < h ? w : h) / 3 ))
    local x y
    x=$(awk -v c=$cx -v r=$r -v i=$i -v n=$n 'BEGIN{printf "%d", c + r*cos(6.2832*i/n)}')
    y=$(awk -v c=$cy -v r=$r -v i=$i -v n=$n 'BEGIN{printf "%d", c + r*sin(6.2832*i/n)}')
    $IM -size ${w}x${h} xc:white -fill none -stroke "$colour" -strokewidth 3 \
      -draw "roundrectangle $((w/4)),$((h/3)) $((3*w/4)),$((2*h/3)) 8,8" \
      -fill "$colour" -stroke none -draw "circle $x,$y $((x+6)),$y" \
      -draw "rectangle $((w/2 - 4 * ${#label})),$((h - 10)) $((w/2 + 4 * ${#label})),$((h - 6))" "$tmp/f$i.png"
    frames+=("$tmp/f$i.png")
  done
  $IM -delay 12 -loop 0 "${frames[@]}" -layers Optimize "$out"
  rm -f "$tmp"/f*.png
}

padlock() { # OUT COLOUR [cross]
  local out=$1 colour=$2 cross=${3:-}
  local extra=()
  if [[ -n $cross ]]; then
    extra=(-stroke "#d01010" -strokewidth 10 -draw "line 60,60 160,160" -draw "line 160,60 60,160")
  fi
  $IM -size 220x200 xc:none -fill none -stroke "$colour" -strokewidth 14 -draw "arc 70,20 150,120 180,360" \
    -stroke none -fill "$colour" -draw "roundrectangle 50,80 170,190 12,12" "${extra[@]}" "$out"
}

card() { # OUT W H COLOUR NAME
  local out=$1 w=$2 h=$3 colour=$4 name=$5
  $IM -size ${w}x${h} xc:none -fill "$colour" -draw "roundrectangle 0,0 $((w-1)),$((h-1)) 24,24" \
    -fill "#f4f4f4" -draw "rectangle 0,$((h*53/100)) $((w-1)),$((h*85/100))" \
    -fill "#d8b04a" -draw "roundrectangle $((w/10)),$((h/5)) $((w/10+w/7)),$((h/5+h/6)) 6,6" \
    -fill white -draw "rectangle $((w*6/10)),$((h/10)) $((w*9/10)),$((h/10 + h/20))" "$out"
}

logo() { # OUT W H COLOUR: a 32-bit bitmap
  $IM -size "$2x$3" xc:none -fill "$4" -draw "roundrectangle 0,0 $(($2-1)),$(($3-1)) 4,4" \
    -fill white -draw "circle $(($2/2)),$(($3/2)) $(($2/2 + $3/4)),$(($3/2))" -type TrueColorAlpha "BMP:$1"
}

icon() { # OUT COLOUR SIZES...
  local out=$1 colour=$2
  shift 2
  local parts=()
  for s in "$@"; do
    $IM -size ${s}x${s} xc:none -fill "$colour" -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $((s/6+1)),$((s/6+1))" \
      -fill white -draw "rectangle $((s/4)),$((s*2/5)) $((s*3/4)),$((s*3/5))" "$tmp/i$s.png"
    parts+=("$tmp/i$s.png")
  done
  $IM "${parts[@]}" "$out"
}

draw_branding() { # FOLDER COLOUR NAME W H CONNECT INSERT REMOVE WAIT PINW PINH PINFRAMES CARDW CARDH LOGOW LOGOH ICONSIZES
  local b=$1 colour=$2 name=$3 w=$4 h=$5 nc=$6 ni=$7 nr=$8 nw=$9 pw=${10} ph=${11} pf=${12} cw=${13} ch=${14} lw=${15} lh=${16}
  shift 16
  local img="$here/ui/images/$b" ico="$here/ui/icons/$b"
  mkdir -p "$img" "$ico"
  animation "$img/KindlerConnectReaderPPR.gif" "$w" "$h" "$nc" "$colour" "reader"
  animation "$img/KindlerInsertCardPPR.gif" "$w" "$h" "$ni" "$colour" "insert"
  animation "$img/KindlerRemoveCardPPR.gif" "$w" "$h" "$nr" "$colour" "remove"
  animation "$img/KindlerWait.gif" 96 96 "$nw" "$colour" ""
  animation "$img/EnterPin.gif" "$pw" "$ph" "$pf" "$colour" "PIN"
  cp "$img/EnterPin.gif" "$img/ChangePin.gif"
  padlock "$img/padlock.png" "$colour"
  card "$img/smartcard.png" "$cw" "$ch" "$colour" "$name"
  logo "$img/logo.bmp" "$lw" "$lh" "$colour"
  icon "$ico/Kindler.ico" "$colour" "$@"
}

draw_branding GRESK_VALMOR "#00704a" "GRESK" 232 232 7 13 18 23 195 195 1 487 307 158 34 16
draw_branding ZOR_LAYER "#1f4e9c" "Zorvak" 192 175 2 7 7 20 192 175 2 688 445 57 56 256 128 64 48 32 16
padlock "$here/ui/images/ZOR_LAYER/padlock-green.png" "#2e9e3e"
padlock "$here/ui/images/ZOR_LAYER/padlock-redcross.png" "#1f4e9c" cross
