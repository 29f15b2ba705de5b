# Sourced by scripts/demo/streaming.sh --wine: launcher.exe installs the game from the empty folder
# $game with its window under Wine, the way a player goes through it, and keeps screenshots in
# $demo/screenshots. Sets `window_status` (0 when every step was seen).
#
# The places on the screen are the window's own layout (client pixels of the 786 x 747 dialog):
# the file bar at 137,593, the stage bar at 137,622 (both 426 x 18), the start button at 585,602,
# the next-page button at 650,722, the quit button at 734,259; the pop-ups are 340 x 188 (enter
# button at 204,135, close button at 310,0) and the intro pages have their sizes of 430 x 500,
# 900 x 500, 730 x 500 and 400 x 400.
cp "$win32_build/launcher.exe" "$game/launcher.exe"
shots=$demo/screenshots
mkdir -p "$shots"
window_status=0
stop_all() { demo_wine_stop; stop_nginx; }
trap stop_all EXIT
# The pop-ups come up in the corner of the screen: on a screen of some size they lie beside the
# window rather than over its buttons.
demo_wine_start "$build/demo-wineprefix" "$game/launcher.exe" 1600x1200 || exit 1
[ -z "$xvfb" ] || echo "${DISPLAY#:}" > "$demo/display"
title=$(sed -n 's/.*name="AppName" value="\([^"]*\)".*/\1/p' "$game/launcher/launcher_table.xml")
settings=$game/launcher/launcher.ini
missing() { echo "  NOT SEEN: $*"; window_status=1; }
# Pixels brighter than 60 % in a rectangle of the launcher window (X, Y) on the screenshot now.png.
in_window() { demo_bright "$shots/now.png" "$1x$2+$((X + $3))+$((Y + $4))"; }
title_drawn() { [ "$(in_window 200 60 293 160)" -gt 500 ]; }  # the title's gold on the crest
# A full bar reads 2940 here (the fill picture's bright rows over 420 pixels).
stage_fill() { in_window 420 12 140 626; }
file_fill() { in_window 420 12 140 597; }
intro_page() { demo_window_sized 430 500 || demo_window_sized 900 500 || demo_window_sized 730 500 || demo_window_sized 400 400; }
popup_at() { demo_window_sized 340 188 | sed 's/^/P/'; }

say "launcher.exe under Wine on display $DISPLAY: the empty folder becomes playable"
demo_wine_run "$game/launcher.exe"
have_start=0 have_intro=0 have_popup=0
for _ in $(seq 1 960); do
  geometry=$(demo_window_at "$title" || true)
  if [ -n "$geometry" ]; then
    eval "$geometry"
    demo_shot "$shots/now.png"
    if [ $have_start = 0 ] && title_drawn; then
      cp "$shots/now.png" "$shots/start.png"; have_start=1; echo "  screenshot: the window at start"
    fi
    # The hand-over to the background download shows intro page 1 (a first run).
    if [ $have_intro = 0 ] && page=$(demo_window_sized 430 500); then
      eval "$(echo "$page" | sed 's/^/I/')"
      # Drawn: the page shows its picture (the still one where there is no Flash control; its
      # margin is transparent).
      if [ "$(demo_differing "$shots/now.png" "330x400+$((IX + 50))+$((IY + 50))" "$win32_build/artwork/intro1.png" +50+50)" -le 500 ]; then
        cp "$shots/now.png" "$shots/intro.png"; have_intro=1; echo "  screenshot: intro page 1"
      fi
    fi
    # The first percent that allows playing brings the first pop-up.
    if [ $have_popup = 0 ] && popup=$(popup_at); then
      eval "$popup"
      if [ "$(demo_bright "$shots/now.png" "340x188+$PX+$PY")" -gt 1000 ]; then
        cp "$shots/now.png" "$shots/popup.png"; have_popup=1; echo "  screenshot: the pop-up"
      fi
    fi
    [ $have_intro = 1 ] && [ $have_popup = 1 ] && break
  fi
  sleep 0.25
done
[ $have_start = 1 ] || missing "the window at start"
[ $have_intro = 1 ] || missing "intro page 1"
[ $have_popup = 1 ] || missing "the pop-up"

# The player skips the intro with the next-page button, page by page.
if geometry=$(demo_window_at "$title") && [ -n "$geometry" ]; then
  eval "$geometry"
  for _ in $(seq 1 40); do
    intro_page >/dev/null || break
    xdotool mousemove $((X + 697)) $((Y + 731)) click 1 || true
    sleep 0.5
  done
  intro_page >/dev/null && missing "the end of the intro (the next-page button)"
  # Stage and progress of the background download, the start button enabled.
  have_progress=0
  for _ in $(seq 1 40); do
    demo_shot "$shots/now.png"
    stage=$(stage_fill)
    if [ "$stage" -gt 50 ] && [ "$stage" -lt 2900 ] && [ "$(in_window 280 21 83 558)" -gt 40 ]; then
      cp "$shots/now.png" "$shots/streaming.png"; have_progress=1
      echo "  screenshot: stage and progress of the background download"
      break
    fi
    sleep 0.25
  done
  [ $have_progress = 1 ] || missing "stage and progress"
  # The player enters the game early: with the pop-up's enter button while it is up, else with
  # the start button. The launcher closes first and records the entry.
  if popup=$(popup_at); then
    eval "$popup"
    xdotool mousemove $((PX + 267)) $((PY + 158)) click 1 || true
  else
    xdotool mousemove $((X + 648)) $((Y + 622)) click 1 || true
  fi
  for _ in $(seq 1 200); do [ -z "$(demo_window_at "$title" || true)" ] && break; sleep 0.1; done
  if [ -n "$(demo_window_at "$title" || true)" ] || ! grep -q '^EnteredGame=1' "$settings"; then
    missing "the game entered early (the launcher closed, the entry recorded)"
  else
    echo "  the launcher closed and recorded the entry into the game (EnteredGame=1); the game starts"
  fi
else
  missing "the launcher window"
fi
wait "$wine_pid" 2>/dev/null || true

say "launcher.exe again: the rest arrives"
demo_wine_run "$game/launcher.exe"
have_full=0 have_done=0
for _ in $(seq 1 2400); do
  geometry=$(demo_window_at "$title" || true)
  if [ -n "$geometry" ]; then
    eval "$geometry"
    demo_shot "$shots/now.png"
    if title_drawn && [ "$(stage_fill)" -ge 2900 ] && [ "$(file_fill)" -ge 2900 ]; then
      if [ $have_full = 0 ]; then
        have_full=1
        # The last percent brings a pop-up (it fades in).
        for _ in $(seq 1 10); do popup=$(popup_at) && break; sleep 0.2; done
        if [ -n "$popup" ]; then
          eval "$popup"
          sleep 0.5
          demo_shot "$shots/now.png"
          if [ "$(demo_bright "$shots/now.png" "340x188+$PX+$PY")" -gt 1000 ]; then
            cp "$shots/now.png" "$shots/complete-popup.png"; echo "  screenshot: the pop-up at 100 %"
          fi
          # The player closes it with its close button.
          xdotool mousemove $((PX + 321)) $((PY + 11)) click 1 || true
          sleep 0.5
          continue
        fi
      fi
      # The end: no pop-up, the start button in its normal (gold) picture.
      if ! popup_at >/dev/null && [ "$(in_window 120 30 589 606)" -gt 1500 ]; then
        cp "$shots/now.png" "$shots/complete.png"; have_done=1; echo "  screenshot: the game complete and up to date"
        break
      fi
    fi
  fi
  sleep 0.25
done
rm -f "$shots/now.png"
[ $have_done = 1 ] || missing "the complete installation in the window"
# The player quits with the window's own button; the launcher saves its streaming state.
if geometry=$(demo_window_at "$title") && [ -n "$geometry" ]; then
  eval "$geometry"
  xdotool mousemove $((X + 745)) $((Y + 270)) click 1 || true
  for _ in $(seq 1 100); do [ -z "$(demo_window_at "$title" || true)" ] && break; sleep 0.1; done
fi
wait "$wine_pid" 2>/dev/null || true
say "screenshots in $shots: $(cd "$shots" && ls *.png | tr '\n' ' ')"
stop_all
trap stop_nginx EXIT
