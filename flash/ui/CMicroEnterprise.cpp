/*
 * Runs an intro page from window creation to clean-up. Create makes the window, and Windows calls
 * OnCreate before that call returns, so the player or the still picture is chosen by the time
 * Create answers. With a player, WriteMovieFile copies the resource to disk and the control gets
 * the path, which movieFile_ keeps until the destructor deletes the copy. OnPaint fills the page
 * with the same colour that OnCreate sets as the transparent key, so the two must stay equal.
 */
#include "flash/ui/CMicroEnterprise.h"

#include <cstdio>

#include "ui/Application.h"

namespace flash {

namespace {

constexpr wchar_t kPageClass[] = L"LauncherIntroPage";

using SetLayeredWindowAttributesFn = BOOL(WINAPI*)(HWND, COLORREF, BYTE, DWORD);

// Looked up by name: systems without layered windows still show the page (with its background).
SetLayeredWindowAttributesFn LayeredAttributes() {
  // The lookup runs once, on the first call; a null result is kept as well, so callers must test
  // the pointer before using it.
  static const SetLayeredWindowAttributesFn function = reinterpret_cast<SetLayeredWindowAttributesFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"User32.DLL"), "SetLayeredWindowAttributes")));
  return function;
}

void RegisterPageClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW page{};
  page.cbSize = sizeof page;
  page.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
  page.lpfnWndProc = &ui::FrameworkProc;
  page.hInstance = GetModuleHandleW(nullptr);
  page.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  page.hbrBackground = nullptr;  // painted by the page
  page.lpszClassName = kPageClass;
  // A failed registration leaves the flag false, so the next Create tries again. GetLastError is
  // read only when RegisterClassExW returned 0, and a class that already exists counts as success.
  registered = RegisterClassExW(&page) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

CMicroEnterprise::~CMicroEnterprise() {
  // Members are destroyed after this body, so flash_ and still_ are still alive while the window
  // goes down.
  if (IsWindow()) ::DestroyWindow(hwnd_);
  // The control (a child) went with the page: nothing reads the copy any more.
  if (!movieFile_.empty()) DeleteFileW(movieFile_.c_str());
}

bool CMicroEnterprise::Create(HWND owner, int x, int y, int width, int height) {
  RegisterPageClass();
  // The page is announced before the call because messages such as WM_CREATE arrive while
  // CreateWindowExW is still running; the announcement is withdrawn right afterwards.
  ui::Application::AnnounceCreation(this);
  HWND window = CreateWindowExW(WS_EX_LAYERED, kPageClass, L"", WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS, x, y, width,
                                height, owner, nullptr, GetModuleHandleW(nullptr), nullptr);
  ui::Application::AnnounceCreation(nullptr);
  return window != nullptr;
}

bool CMicroEnterprise::WriteMovieFile() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(movie_), L"SWF");
  if (resource == nullptr) return false;
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (bytes == nullptr || size == 0) return false;
  wchar_t folder[MAX_PATH + 1] = {};
  wchar_t path[MAX_PATH + 1] = {};
  // A result above MAX_PATH is the size that would have been needed, not a written path, so it is
  // refused like 0. GetTempFileNameW with 0 as its number also creates the empty file, which is
  // why the later failure paths delete it.
  const DWORD length = GetTempPathW(MAX_PATH, folder);
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"swf", 0, path) == 0) return false;
  FILE* file = _wfopen(path, L"wb");
  if (file == nullptr) {
    DeleteFileW(path);
    return false;
  }
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  // Closing writes out what is still buffered, so a full disk may show only here.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    DeleteFileW(path);
    return false;
  }
  // Set only after a complete write, so a non-empty name means there is a file for the destructor
  // to delete.
  movieFile_ = path;
  return true;
}

int CMicroEnterprise::OnCreate(CREATESTRUCTW* create) {
  // Returning -1 makes CreateWindowExW fail and Create answer false. A missing player, movie or
  // picture does not.
  if (ui::Window::OnCreate(create) == -1) return -1;
  const RECT client = ClientRect();
  if (flash_.Create(hwnd_, client, kFlashControlId)) {
    if (WriteMovieFile()) {
      flash_.LoadMovie(0, movieFile_);
      flash_.SetBGColor(L"#C8C8C8");
      flash_.SetLoop(false);
      flash_.SetPlaying(true);
      flash_.SetScaleMode(3);
    }
  } else {
    // No player: the page shows the movie's still picture.
    still_.Load(movie_);
  }
  // The movie's background colour becomes transparent.
  if (SetLayeredWindowAttributesFn set = LayeredAttributes()) set(hwnd_, kMovieBackground, 0, LWA_COLORKEY);
  // Set last; until then Hide does nothing.
  created_ = true;
  return 0;
}

// TRUE tells Windows the background is done. OnPaint fills the whole client area itself, so a
// separate erase would only add flicker.
BOOL CMicroEnterprise::OnEraseBkgnd(HDC) { return TRUE; }

void CMicroEnterprise::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(hwnd_, &paint);
  const RECT client = ClientRect();
  HBRUSH background = CreateSolidBrush(kMovieBackground);
  FillRect(dc, &client, background);
  DeleteObject(background);
  if (still_.loaded()) still_.Draw(dc, 0, 0);
  EndPaint(hwnd_, &paint);
}

void CMicroEnterprise::OnLButtonDown(UINT flags, POINT point) {
  // Starts the system's window move as if a title bar had been grabbed. The call returns when the
  // drag ends, so the base handler runs after it, with the point from before the move.
  SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
  ui::Window::OnLButtonDown(flags, point);
}

// The window is stored in flash_ and read again for each mouse message, so it can be set before or
// after Create and changed later.
void CMicroEnterprise::SetForwardWindow(HWND window) { flash_.SetForwardWindow(window); }

void CMicroEnterprise::Hide() {
  if (!created_) return;
  if (IsWindow()) Show(SW_HIDE);
  if (flash_.IsWindow()) flash_.Show(SW_HIDE);
}

}  // namespace flash
