#!/usr/bin/env bash
# Prepares a Wine prefix for showing the launcher's windows:
#   wine-prefix-setup.sh PREFIX [--no-window-manager]
# - a CJK font (WenQuanYi Micro Hei, Debian's fonts-wqy-microhei) in the prefix's font folder,
#   standing in for the game's Chinese faces (SimSun, 宋体, NSimSun), so Chinese captions of the
#   string table show as text instead of boxes;
# - no crash dialog (it would wait for a click nobody makes);
# - Direct3D's renderer without OpenGL (display modes are all the launcher asks of it);
# - icon.exe sees Windows XP, the only system it serves (the system's per-program defaults);
# - --no-window-manager (a bare Xvfb): windows that no manager looks after; closing a managed
#   window would wait for a manager that never answers. Without the switch that setting is removed.
# Uses cmake/wine-run.sh (which boots the prefix when needed). Safe to run again.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
prefix=$1
nowm=0
[ "${2:-}" = "--no-window-manager" ] && nowm=1
run() { bash "$here/cmake/wine-run.sh" "$prefix" "$@" >/dev/null 2>&1; }
run cmd.exe /c exit 0
font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
if [ -f "$font" ]; then
  mkdir -p "$prefix/drive_c/windows/Fonts"
  cp -n "$font" "$prefix/drive_c/windows/Fonts/"
  for face in SimSun "宋体" NSimSun "新宋体"; do
    run reg.exe add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /d "WenQuanYi Micro Hei" /f
  done
else
  echo "wine-prefix-setup.sh: $font missing (install fonts-wqy-microhei): Chinese captions would show as boxes" >&2
fi
run reg.exe add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
# Direct3D without OpenGL: the launcher uses it only to list display modes, and a 32-bit prefix on
# a 64-bit machine usually has no 32-bit OpenGL, without which Direct3D could not start at all.
run reg.exe add 'HKCU\Software\Wine\Direct3D' /v renderer /d no3d /f
run reg.exe add 'HKCU\Software\Wine\AppDefaults\icon.exe' /v Version /d winxp /f
if [ $nowm -eq 1 ]; then
  run reg.exe add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
else
  run reg.exe delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f
fi
exit 0
