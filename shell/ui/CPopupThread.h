// The pop-ups' threads. Each pop-up (CPopDlg) lives on a user-interface thread of its own with a
// watchdog thread beside it that ends the pop-up after its life (30 seconds) unless it was closed
// before. PopupThreads is the main window's set of them: it starts pop-ups from any thread, joins
// the threads of pop-ups that have ended, and closes every pop-up and waits for its thread when
// the launcher closes, so that no pop-up outlives the main window or reports to it once it is gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/Advertisement.h"
#include "platform/win32/Win32.h"

namespace shell {

class CPopupThread {
 public:
  static constexpr uint32_t kLifetimeMs = 30000;

  // A pop-up of `kind` (1 to 5) reporting to `mainWindow` (may be null), on `address` (kind 5).
  CPopupThread(int kind, HWND mainWindow, std::wstring address, uint32_t lifetimeMs = kLifetimeMs);
  // Closes the pop-up and waits for its thread.
  ~CPopupThread();
  CPopupThread(const CPopupThread&) = delete;
  CPopupThread& operator=(const CPopupThread&) = delete;

  // Starts the thread and returns once it can take messages. False when no thread could start.
  bool Start();
  // Any thread: ends the pop-up as its close button does, except that the window is destroyed by
  // the pop-up's own thread (a window can only be destroyed by the thread that made it).
  void Close();
  // Waits for the thread to end. On a thread with windows, messages sent to them are handled
  // meanwhile, so that a pop-up thread waiting for one of them cannot hold up both.
  void Join();

  bool ended() const { return ended_.load(); }
  // The pop-up's window while it exists, else null.
  HWND window() const { return window_.load(); }
  int kind() const { return kind_; }
  // Whether the watchdog ended the pop-up (its life ran out).
  bool expired() const { return expired_.load(); }

 private:
  void Run();
  void Watchdog();

  const int kind_;
  const HWND main_;
  const std::wstring address_;
  const uint32_t lifetimeMs_;
  std::thread thread_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> ended_{false};
  std::atomic<bool> expired_{false};
  std::mutex mutex_;             // guards closing_, queueReady_ and leaving_
  std::condition_variable wake_;  // closing_ or queueReady_ changed
  bool closing_ = false;
  bool queueReady_ = false;
  bool leaving_ = false;  // the thread takes no more messages
};

// The longest address handed to the browser; longer ones are refused, never cut.
constexpr size_t kMaxPopupAddressLength = engine::kMaxWebAddressLength;

class PopupThreads {
 public:
  enum class StartResult { kStarted, kRefusedAddress, kClosed, kFailed };

  PopupThreads() = default;
  // CloseAll.
  ~PopupThreads();
  PopupThreads(const PopupThreads&) = delete;
  PopupThreads& operator=(const PopupThreads&) = delete;

  // How long pop-ups started from now on live (CPopupThread::kLifetimeMs unless set; tests
  // shorten it).
  void SetLifetimeMs(uint32_t ms);
  // Any thread. Starts a pop-up of `kind` (1 to 5) reporting to `mainWindow`. A kind-5 pop-up
  // shows `address` (UTF-8), which must be an http or https address of at most
  // kMaxPopupAddressLength characters: anything else is refused and nothing starts. Threads of
  // pop-ups that have ended are joined first.
  StartResult Start(int kind, HWND mainWindow, const std::string& address);
  // Refuses further starts, closes every pop-up and waits for its thread.
  void CloseAll();

  // For the owner and tests: pop-ups whose threads have not ended, and their windows.
  size_t running();
  // Those of one kind.
  size_t running(int kind);
  std::vector<HWND> windows();
  // Waits (in slices, handling sent messages) until `count` pop-up windows exist or `ms` pass.
  bool WaitForWindows(size_t count, uint32_t ms);

 private:
  void ReapLocked();

  std::mutex mutex_;  // guards threads_, closed_, lifetimeMs_
  std::vector<std::unique_ptr<CPopupThread>> threads_;
  bool closed_ = false;
  uint32_t lifetimeMs_ = CPopupThread::kLifetimeMs;
};

// Whether an address may be shown by a pop-up: http or https, no blanks or control characters,
// at most kMaxPopupAddressLength characters.
bool IsPopupAddress(const std::string& address);

}  // namespace shell
