# Sourced by the demo and the window tests: start_xvfb [WIDTHxHEIGHT] starts an X server of the
# caller's own (1024 x 800 unless given, 24 bits, no TCP), sets `xvfb` to its process id and
# exports DISPLAY.
#
# The display number is drawn at random from a high range instead of taking the lowest free one:
# X servers of other sessions on the same machine (other containers or namespaces) need not show
# through lock files, and two servers on one number mix up their clients' windows.
start_xvfb() {
  local n size=${1:-1024x800}
  for _ in $(seq 1 50); do
    n=$(( (RANDOM * 32768 + RANDOM) % 30000 + 2000 ))
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then continue; fi
    # A number that some server answers on is taken, lock file or not.
    if DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1; then continue; fi
    Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    for _ in $(seq 1 100); do
      if DISPLAY=:$n xdotool getdisplaygeometry >/dev/null 2>&1; then
        export DISPLAY=:$n
        return 0
      fi
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  done
  xvfb=""
  return 1
}

# Without a task bar, Wine shows the tray icons in a small window of its own at the screen's top
# left, where it lies over the corner of a centred window of some size in screenshots (no margin
# of a 1024 x 800 screen around the 786 x 747 launcher takes it whole). tray_aside moves that
# window, when there is one, just beyond the screen's right edge; it stays mapped (a hidden start
# is still told by it).
tray_aside() {
  local tray width
  tray=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n1)
  [ -n "$tray" ] || return 0
  width=$(xdotool getdisplaygeometry 2>/dev/null | cut -d' ' -f1)
  [ -n "$width" ] && xdotool windowmove "$tray" "$width" 0 2>/dev/null
  return 0
}
