/* Resource numbers of launcher.exe, shared by the resource script and the code. */
#pragma once

#define IDD_LAUNCHER 102      /* the main dialog */
#define IDD_DOWNLOAD_INFO 103 /* the update log window */
#define IDD_GAME_SETUP 132    /* the game setup dialog */
#define IDD_HOST 133          /* the layered skin window */
#define IDI_LAUNCHER 136      /* the program icon */
#define IDR_SKIN 160          /* the skin, type "PNG" */
#define IDC_UPDATE_LOG 1006   /* the edit control of the update log window */

/* Bitmaps */
#define IDB_LABEL 137
#define IDB_QUIT 138
#define IDB_QUIT_DISABLED 139
#define IDB_QUIT_PRESSED 140
#define IDB_QUIT_HOVER 141
#define IDB_MANUAL 146
#define IDB_MANUAL_DISABLED 147
#define IDB_MANUAL_PRESSED 148
#define IDB_MANUAL_HOVER 149
#define IDB_PROGRESS_FILL 150
#define IDB_PROGRESS_BACK 151
#define IDB_START 152
#define IDB_START_DISABLED 153
#define IDB_START_PRESSED 154
#define IDB_START_HOVER 155
#define IDB_SETUP 156
#define IDB_SETUP_DISABLED 157
#define IDB_SETUP_PRESSED 158
#define IDB_SETUP_HOVER 159
#define IDB_DECORATION1 161
#define IDB_DECORATION2 162
#define IDB_DECORATION4 163
#define IDB_MINIMIZE 164
#define IDB_MINIMIZE_HOVER 165
#define IDB_MUSIC_ON 166
#define IDB_MUSIC_OFF 167
#define IDB_INTRO 168
#define IDB_INTRO_HOVER 169
#define IDB_DECORATION3 170
#define IDB_NEXT_PAGE 176
#define IDB_NEXT_PAGE_HOVER 177
#define IDB_START_LOCKED 178

/* Intro movies, type "SWF", and their still pictures, type "PNG", under the same numbers */
#define IDR_INTRO1 172
#define IDR_INTRO2 173
#define IDR_INTRO3 174
#define IDR_INTRO4 175

/* The advertisement pop-up (resources/intro.rc) */
#define IDD_POPUP 179
#define IDB_POPUP 181
#define IDB_POPUP_KIND1_PICTURE1 182
#define IDB_POPUP_KIND1_PICTURE2 183
#define IDB_POPUP_ENTER 185
#define IDB_POPUP_ENTER_HOVER 186
#define IDB_POPUP_KIND2_PICTURE1 187
#define IDB_POPUP_KIND3_PICTURE1 188
#define IDB_POPUP_KIND2_PICTURE2 189
#define IDB_POPUP_KIND3_PICTURE2 190
#define IDB_POPUP_KIND4_PICTURE1 191
#define IDB_POPUP_KIND4_PICTURE2 192
