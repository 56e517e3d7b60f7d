#!/usr/bin/env bash
# Pictures in real terminals that this test starts and stops: tmux (symbols,
# read back with capture-pane -e), xterm in its VT340 mode (sixel) and kitty
# (its graphics protocol), both under Xvfb, read back from a screenshot. The
# picture is a gallery image whose left half is red and right half blue; it
# must stand right under its path, red left of blue, its aspect kept.
#   terminals_test.sh PROGRAM
here=$(cd "$(dirname "$0")/../../../tests" && pwd)
. "$here/lib.sh"
program=$1
# ImageMagick itself, whatever stands before it on PATH.
export PATH=/usr/bin:/bin

started=()
stop_all() {
  local pid socket
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
  done
  # Any tmux server a block started, also when it stopped part-way.
  for socket in "$scratch"/*.sock; do
    [[ -S $socket ]] && tmux -S "$socket" kill-server 2>/dev/null
  done
  rm -rf "$scratch"
}
trap stop_all EXIT

ran=0

home=$scratch/home
gallery=$home/Pictures/generated
mkdir -p "$gallery"
image=$gallery/oru-image-1-0.png
if need convert imagemagick; then
  convert -size 32x32 xc:'#FF0000' -size 32x32 xc:'#0000FF' +append "png32:$image" || fail "cannot make the picture"
fi

# The script each terminal runs: the gallery with its pictures, then a
# cursor report asked and read (so the terminal has taken in every byte
# before it), then word to the test through a FIFO.
inner=$scratch/inner.sh
cat >"$inner" <<INNER
#!/bin/sh
HOME='$home' '$program' gallery --preview "\$1" 2>'$scratch/err.txt'
stty raw -echo
printf '\033[6n'
dd bs=1 count=6 2>/dev/null >/dev/null
stty sane
echo drawn >"\$2"
exec sleep 600
INNER
chmod +x "$inner"

# ---- tmux: symbols in 256 colours -------------------------------------------
if need tmux tmux && [[ -f $image ]]; then
  ran=$((ran + 1))
  socket=$scratch/tmux.sock
  printf 'set -g default-terminal tmux-256color\n' >"$scratch/tmux.conf"
  mkfifo "$scratch/tmux.fifo"
  tmux -S "$socket" -f "$scratch/tmux.conf" new-session -d -x 80 -y 24 "$inner auto $scratch/tmux.fifo"
  # Opened read-write: a plain open would wait forever for a writer that never comes.
  if read -r -t 60 _ <>"$scratch/tmux.fifo"; then
    mapfile -t rows < <(tmux -S "$socket" capture-pane -p -e)
    [[ ${rows[0]} == "$image" ]] || fail "tmux: the first line is '${rows[0]}', not the path"
    # Red (196) then blue (21), as foreground or background, on the lines under it.
    [[ ${rows[1]} =~ 5\;196m.*5\;21m ]] || fail "tmux: no red then blue cells under the path: $(printf '%q' "${rows[1]}")"
    [[ ! -s $scratch/err.txt ]] || fail "tmux: $(cat "$scratch/err.txt")"
  else
    fail "tmux: the picture was not drawn within 60 seconds"
  fi
  tmux -S "$socket" kill-server
fi

# ---- tmux: a picture asked for by name never becomes the pane's title ----------
# tmux takes kitty's sequence (an APC) for a title unless it comes wrapped for
# its passthrough, which it drops without allow-passthrough (the default).
passthrough_note="zelto-oru: preview: inside tmux, pictures reach the terminal only when tmux has \
allow-passthrough on (tmux set -g allow-passthrough on)"
# The inner script in a pane whose title was set first.
titled=$scratch/titled.sh
cat >"$titled" <<TITLED
#!/bin/sh
printf '\033]2;before\033\\\\'
exec '$inner' "\$@"
TITLED
chmod +x "$titled"
if need tmux tmux && [[ -f $image ]]; then
  ran=$((ran + 1))
  socket=$scratch/titles.sock
  for method in kitty iterm sixel; do
    mkfifo "$scratch/title-$method.fifo"
    tmux -S "$socket" -f "$scratch/tmux.conf" new-session -d -s "$method" -x 80 -y 24 \
      "$titled $method $scratch/title-$method.fifo"
    if read -r -t 60 _ <>"$scratch/title-$method.fifo"; then
      title=$(tmux -S "$socket" display-message -p -t "$method" '#{pane_title}')
      [[ $title == before ]] || fail "tmux, $method: the pane's title became $(printf '%q' "$title")"
      [[ $(cat "$scratch/err.txt") == "$passthrough_note" ]] || fail "tmux, $method: $(cat "$scratch/err.txt")"
    else
      fail "tmux, $method: the program did not finish within 60 seconds"
    fi
  done
  tmux -S "$socket" kill-server
fi

# ---- X terminals ------------------------------------------------------------
# box COLOUR: the bounding box of COLOUR in the screenshot, as "W H X Y".
box() {
  convert "$scratch/shot.png" -fill black +opaque "$1" -trim -format '%w %h %X %Y' info: 2>/dev/null | tr -d '+'
}

# check_screen NAME: a screenshot holds the picture right under the first
# line, red left of blue, each half square. The terminal may paint a moment
# after it took the bytes in: the screenshot is taken again until it shows
# the picture, 50 times at most.
check_screen() {
  local name=$1 red blue try
  for try in $(seq 50); do
    import -display "$display" -window root "$scratch/shot.png" 2>/dev/null || continue
    red=$(box '#FF0000') blue=$(box '#0000FF')
    read -r rw rh rx ry <<<"${red:-0 0 0 0}"
    read -r bw bh bx by <<<"${blue:-0 0 0 0}"
    ((rw > 8 && bw > 8)) && break
  done
  # ORU_SCREENSHOTS names a folder to keep the screenshots in.
  [[ -z ${ORU_SCREENSHOTS-} ]] || cp "$scratch/shot.png" "$ORU_SCREENSHOTS/$name.png"
  echo "$name: red ${rw}x${rh}+${rx}+${ry}, blue ${bw}x${bh}+${bx}+${by} in the screenshot"
  ((rw > 8 && bw > 8)) || { fail "$name: no picture on the screen"; return; }
  ((rx < bx && ry == by)) || fail "$name: red is not left of blue"
  ((ry >= 8 && ry <= 40)) || fail "$name: the picture starts at y=$ry, not under the first line"
  # Each half is square, give or take a cell's rounding.
  ((rw * 10 >= rh * 7 && rw * 10 <= rh * 13)) || fail "$name: the red half is ${rw}x${rh}, not square"
  [[ $(cat "$scratch/err.txt") == "$expected_err" ]] || fail "$name: $(cat "$scratch/err.txt")"
}
expected_err=

display=
if need Xvfb xvfb && need import imagemagick && [[ -f $image ]]; then
  mkfifo "$scratch/display.fifo"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$scratch/display.fifo" 2>"$scratch/xvfb.log" &
  started+=($!)
  read -r -t 30 number <"$scratch/display.fifo" && display=:$number
  [[ -n $display ]] || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
fi

# run_x NAME METHOD COMMAND...: the inner script (or x_script) in a terminal
# on the display. The FIFO is opened for writing too, so that the wait ends
# after 60 seconds even when nothing ever opens it.
x_script=$inner
run_x() {
  local name=$1 method=$2
  shift 2
  mkfifo "$scratch/$name.fifo"
  : >"$scratch/err.txt"
  DISPLAY=$display HOME=$home "$@" "$x_script" "$method" "$scratch/$name.fifo" >"$scratch/$name.log" 2>&1 &
  local pid=$!
  started+=("$pid")
  if read -r -t 60 _ <>"$scratch/$name.fifo"; then
    check_screen "$name"
  else
    fail "$name: the picture was not drawn within 60 seconds: $(tail -3 "$scratch/$name.log")"
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

if [[ -n $display ]] && need xterm xterm; then
  ran=$((ran + 1))
  # xterm's VT340 mode draws sixel; xterm is no terminal that auto picks it for.
  run_x xterm sixel xterm -ti vt340 -geometry 80x24+0+0 -e
fi

if [[ -n $display ]] && need xterm xterm && need tmux tmux; then
  ran=$((ran + 1))
  # The same sixel through tmux's passthrough, which the user turned on; the
  # pane's title stays.
  printf 'set -g allow-passthrough on\n' >"$scratch/passthrough.conf"
  expected_err=$passthrough_note x_script=$titled
  run_x xterm-tmux sixel xterm -ti vt340 -geometry 80x24+0+0 -e \
    tmux -S "$scratch/passthrough.sock" -f "$scratch/passthrough.conf" new-session
  expected_err= x_script=$inner
  title=$(tmux -S "$scratch/passthrough.sock" display-message -p '#{pane_title}')
  [[ $title == before ]] || fail "xterm-tmux: the pane's title became $(printf '%q' "$title")"
  tmux -S "$scratch/passthrough.sock" kill-server
fi

if [[ -n $display ]] && need kitty kitty; then
  ran=$((ran + 1))
  # No GPU here: Mesa draws in software.
  LIBGL_ALWAYS_SOFTWARE=1 run_x kitty auto kitty --config NONE -o remember_window_size=no \
    -o initial_window_width=640 -o initial_window_height=400 -o placement_strategy=top-left
fi

((ran > 0)) || exit "$(skip_status)"
finish "pictures drawn in $ran real terminals"
