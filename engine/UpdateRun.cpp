// The update run: the body of the update thread.
#include <cmath>

#include "engine/Notifications.h"
#include "engine/Process.h"
#include "engine/PublisherTrust.h"
#include "engine/SelfUpdate.h"
#include "package/DocumentSigning.h"
#include "package/Sha256.h"
#include "engine/StreamingMode.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "text/var_container.h"

namespace engine {

namespace {
constexpr uint32_t kStartDelayPollMs = 500;
constexpr uint32_t kAfterStartDelayMs = 100;
// A patch whose digest does not match is downloaded this many times in all before the run fails:
// a wrong digest in the document must not make every player download the patch for ever.
constexpr int kDigestAttempts = 3;
// The pause before downloading it again, doubled for each further try.
constexpr uint32_t kDigestRetryPauseMs = 2000;
}  // namespace

void Process::PostStatus(const std::string& key, int32_t kind) {
  gate_.PostText(kWmLauncherStatus, TableText(key), kind);
}

void Process::Explain(const std::string& cause) {
  lastError_ = cause;
  gate_.PostText(kWmLauncherLog, cause + "\r\n", 1);
}

void Process::Fail() {
  // A stopped run says nothing more, and a run fails only once.
  if (Stopped() || failed_) {
    End();
    return;
  }
  failed_ = true;
  gate_.Post(kWmLauncherFailed, 0, 0);
  outcome_ = RunOutcome::kFailed;
}

void Process::End() {
  if (outcome_ == RunOutcome::kRunning) outcome_ = RunOutcome::kEnded;
}

bool Process::WaitForStartDelay() {
  if (!startDelayed_) return true;
  platform::Env* env = platform::GetEnv();
  const uint64_t start = env->TickMs();
  while (startDelayed_) {
    if (Stopped()) return false;
    env->SleepMs(kStartDelayPollMs);
    if (static_cast<uint32_t>(env->TickMs() - start) > startDelayMs_) break;
  }
  env->SleepMs(kAfterStartDelayMs);
  return true;
}

void Process::ReportGameConfiguration(bool* firstRun) {
  if (FileExists(settings_.gameConfigPath)) {
    gate_.Post(kWmLauncherGameConfig, 1, *firstRun ? 1 : 0);
    platform::WriteProfileString(settings_.settingsPath, "Launcher", "FirstInit", "1");
    *firstRun = false;
  } else {
    gate_.Post(kWmLauncherGameConfig, 0, 0);
  }
}

bool Process::PatchDigestMatches(const std::string& package, std::string* actual, std::string* expected,
                                 const char** name) {
  if (!signedDocument_) {
    *name = "MD5";
    *expected = patchInfo_.expectedDigest();
    Md5Context ctx;
    uint8_t digest[16];
    if (Md5File(package, &ctx, digest)) DigestToHex(digest, actual);
    return DigestMatches(*expected, *actual);
  }
  *name = "SHA-256";
  *expected = patchInfo_.expectedSha256();
  uint64_t size = 0;
  if (!Sha256File(package, actual, &size)) actual->clear();
  if (!actual->empty() && size != static_cast<uint64_t>(patchInfo_.expectedSize())) {
    *actual += platform::StringPrintf(" over %llu bytes where %lld are stated", static_cast<unsigned long long>(size),
                                      static_cast<long long>(patchInfo_.expectedSize()));
    return false;
  }
  return !actual->empty() && *actual == *expected;
}

Process::StepResult Process::VerifyPatchInfo() {
  if (publisherKeys_.empty()) {
    gate_.PostText(kWmLauncherLog,
                   std::string("updates are not signed: the settings name no publisher key (") + kPublisherKeysKey +
                       "); downloads are checked only against the MD5 digests of an unsigned document\r\n",
                   2);
    return StepResult::kContinue;
  }
  platform::Env* env = platform::GetEnv();
  const std::string signatureUrl = SignatureAddress(settings_.patchInfoUrl);
  std::string signaturePath;
  switch (Download(signatureUrl, false, &signaturePath, kMaxSignatureDownloadBytes)) {
    case DownloadResult::kStopped: return StepResult::kEnd;
    case DownloadResult::kFailed:
      Explain("the patch information document has no signature that can be fetched (" + lastError_ +
              "); this installation only takes signed updates");
      return StepResult::kFail;
    case DownloadResult::kDone: break;
  }
  SignatureHeader header;
  std::string problem;
  const bool good = CheckSignedDocument(settings_.patchInfoPath, signaturePath, SignedKind::kPatchInfo, publisherKeys_,
                                        UnixTimeNow(), ReadReleaseCounter(settings_.settingsPath), &header, &problem);
  env->DeleteFile(signaturePath);
  if (!good) {
    Explain(problem);
    return StepResult::kFail;
  }
  // Recorded before anything the document names is fetched, so an older document is refused
  // from now on even when this run ends early.
  if (!RecordReleaseCounter(settings_.settingsPath, header.counter)) {
    Explain("the release counter cannot be recorded in " + platform::DisplayPath(settings_.settingsPath));
    return StepResult::kFail;
  }
  signedDocument_ = true;
  gate_.PostText(kWmLauncherLog,
                 platform::StringPrintf("the patch information document carries a good publisher signature "
                                        "(release counter %llu, valid until %s)\r\n",
                                        static_cast<unsigned long long>(header.counter),
                                        FormatUnixTime(header.expires).c_str()),
                 2);
  return StepResult::kContinue;
}

Process::StepResult Process::ReplaceLauncher() {
  if (!patchInfo_.NeedsNewLauncher(installedLauncher_, &gate_)) return StepResult::kContinue;
  // The console launcher is not a launcher program: it reports the newer launcher (through the
  // version it was sent) and goes on with the patches.
  if (!replaceLauncher_) return StepResult::kContinue;
  platform::GetEnv()->DeleteFile(settings_.newLauncherPath);
  std::string downloaded;
  switch (Download(settings_.newLauncherUrl, false, &downloaded)) {
    case DownloadResult::kStopped: return StepResult::kEnd;
    case DownloadResult::kFailed: return StepResult::kFail;
    case DownloadResult::kDone: break;
  }
  SelfUpdatePaths paths;
  paths.settingsPath = settings_.settingsPath;
  paths.documentPath = settings_.patchInfoPath;
  paths.newLauncherPath = downloaded;
  paths.root = settings_.root;
  // Returns only when the new launcher was refused or could not start; this process ends
  // otherwise.
  StartNewLauncher(paths, &gate_, &installedLauncher_);
  return StepResult::kFail;
}

Process::StepResult Process::ApplyPatchChain() {
  gate_.Post(kWmLauncherStage, 1, 0);
  patchInfo_.ResetChain();
  const int total = patchInfo_.CountPatches(installedGame_);
  int done = 0;
  int r = patchInfo_.SelectNextPatch(installedGame_, &gate_);
  int mismatches = 0;  // digest mismatches of the current patch
  platform::Env* env = platform::GetEnv();
  while (r == 1) {
    if (signedDocument_ && (patchInfo_.expectedSha256().size() != 64 || patchInfo_.expectedSize() < 0)) {
      // A signed document vouches for a patch only through its size and SHA-256.
      Explain("patch " + patchInfo_.url() + " (game version " + installedGame_ + " to " + patchInfo_.target() +
              "): the signed patch information document gives no SHA-256 and size for it");
      return StepResult::kFail;
    }
    std::string package;
    switch (Download(patchInfo_.url(), true, &package, signedDocument_ ? patchInfo_.expectedSize() : -1)) {
      case DownloadResult::kStopped: return StepResult::kEnd;
      case DownloadResult::kFailed: return StepResult::kFail;
      case DownloadResult::kDone: break;
    }
    std::string hex, expected;
    const char* digestName = "MD5";
    if (signedDocument_ || !patchInfo_.expectedDigest().empty()) {
      PostStatus("CheckingMD5", 1);
      if (!PatchDigestMatches(package, &hex, &expected, &digestName)) {
        // A damaged download is fetched again from the start, a few times, after a pause that
        // grows; a digest that never matches is most likely wrong in the document.
        env->DeleteFile(package);
        if (++mismatches >= kDigestAttempts) {
          Explain(platform::StringPrintf(
              "patch %s (game version %s to %s): its %s is %s, the %spatch information document says %s "
              "(downloaded %d times)",
              patchInfo_.url().c_str(), installedGame_.c_str(), patchInfo_.target().c_str(), digestName,
              hex.empty() ? "unreadable" : hex.c_str(), signedDocument_ ? "signed " : "", expected.c_str(),
              mismatches));
          return StepResult::kFail;
        }
        const uint64_t pause = static_cast<uint64_t>(kDigestRetryPauseMs) << (mismatches - 1);
        const uint64_t start = env->TickMs();
        while (env->TickMs() - start < pause) {
          if (Stopped()) return StepResult::kEnd;
          env->SleepMs(100);
        }
        continue;
      }
    }
    mismatches = 0;
    PostStatus("Decompressing", 2);
    if (!ApplyPackage(package, true)) {
      if (Stopped()) return StepResult::kEnd;
      if (lastError_.empty()) Explain("patch " + patchInfo_.url() + " could not be applied to the installation");
      return StepResult::kFail;
    }
    ++done;
    if (!IsStreamingMode()) {
      double stage = 2 + (total > 0 ? static_cast<double>(done) * 100 / total : 100);
      if (stage > 102) stage = 102;
      gate_.Post(kWmLauncherStage, static_cast<uint32_t>(stage), 0);
    }
    r = patchInfo_.SelectNextPatch(installedGame_, &gate_);
  }
  return StepResult::kContinue;
}

Process::StepResult Process::FetchServerList() {
  if (IsStreamingMode()) gate_.Post(kWmLauncherStage, 2, 0);
  std::string list;
  switch (Download(settings_.serverInfoUrl, false, &list)) {
    case DownloadResult::kStopped: return StepResult::kEnd;
    case DownloadResult::kFailed: return StepResult::kFail;
    case DownloadResult::kDone: break;
  }
  // Kept for the game, which reads the copy; the launcher itself does not read either file.
  platform::GetEnv()->CopyFile(list, platform::JoinPath(settings_.root, "launcher\\serverinfo_back.xml"));
  return StepResult::kContinue;
}

void Process::Finish() {
  WaitForStreamingPopups();
  gate_.Post(kWmLauncherProgressRange, 100, 0);
  gate_.Post(kWmLauncherProgressPos, 100, 0);
  gate_.Post(kWmLauncherStage, 102, 0);
  PostStatus("UpdateOK", 3);
  gate_.Post(kWmLauncherGameLock, 0, 0);
  outcome_ = RunOutcome::kFinished;
}

void Process::RunUpdate() {
  outcome_ = RunOutcome::kRunning;
  failed_ = false;
  lastError_.clear();
  // A package change that a killed run left unfinished is undone before anything else, so that
  // the game never meets a half-written package table.
  RecoverInterruptedPatch();

  // 1. A hidden start waits until the window is shown or the delay is over.
  if (!WaitForStartDelay()) return End();
  // 2-4. The first run and the game configuration report.
  bool firstRun = settings_.firstInit.empty();
  gate_.Post(kWmLauncherStage, 0, 0);
  ReportGameConfiguration(&firstRun);
  // 5. A streaming run locks the game start until enough of the game is present.
  const bool streaming = IsStreamingMode();
  if (streaming) {
    gate_.Post(kWmLauncherGameLock, 1, 0);
    packagesComplete_ = false;
  }
  // 6-7. The patch information document, always fetched afresh.
  platform::Env* env = platform::GetEnv();
  env->DeleteFile(settings_.patchInfoPath);
  env->DeleteFile(settings_.patchInfoPath + ".sig");
  env->DeleteFile(settings_.serverInfoPath);
  patchInfo_.Forget();
  signedDocument_ = false;
  {
    std::string problem;
    if (!ReadPublisherKeys(settings_.settingsPath, &publisherKeys_, &problem)) {
      Explain(problem);
      return Fail();
    }
  }
  switch (Download(settings_.patchInfoUrl, false, nullptr, publisherKeys_.empty() ? -1 : kMaxSignedPatchInfoBytes)) {
    case DownloadResult::kStopped: return End();
    case DownloadResult::kFailed: return Fail();
    case DownloadResult::kDone: break;
  }
  // A signed document is checked before anything reads it or anything it names is fetched.
  switch (VerifyPatchInfo()) {
    case StepResult::kEnd: return End();
    case StepResult::kFail:
      env->DeleteFile(settings_.patchInfoPath);
      return Fail();
    case StepResult::kContinue: break;
  }
  // Read once from here on.
  patchInfo_.Forget();
  // 8. The advertisement thread runs beside the rest of the run.
  StartAdvertisementThread();
  // 9. The launcher's own replacement.
  switch (ReplaceLauncher()) {
    case StepResult::kEnd: return End();
    case StepResult::kFail: return Fail();
    case StepResult::kContinue: break;
  }
  // 10. The streaming guard, the package server, the minimal client and the virtual packages.
  if (streaming) {
    switch (PrepareStreaming(&firstRun)) {
      case StepResult::kEnd: return End();
      case StepResult::kFail: return Fail();
      case StepResult::kContinue: break;
    }
  }
  // 11. The chain of patches.
  switch (ApplyPatchChain()) {
    case StepResult::kEnd: return End();
    case StepResult::kFail: return Fail();
    case StepResult::kContinue: break;
  }
  // 12. The server list.
  switch (FetchServerList()) {
    case StepResult::kEnd: return End();
    case StepResult::kFail: return Fail();
    case StepResult::kContinue: break;
  }
  // 13. The packages go to the fetch workers.
  if (streaming) {
    switch (StartStreaming()) {
      case StepResult::kEnd: return End();
      case StepResult::kFail: return Fail();
      case StepResult::kContinue: break;
    }
  }
  // 14. The checks are done (the advertisements of streaming runs wait for this).
  const bool entered =
      platform::ReadProfileString(settings_.settingsPath, "Launcher", "EnteredGame", 20) == "1" || keepFetching_;
  checksDone_ = true;
  for (bool& started : popupStarted_) started = false;
  // 15-16. A normal installation is complete; a streaming one is supervised until it is.
  if (!streaming) {
    packagesComplete_ = true;
  } else {
    switch (SuperviseStreaming(entered)) {
      case StepResult::kEnd: return End();
      case StepResult::kFail: return Fail();
      case StepResult::kContinue: break;
    }
  }
  if (Stopped()) return End();
  // 17. Finished.
  Finish();
}

}  // namespace engine
