/* Resource numbers of icon.exe, shared by the resource script and the code. */
#pragma once

#define IDD_GLINTMARK 102         /* the hidden dialog */
#define IDI_GLINTMARK 128         /* the program icon */
#define IDR_MOVIE_BIG 131         /* type "SWF" (and PNG: its still picture) */
#define IDR_MOVIE_SPARE1 132      /* type "SWF", not shown */
#define IDR_MOVIE_SMALL_LEFT 133  /* type "SWF" (and PNG) */
#define IDR_MOVIE_SMALL_RIGHT 134 /* type "SWF" (and PNG) */
#define IDR_MOVIE_SPARE2 135      /* type "SWF", not shown */
#define IDC_SHOW_HIGHLIGHT 1000   /* command: search the desktop again and show the overlays */
