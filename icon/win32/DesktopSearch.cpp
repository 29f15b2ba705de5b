/*
 * Looks up a desktop icon by its label, asking the shell's list view about one item after another.
 * The messages carry addresses that the list view uses in its own process, where a pointer into
 * this program would mean nothing. FindDesktopIcon therefore opens that process through
 * PeerMemory, reserves blocks in it, writes a request there, sends the message and copies the
 * answer back. The process's width decides the layout of the item record, so it is found before
 * the record is built. Failed system calls leave by exception, and PeerMemory's destructor then
 * releases the blocks.
 */
#include "icon/win32/DesktopSearch.h"

#include <commctrl.h>

#include <vector>

#include "icon/ListViewRecord.h"
#include "platform/Prompter.h"

namespace icon {

namespace {

// Call this directly after the failed call, since another system call in between may replace the
// thread's error code.
[[noreturn]] void RaiseLastError() { throw SystemError{static_cast<uint32_t>(GetLastError())}; }

void TellUser(const char* text, const char* caption) {
  platform::Prompt prompt;
  prompt.text = text;
  prompt.caption = caption;
  prompt.buttons = platform::Buttons::kOk;
  prompt.icon = platform::Icon::kError;
  platform::GetPrompter()->Ask(prompt);
}

// The width of the list view's process: the record's layout must be the one it reads. On a
// system without WOW64 every process has this program's width.
PeerWidth WidthOf(HANDLE process) {
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  const auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  const PeerWidth own = sizeof(void*) == 8 ? PeerWidth::k64 : PeerWidth::k32;
  BOOL peerWow64 = FALSE;
  if (isWow64 == nullptr || !isWow64(process, &peerWow64)) return own;
  if (peerWow64) return PeerWidth::k32;
  // A process outside WOW64 has the system's width.
  if (own == PeerWidth::k64) return PeerWidth::k64;
  BOOL selfWow64 = FALSE;
  // A 32-bit program on 64-bit Windows asking about a 64-bit shell gets FALSE for the peer and
  // TRUE for itself, hence k64; on 32-bit Windows both are FALSE, hence k32.
  return isWow64(GetCurrentProcess(), &selfWow64) && selfWow64 ? PeerWidth::k64 : PeerWidth::k32;
}

// The process of the list view with the records placed in it; everything is given back when the
// object goes, on every way out of the search.
class PeerMemory {
 public:
  explicit PeerMemory(HWND listView) {
    DWORD pid = 0;
    GetWindowThreadProcessId(listView, &pid);
    process_ = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_WRITE | PROCESS_VM_READ | PROCESS_VM_OPERATION,
                           FALSE, pid);
    if (process_ == nullptr) RaiseLastError();
    width_ = WidthOf(process_);
  }
  ~PeerMemory() {
    // The blocks go before the handle, which their release needs; MEM_RELEASE requires a size of 0
    // and frees the whole block.
    for (void* block : blocks_) VirtualFreeEx(process_, block, 0, MEM_RELEASE);
    CloseHandle(process_);
  }
  PeerMemory(const PeerMemory&) = delete;
  PeerMemory& operator=(const PeerMemory&) = delete;

  PeerWidth width() const { return width_; }

  void* Allocate(size_t size) {
    void* block = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) RaiseLastError();
    blocks_.push_back(block);
    return block;
  }
  void Write(void* address, const void* data, size_t size) {
    SIZE_T written = 0;
    if (!WriteProcessMemory(process_, address, data, size, &written)) RaiseLastError();
    if (written != size) {
      // A call that reports success with a short count need not set an error, so one is set here
      // for the exception to carry.
      SetLastError(ERROR_PARTIAL_COPY);
      RaiseLastError();
    }
  }
  void Read(const void* address, void* data, size_t size) {
    SIZE_T read = 0;
    if (!ReadProcessMemory(process_, address, data, size, &read)) RaiseLastError();
    if (read != size) {
      SetLastError(ERROR_PARTIAL_COPY);
      RaiseLastError();
    }
  }

 private:
  HANDLE process_ = nullptr;
  PeerWidth width_ = PeerWidth::k32;
  std::vector<void*> blocks_;
};

}  // namespace

HWND FindDesktopListView() {
  HWND programManager = FindWindowW(nullptr, L"Program Manager");
  if (programManager == nullptr) RaiseLastError();
  HWND view = FindWindowExW(programManager, nullptr, L"SHELLDLL_DefView", nullptr);
  if (view == nullptr) RaiseLastError();
  HWND listView = FindWindowExW(view, nullptr, L"SysListView32", nullptr);
  if (listView == nullptr) RaiseLastError();
  return listView;
}

bool FindDesktopIcon(POINT* position, RECT* bounds, const wchar_t* label) {
  HWND listView = FindDesktopListView();
  const LRESULT count = SendMessageW(listView, LVM_GETITEMCOUNT, 0, 0);
  if (count == 0) return false;

  PeerMemory peer(listView);
  // POINT and RECT consist of 32-bit fields in either kind of process, so the item record alone
  // depends on the width.
  void* remotePosition = peer.Allocate(sizeof(POINT));
  // The wider of the two layouts fits either.
  void* remoteItem = peer.Allocate(ItemTextRecord(PeerWidth::k64, 0).size());
  void* remoteRect = peer.Allocate(sizeof(RECT));
  void* remoteText = peer.Allocate(kLabelCharacters * sizeof(char16_t));
  const uint64_t textAddress = reinterpret_cast<uintptr_t>(remoteText);
  if (peer.width() == PeerWidth::k32 && textAddress > 0xFFFFFFFFu) {
    // A 32-bit list view could not reach the buffer.
    SetLastError(ERROR_INVALID_ADDRESS);
    RaiseLastError();
  }
  const std::vector<uint8_t> record = ItemTextRecord(peer.width(), textAddress);
  const std::u16string wanted(reinterpret_cast<const char16_t*>(label));

  for (LRESULT i = 0; i < count; ++i) {
    // Written anew for each item, so that nothing the list view changed in the record during the
    // last message carries over. An empty label answers with length 0, which is why a negative
    // answer alone counts as failure.
    peer.Write(remoteItem, record.data(), record.size());
    if (SendMessageW(listView, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remoteItem)) < 0) {
      TellUser("Unable to get the icon label.", "Unable to obtain icon positions");
      return false;
    }
    char16_t text[kLabelCharacters];
    peer.Read(remoteText, text, sizeof text);
    if (LabelFromBuffer(text, kLabelCharacters) != wanted) continue;

    if (SendMessageW(listView, LVM_GETITEMPOSITION, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remotePosition)) !=
        1) {
      TellUser("Unable to get the icon position.", "Unable to obtain icon positions");
      return false;
    }
    // LVM_GETITEMRECT takes the wanted kind of rectangle from the left field, so the block must be
    // filled before the message; the answer then overwrites it.
    RECT rect{LVIR_BOUNDS, 0, 0, 0};
    peer.Write(remoteRect, &rect, sizeof rect);
    if (SendMessageW(listView, LVM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remoteRect)) != 1) {
      TellUser("Unable to get the icon rect.", "Unable to obtain icon rect");
      return false;
    }
    // The outputs are filled after both messages have succeeded, so a false result leaves the
    // caller's variables untouched.
    peer.Read(remoteRect, bounds, sizeof *bounds);
    peer.Read(remotePosition, position, sizeof *position);
    return true;
  }
  return false;
}

}  // namespace icon
