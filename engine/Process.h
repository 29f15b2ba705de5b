// The update engine: one object per launcher window. It reads the settings file when it is
// constructed, owns the downloader, and once a window (a notification sink) is attached runs the
// update run on a thread of its own: the patch information document, the launcher's own
// replacement, the verified chain of patches, the server list. Everything the player sees of it
// goes to the sink (engine/Notifications.h); prompts go through the process's prompter.
//
// Threads: the main thread constructs, attaches, stops, waits and destroys; the update thread
// runs RunUpdate and everything it calls; one download job thread at a time belongs to the
// downloader. The stop flag is written by the main thread and polled by the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/HttpSocket.h"
#include "engine/PatchInfo.h"
#include "engine/Settings.h"
#include "platform/Env.h"
#include "package/SignedDocument.h"
#include "platform/Notifier.h"

namespace streaming {
class FetchManager;
class PackageFinisher;
class VDPK;
}  // namespace streaming

namespace engine {

// How a download step ended.
enum class DownloadResult {
  kDone,     // the file is complete
  kStopped,  // the engine was asked to stop
  kFailed,   // the job ended without the file
};

// How the update run ended (for the programs that run it without a window).
enum class RunOutcome {
  kNotRun,
  kRunning,
  kFinished,  // "UpdateOK" was posted
  kFailed,    // kWmLauncherFailed was posted
  kEnded,     // stopped, or ended without a notification
};

class Process {
 public:
  // Reads the settings of the installation that holds the running program (LoadSettings), which
  // makes the game root the current directory.
  Process();
  // The same for the installation at `root` (the console launcher and tests).
  explicit Process(const std::string& root);
  // Stops and waits for the update thread if it still runs.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // --- main thread -------------------------------------------------------------------------

  // The start mode from start-up: while `delayed` is set, the run waits up to delayMs before it
  // starts (a hidden start). Call before AttachWindow.
  void SetStartMode(bool delayed, uint32_t delayMs);
  // The window was shown: a waiting run starts at once.
  void ClearStartDelay();
  // Whether the launcher replaces itself when a newer one is published (true by default). The
  // console launcher, which is no launcher program, turns it off and goes on with the patches.
  void SetLauncherReplacement(bool enabled);
  // Failed attempts after which a download gives up and the run fails (0, the default: a download
  // is tried until the run is stopped, as the window wants). Call before AttachWindow.
  void SetDownloadAttemptLimit(uint32_t maxFailedAttempts);

  // How the window starts an advertisement pop-up on a page (on a user-interface thread of its
  // own); called on the advertisement thread. Set before AttachWindow. Without it no
  // advertisement thread runs (programs without pop-ups show no advertisements).
  void SetAdvertisementPopup(std::function<void(const std::string& url)> start);

  // Gives the sink to the engine and the downloader and sends the installed game and launcher
  // versions (synchronously). Then, when the settings were loaded, starts the update thread and
  // returns true; otherwise returns false (the engine is not configured).
  bool AttachWindow(platform::Notifier* window);
  // AttachWindow without the thread: the caller runs RunUpdate itself.
  bool Connect(platform::Notifier* window);
  // Sets the stop flag, stops a running download and waits for the advertisement thread. Nothing
  // is posted and no pop-up is started after it returns.
  void RequestStop();
  // Waits for the update thread. An exception that ended the run (the end-process hook of tests)
  // is rethrown here.
  void WaitForUpdateThread();
  // Whether the update thread has ended (or never started), for callers that wait in slices.
  bool UpdateThreadEnded() const { return !threadRunning_.load(); }
  // After the run: records the streaming state (VPackageFinished, and the map being fetched in
  // VPackageDLMap), stops the fetch workers, closes the virtual packages and releases the
  // streaming guard. Nothing outside streaming mode.
  void SaveStreamingState();

  // How the window starts the streaming pop-up of a kind (1 to 4) on a thread of its own; called
  // on the update thread at most once per kind and run. Set before AttachWindow; without it no
  // pop-up is shown (the notifications still are). `shown`, when given, tells whether the pop-up
  // of a kind is still up: a finished run waits for the pop-ups it started (until a stop request)
  // before it reports the installation up to date.
  void SetStreamingPopup(std::function<void(int kind)> start, std::function<bool(int kind)> shown = nullptr);
  // Streaming runs: behave as for a player who has entered the game before (the background
  // download is never paused for the enter-game prompt and the run ends once every package is
  // complete). For programs without a game to start, such as the console launcher.
  void SetKeepFetching(bool keep);
  // The streaming speed limit (VSpeed, KiB per second) for the game setup dialog: read from and
  // written to the settings file (engine/Settings.h). Main thread.
  int32_t ReadSpeedLimit() { return engine::ReadSpeedLimit(&settings_); }
  bool WriteSpeedLimit(int32_t kibPerSecond) { return engine::WriteSpeedLimit(&settings_, kibPerSecond); }

  // --- update thread -----------------------------------------------------------------------

  // The update run, from the start delay to "UpdateOK" (or a failure, or a stop).
  void RunUpdate();
  // The download step: starts a job, waits for it, and looks at it. On kDone *localPath (when
  // given) is the downloaded file's path under the root.
  // sizeLimit: the most bytes the file may have (-1: any size); a server offering more fails
  // the attempt.
  DownloadResult Download(const std::string& address, bool allowCache, std::string* localPath,
                          int64_t sizeLimit = -1);
  // Merges a downloaded patch package into the installation (engine/PatchApply.h) once the game
  // client is not running; with recordVersion the current patch's target version is then
  // recorded. On success the package file is deleted. False on any failure, the version unchanged.
  bool ApplyPackage(const std::string& path, bool recordVersion);
  // Streaming runs: the content bytes present and in total (the advertisements wait for 30 %).
  void SetContentBytes(uint64_t present, uint64_t total);
  // Starts the advertisement thread (engine/Advertisement.h) when a pop-up starter was set and
  // no stop was requested; after the patch information document was downloaded.
  void StartAdvertisementThread();
  // Writes LocalGame, keeps it as the installed game version and sends it to the window.
  void RecordGameVersion(const std::string& version);
  // Undoes a package change that a killed run left unfinished, unless the game client runs
  // (then patch application does it once the client has ended).
  void RecoverInterruptedPatch();
  // The installation report of a milestone (44 or 100) of the first download, once per
  // installation (RATE); blocks while the request is sent. Silent on every failure.
  void ReportProgress(int32_t milestone);

  // --- streaming runs (update thread; engine/StreamingRun.cpp) ---------------------------------
  enum class StepResult { kContinue, kFail, kEnd };
  StepResult PrepareStreaming(bool* firstRun);
  bool OpenVirtualPackages();
  StepResult StartStreaming();
  bool MeasureVirtualPackages();
  // kContinue when finished (every package final).
  StepResult SuperviseStreaming(bool entered);

  // --- state ----------------------------------------------------------------------------------

  bool settingsLoaded() const { return settingsLoaded_; }
  const LauncherSettings& settings() const { return settings_; }
  const std::string& installedGame() const { return installedGame_; }
  const std::string& installedLauncher() const { return installedLauncher_; }
  PatchInfo& patchInfo() { return patchInfo_; }
  bool stopRequested() const { return stop_.load(); }
  RunOutcome outcome() const { return outcome_.load(); }
  // The tick of the last pop-up of either the update run or the advertisement thread, exchanged
  // atomically: an advertisement keeps kPopupSpacingMs from any earlier pop-up.
  std::atomic<uint64_t>& lastPopupTick() { return lastPopupTick_; }
  // The journal that makes package changes undoable (root + "launcher\patch.journal").
  std::string journalPath() const;
  // Why the run failed, in one line naming the file or URL concerned (empty when it did not fail,
  // or gave no reason). Read after the update thread has ended.
  const std::string& lastError() const { return lastError_; }
  // Why the last failed download attempt failed (also of a download that was then stopped).
  const std::string& lastDownloadFailure() const { return downloader_->lastFailure(); }
  // Streaming runs: whether every package is complete (1 outside streaming runs), the content
  // bytes present and in total, and the map the fetch workers are on.
  bool packagesComplete() const { return packagesComplete_.load(); }
  uint64_t bytesPresent() const { return contentBytesPresent_.load(); }
  uint64_t bytesTotal() const { return contentBytesTotal_.load(); }

 private:
  // Forwards the engine's notifications to the window until the stop request; afterwards posts
  // are dropped, so that nothing reaches the window after RequestStop has returned. Sends (the
  // version texts) still go through: the window keeps handling them while it waits.
  class Gate : public platform::Notifier {
   public:
    void SetTarget(platform::Notifier* target);
    void Close();
    void Post(uint32_t message, uint32_t wparam, int32_t lparam) override;
    void PostText(uint32_t message, const std::string& text, int32_t lparam) override;
    void SendText(uint32_t message, const std::string& text) override;

   private:
    std::mutex mutex_;  // guards target_ and closed_ against RequestStop while a post is made
    platform::Notifier* target_ = nullptr;
    bool closed_ = false;
  };

  void Load(const std::string& root);
  void PostStatus(const std::string& key, int32_t kind);
  // Posts kWmLauncherFailed, at most once per run.
  void Fail();
  // Remembers why the run is about to fail and shows it in the log.
  void Explain(const std::string& cause);
  void End();
  bool Stopped() const { return stop_.load(); }
  // The steps of the run that have a result of their own.
  bool WaitForStartDelay();
  void ReportGameConfiguration(bool* firstRun);
  // The publisher's signature of the downloaded patch information document, when the settings
  // name publisher keys (engine/PublisherTrust.h); without keys says once that updates are unsigned.
  StepResult VerifyPatchInfo();
  // Whether the downloaded patch against the document's SHA-256 (signed documents) or MD5.
  bool PatchDigestMatches(const std::string& package, std::string* actual, std::string* expected, const char** name);
  StepResult ReplaceLauncher();
  StepResult ApplyPatchChain();
  StepResult FetchServerList();
  void Finish();

  LauncherSettings settings_;
  bool settingsLoaded_ = false;
  std::string installedGame_;
  std::string installedLauncher_;
  PatchInfo patchInfo_;
  Gate gate_;
  std::unique_ptr<downloader::HttpSocket> downloader_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> startDelayed_{false};
  uint32_t startDelayMs_ = 0;
  bool replaceLauncher_ = true;
  // 1 outside streaming runs; a streaming run clears it until every package is complete.
  std::atomic<bool> packagesComplete_{true};
  std::atomic<bool> checksDone_{false};
  bool failed_ = false;  // update thread: kWmLauncherFailed was posted in this run
  // Update thread: the patch information document of this run carries a good publisher
  // signature, so its patches are checked by size and SHA-256.
  bool signedDocument_ = false;
  std::vector<PublicKey> publisherKeys_;  // update thread: the trusted keys of this run
  std::string lastError_;  // update thread; read after it has ended
  std::atomic<RunOutcome> outcome_{RunOutcome::kNotRun};

  // The advertisement thread: started by the update thread, joined by RequestStop.
  std::function<void(const std::string&)> startAdPopup_;  // set before the threads start
  std::mutex adMutex_;  // guards adThread_ against a start and a join at the same time
  std::thread adThread_;
  std::atomic<uint64_t> lastPopupTick_{0};
  std::atomic<uint64_t> contentBytesPresent_{0};
  std::atomic<uint64_t> contentBytesTotal_{0};

  // Streaming runs. The packages and lists are the update thread's while the run is active and
  // the main thread's after it has ended.
  StepResult InstallClient();
  // Downloads a digest file: its text as the digest rule reads it (lower-cased).
  StepResult DownloadDigest(const std::string& address, std::string* digest);
  bool FileDigestMatches(const std::string& path, const std::string& expected);
  int PackageFileBefore(const std::string& itemPath);
  void PackageFileAfter(const std::string& itemPath);
  void StartStreamingPopup(int kind);
  void WaitForStreamingPopups();
  void PostStreamingProgress(uint32_t percent, bool promptShown);
  uint32_t Percentage() const;
  void CloseVirtualPackages();
  std::unique_ptr<platform::NamedMutex> streamingGuard_;
  std::unique_ptr<streaming::FetchManager> fetcher_;
  // Finalises each package as soon as it is complete while the others still fill.
  std::unique_ptr<streaming::PackageFinisher> finisher_;
  std::unique_ptr<streaming::VDPK> systemPackage_, animationPackage_, modelPackage_;
  struct MapPackage {
    std::string name;
    std::unique_ptr<streaming::VDPK> package;
  };
  std::vector<MapPackage> mapPackages_;
  std::deque<std::string> mapsToFetch_;
  std::atomic<uint32_t> firstMapReady_{0};
  std::atomic<bool> fetchPaused_{false};
  std::string streamHost_, streamPort_;
  std::function<void(int)> startStreamingPopup_;  // set before the threads start
  std::function<bool(int)> streamingPopupShown_;  // set before the threads start
  bool popupStarted_[5] = {false, false, false, false, false};
  bool keepFetching_ = false;

  std::atomic<bool> threadRunning_{false};
  std::thread updateThread_;
  std::exception_ptr updateError_;  // set by the update thread, read after joining it
};

}  // namespace engine
