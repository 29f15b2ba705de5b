// The streaming run: what the update run does more for a streaming installation. Before the
// patches it takes the streaming guard, connects the fetch workers to a package server, installs
// the minimal client when the game program is missing and opens the virtual packages; after the
// server list it measures what is present, hands the packages to the workers and supervises the
// background download until every package is complete (or the launcher closes), and then turns
// the virtual packages into ordinary ones.
#include <algorithm>
#include <cmath>

#include "engine/InstallReport.h"
#include "package/ItemPath.h"
#include "engine/Notifications.h"
#include "engine/PatchInfo.h"
#include "engine/Process.h"
#include "engine/StreamingMode.h"
#include "engine/TableFormat.h"
#include "package/CPK.h"
#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/HttpClient.h"
#include "platform/Profile.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/var_container.h"
#include "streaming/FetchManager.h"
#include "streaming/NetFSChannel.h"
#include "streaming/PackageFinisher.h"
#include "streaming/ResourceList.h"
#include "streaming/VDPK.h"

namespace engine {

namespace {

constexpr char kGuardName[] = "Orin_Client_VPackage";
constexpr char kMapListPath[] = "data\\reslist\\maplist.csv";
constexpr char kFirstMap[] = "s01";
constexpr uint32_t kFeedIntervalMs = 100;
// Tasks left in the queues when the next map is fed ahead of time (eight per worker: a map's
// tasks are taken faster than one pass of the loop), and how often the pass's pause looks.
constexpr size_t kFeedAheadTasks = 64;
constexpr uint32_t kFeedPollMs = 5;
constexpr uint32_t kPassSleepMs = 50;
constexpr uint32_t kPromptSleepMs = 20;
constexpr uint32_t kPromptPopupSpacingMs = 60000;
// A bundle whose digest does not match is fetched this many times in all before the run fails: a
// wrong digest file must not make every new player download the bundle for ever.
constexpr int kBundleAttempts = 3;
constexpr char kEnterGamePrompt[] = "\xE8\xBF\x9B\xE5\x85\xA5\xE6\xB8\xB8\xE6\x88\x8F\xE5\x90\x8E\xEF\xBC\x8C"
                                    "\xE5\xB0\x86\xE7\xBB\xA7\xE7\xBB\xAD\xE4\xB8\x8B\xE8\xBD\xBD......";
constexpr char kErrorCaption[] = "\xE9\x94\x99\xE8\xAF\xAF";

void ShowBox(const std::string& text, const std::string& caption) {
  platform::Prompt prompt;
  prompt.text = text;
  prompt.caption = caption;
  prompt.buttons = platform::Buttons::kOk;
  prompt.icon = platform::Icon::kNone;
  platform::GetPrompter()->Ask(prompt);
}

// A map name becomes part of a file path: one plain name, nothing that leads elsewhere.
bool UsableMapName(const std::string& name) {
  std::string why;
  return !name.empty() && name.find_first_of("\\/") == std::string::npos && IsSafeItemPath(name, &why);
}

std::string MapPackagePath(const std::string& name) { return "data\\map\\" + name + ".cpk"; }

bool ReadMapList(streaming::VDPK* system, std::vector<std::string>* names) {
  names->clear();
  streaming::ResourceList list;
  if (system == nullptr || !list.Open(system, kMapListPath)) return false;
  for (std::vector<std::string> row = list.NextRow(); !row.empty(); row = list.NextRow()) {
    for (const std::string& cell : row) names->push_back(cell);
  }
  return true;
}

// The local part of a virtual package that counts as present from the start: everything up to
// the append position, and the table with its digest.
uint64_t LocalPart(const CPKHeader& h) {
  return static_cast<uint64_t>(h.appendOffset) + static_cast<uint64_t>(h.capacity) * kCpkEntrySize + 16;
}

// "DownloadingVPK" takes the percentage and a percent sign ("%d%s").
std::string ProgressText(uint32_t percent) {
  std::string format = TableText("DownloadingVPK");
  const size_t d = format.find("%d");
  if (d != std::string::npos) format.replace(d, 2, "%s");
  return FillTextFormat(format, {std::to_string(percent), "%"});
}

}  // namespace

void Process::SetStreamingPopup(std::function<void(int kind)> start, std::function<bool(int kind)> shown) {
  startStreamingPopup_ = std::move(start);
  streamingPopupShown_ = std::move(shown);
}

void Process::SetKeepFetching(bool keep) { keepFetching_ = keep; }

uint32_t Process::Percentage() const {
  const uint64_t total = contentBytesTotal_.load();
  const uint64_t present = contentBytesPresent_.load();
  if (total == 0) return 100;
  const double p = static_cast<double>(present) * 100 / static_cast<double>(total);
  return p >= 100 ? 100 : static_cast<uint32_t>(p);
}

// --- preparation ----------------------------------------------------------------------------------

Process::StepResult Process::DownloadDigest(const std::string& address, std::string* digest) {
  std::string path;
  // A stopped download is a failed one here: the client installation cannot be left half done
  // and resumed.
  if (Download(address, true, &path) != DownloadResult::kDone) return StepResult::kFail;
  std::string text;
  ReadWholeFile(path, &text);
  platform::GetEnv()->DeleteFile(path);
  // The digest alone: a line break or blanks that tools write after it are not part of it.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  *digest = platform::AsciiLower(text);
  return StepResult::kContinue;
}

bool Process::FileDigestMatches(const std::string& path, const std::string& expected) {
  Md5Context ctx;
  uint8_t digest[16];
  std::string hex;
  if (Md5File(path, &ctx, digest)) DigestToHex(digest, &hex);
  return DigestMatches(expected, hex);
}

Process::StepResult Process::InstallClient() {
  platform::Env* env = platform::GetEnv();
  PostStatus("DownloadInitVPK", 0);
  const std::string client = "http://" + streamHost_ + ":" + streamPort_ + "/" + settings_.vpkClient;
  const std::string base = client.substr(0, client.rfind('/'));

  // The package tables: every base package's local copy at once.
  std::string tables;
  for (int attempt = 1;; ++attempt) {
    std::string expected;
    if (DownloadDigest(base + "/cpkTables.tb.md5", &expected) != StepResult::kContinue) return StepResult::kFail;
    if (Download(base + "/cpkTables.tb", true, &tables) != DownloadResult::kDone) return StepResult::kFail;
    if (expected.empty()) break;
    PostStatus("CheckingMD5", 1);
    if (FileDigestMatches(tables, expected)) break;
    env->DeleteFile(tables);
    if (attempt >= kBundleAttempts) {
      Explain(base + "/cpkTables.tb: its MD5 does not match " + base + "/cpkTables.tb.md5 (downloaded " +
              std::to_string(attempt) + " times)");
      return StepResult::kFail;
    }
    PostStatus("DownloadInitVPK", 0);
  }
  if (!streaming::UnpackTableBundle(tables)) {
    Explain(base + "/cpkTables.tb: the package tables could not be unpacked");
    return StepResult::kFail;
  }
  env->DeleteFile(tables);

  // The client bundle: the game program and every other file that is not a package.
  PostStatus("DownloadingVClient", 0);
  std::string bundle;
  for (int attempt = 1;; ++attempt) {
    std::string expected;
    if (DownloadDigest(client + ".md5", &expected) != StepResult::kContinue) return StepResult::kFail;
    if (Download(client, true, &bundle) != DownloadResult::kDone) return StepResult::kFail;
    if (expected.empty()) break;
    PostStatus("CheckingMD5", 1);
    if (FileDigestMatches(bundle, expected)) break;
    env->DeleteFile(bundle);
    if (attempt >= kBundleAttempts) {
      Explain(client + ": its MD5 does not match " + client + ".md5 (downloaded " + std::to_string(attempt) +
              " times)");
      return StepResult::kFail;
    }
    PostStatus("DownloadingVClient", 0);
  }
  PostStatus("Decompressing", 2);
  if (!ApplyPackage(bundle, false)) {
    if (lastError_.empty()) Explain(client + ": the client bundle could not be applied to the installation");
    return StepResult::kFail;
  }
  return StepResult::kContinue;
}

Process::StepResult Process::PrepareStreaming(bool* firstRun) {
  PostStatus("UpdatingVPK", 0);
  platform::Env* env = platform::GetEnv();
  streamingGuard_ = env->CreateNamedMutex(kGuardName);
  if (!streamingGuard_ || streamingGuard_->AlreadyExisted()) {
    streamingGuard_.reset();
    PostStatus("CannotRunTwoVInstance", 0);
    ShowBox(TableText("CannotRunTwoVInstance"), "");
    lastError_ = std::string("another launcher is downloading the game (it holds ") + kGuardName + ")";
    return StepResult::kEnd;
  }

  std::vector<std::string> hosts = settings_.streamingHosts;
  std::vector<std::string> ports = settings_.streamingPorts;
  RandomGenerator random;
  const int index = patchInfo_.ChooseStreamingServer(&hosts, &ports, &random);
  if (index < 0 || static_cast<size_t>(index) >= hosts.size()) {
    Explain("no package server: the settings and the patch information document name none");
    return StepResult::kFail;
  }
  streamHost_ = hosts[static_cast<size_t>(index)];
  streamPort_ = static_cast<size_t>(index) < ports.size() ? ports[static_cast<size_t>(index)] : std::string();
  const int32_t port = LeadingInteger(streamPort_);
  streaming::SetGameRoot(settings_.root);
  fetcher_.reset(new streaming::FetchManager());
  if (port <= 0 || port > 65535 || !fetcher_->Start(streamHost_, static_cast<uint16_t>(port))) {
    ShowBox("Cannot connet to vdpakcage server", "");
  }

  // The client bundle stays in the download folder until it has been applied whole: found there,
  // it tells of an installation that was cut short (the game program may be there while other
  // files of the client are not), which is made again.
  const std::string leftBundle =
      platform::JoinPath(settings_.root, "launcher\\download\\" + LastPathComponent(settings_.vpkClient));
  if (!FileExists(settings_.gameExePath) || FileExists(leftBundle)) {
    const StepResult r = InstallClient();
    if (r != StepResult::kContinue) return r;
  }
  ReportGameConfiguration(firstRun);
  if (!OpenVirtualPackages()) {
    if (Stopped()) return StepResult::kEnd;
    if (lastError_.empty()) Explain("the streaming packages could not be opened");
    return StepResult::kFail;
  }
  return StepResult::kContinue;
}

bool Process::OpenVirtualPackages() {
  gate_.Post(kWmLauncherProgressRange, 90, 0);
  gate_.Post(kWmLauncherProgressPos, 0, 0);
  const char* paths[] = {"data\\system.cpk", "data\\animation.cpk", "data\\model.cpk"};
  std::unique_ptr<streaming::VDPK>* slots[] = {&systemPackage_, &animationPackage_, &modelPackage_};
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<streaming::VDPK> package(new streaming::VDPK());
    if (!package->Open(paths[i])) {
      Explain(std::string(paths[i]) + ": cannot be opened as a streaming package");
      return false;
    }
    *slots[i] = std::move(package);
    gate_.Post(kWmLauncherProgressPos, static_cast<uint32_t>(i + 1), 0);
    if (Stopped()) return false;
  }
  std::vector<std::string> names;
  if (!ReadMapList(systemPackage_.get(), &names)) {
    Explain(std::string(kMapListPath) + ": the map list cannot be read");
    return false;
  }
  gate_.Post(kWmLauncherProgressRange, static_cast<uint32_t>(names.size() + 3), 0);
  gate_.Post(kWmLauncherProgressPos, 1, 0);
  mapPackages_.clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (Stopped()) return false;
    const std::string path = MapPackagePath(names[i]);
    std::unique_ptr<streaming::VDPK> package(new streaming::VDPK());
    if (!UsableMapName(names[i]) || !package->Open(path)) {
      ShowBox(path, kErrorCaption);
      Explain(path + ": cannot be opened as a streaming package");
      return false;
    }
    mapPackages_.push_back(MapPackage{names[i], std::move(package)});
    gate_.Post(kWmLauncherProgressPos, static_cast<uint32_t>(i + 2), 0);
  }
  return true;
}

// --- patching whole map packages -----------------------------------------------------------------

int Process::PackageFileBefore(const std::string& itemPath) {
  const std::string lower = platform::AsciiLower(itemPath);
  const size_t slash = lower.rfind('\\');
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  name = name.substr(0, name.find(".cpk"));
  for (MapPackage& m : mapPackages_) {
    if (m.name != name) continue;
    if (m.package) m.package->Close();
    const std::string table = platform::JoinPath(settings_.root, itemPath + ".tb");
    platform::Env* env = platform::GetEnv();
    if (env->GetPathKind(table) == platform::PathKind::kFile) {
      env->SetFileWritable(table);
      if (!env->DeleteFile(table)) {
        ShowTableError("DeleteFileFailed", {table}, true);
        return -1;
      }
    }
    break;
  }
  return 1;
}

void Process::PackageFileAfter(const std::string& itemPath) {
  {
    CPK package;
    if (package.Open(itemPath)) package.MarkAllPresent();
  }
  const std::string lower = platform::AsciiLower(itemPath);
  const size_t slash = lower.rfind('\\');
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  name = name.substr(0, name.find(".cpk"));
  for (MapPackage& m : mapPackages_) {
    if (m.name == name && m.package) {
      m.package->Open(itemPath);
      break;
    }
  }
}

// --- hand-over -----------------------------------------------------------------------------------

bool Process::MeasureVirtualPackages() {
  systemPackage_->SetProgressCounter(&contentBytesPresent_);
  uint64_t present = 0;
  uint64_t total = 0;
  streaming::VDPK* mains[] = {systemPackage_.get(), animationPackage_.get(), modelPackage_.get()};
  for (streaming::VDPK* p : mains) {
    if (p == nullptr || p->shared() == nullptr) {
      ShowBox("cannot read vpackage!", "");
      return false;
    }
    std::lock_guard<std::recursive_mutex> lock(p->shared()->lock);
    present += LocalPart(p->shared()->header);
    total += LocalPart(p->shared()->header);
  }
  for (streaming::VDPK* p : mains) total += p->MissingBytes();
  if (Stopped()) return false;
  std::vector<std::string> names;
  if (!ReadMapList(systemPackage_.get(), &names)) return false;
  mapsToFetch_.assign(names.begin(), names.end());
  gate_.Post(kWmLauncherProgressRange, static_cast<uint32_t>(names.size() + 1), 0);
  gate_.Post(kWmLauncherProgressPos, 1, 0);
  for (size_t i = 0; i < names.size(); ++i) {
    if (Stopped()) return false;
    if (!UsableMapName(names[i])) continue;
    streaming::VDPK map;
    if (!map.Open(MapPackagePath(names[i]))) continue;
    if (map.shared() == nullptr) {
      ShowBox("cannot read vpackage!", "");
      return false;
    }
    total += map.MissingBytes();
    {
      std::lock_guard<std::recursive_mutex> lock(map.shared()->lock);
      present += LocalPart(map.shared()->header);
      total += LocalPart(map.shared()->header);
    }
    map.Close();
    gate_.Post(kWmLauncherProgressPos, static_cast<uint32_t>(i + 2), 0);
  }
  contentBytesPresent_ = present;
  contentBytesTotal_ = total;
  // A run that was closed early goes on with the map it was fetching.
  const std::string remembered = platform::ReadProfileString(settings_.settingsPath, "Launcher", "VPackageDLMap");
  auto it = std::find(mapsToFetch_.begin(), mapsToFetch_.end(), remembered);
  if (!remembered.empty() && it != mapsToFetch_.end() && it != mapsToFetch_.begin()) {
    mapsToFetch_.erase(it);
    mapsToFetch_.push_front(remembered);
  }
  return true;
}

Process::StepResult Process::StartStreaming() {
  if (!MeasureVirtualPackages()) {
    if (Stopped()) return StepResult::kEnd;
    if (lastError_.empty()) Explain("the streaming packages could not be measured");
    return StepResult::kFail;
  }
  if (contentBytesPresent_ > contentBytesTotal_) contentBytesPresent_ = contentBytesTotal_.load();
  fetcher_->OpenMapPackages(std::vector<std::string>(mapsToFetch_.begin(), mapsToFetch_.end()));
  fetcher_->SetBasePackages(systemPackage_.get(), modelPackage_.get(), animationPackage_.get());
  if (contentBytesPresent_ == 0) platform::WriteProfileString(settings_.settingsPath, "Launcher", "RATE", "0");
  if (mapsToFetch_.empty() && fetcher_->BaseComplete()) {
    contentBytesPresent_ = contentBytesTotal_.load();
    packagesComplete_ = true;
    if (!fetcher_->FinalizeAll()) {
      packagesComplete_ = false;
      Explain("the streaming packages could not be finished");
      return StepResult::kFail;
    }
    streamingGuard_.reset();
  } else {
    packagesComplete_ = false;
    gate_.Post(kWmLauncherStreamPending, settings_.firstInit.empty() ? 1 : 0, 1);
  }
  gate_.Post(kWmLauncherStage, 2 + Percentage(), 0);
  return StepResult::kContinue;
}

// --- supervision ---------------------------------------------------------------------------------

void Process::StartStreamingPopup(int kind) {
  lastPopupTick_.exchange(platform::GetEnv()->TickMs());
  popupStarted_[kind] = true;
  if (startStreamingPopup_ && !Stopped()) startStreamingPopup_(kind);
}

void Process::WaitForStreamingPopups() {
  if (!streamingPopupShown_) return;
  platform::Env* env = platform::GetEnv();
  // Each pop-up closes itself after its life; a stop request closes them at once.
  for (int kind = 1; kind <= 4; ++kind) {
    while (popupStarted_[kind] && !Stopped() && streamingPopupShown_(kind)) env->SleepMs(kPassSleepMs);
  }
}

void Process::PostStreamingProgress(uint32_t percent, bool promptShown) {
  if (!promptShown) gate_.PostText(kWmLauncherStatus, ProgressText(percent), 1);
  // Positions and ranges are 32-bit: a larger installation is shown in coarser steps.
  const uint64_t total = contentBytesTotal_.load();
  uint64_t present = std::min(contentBytesPresent_.load(), total);
  int shift = 0;
  while ((total >> shift) > 0xFFFFFFFFull) ++shift;
  gate_.Post(kWmLauncherProgressPos, static_cast<uint32_t>(present >> shift), 0);
  const uint32_t speed = streaming::NetFSChannel::StreamingSpeed();
  const uint64_t leftKiB = (total - present) / 1024;
  gate_.Post(kWmLauncherSpeed, speed, static_cast<int32_t>(std::min<uint64_t>(leftKiB, 0x7FFFFFFF)));
  gate_.Post(kWmLauncherStage, 2 + percent, 0);
}

Process::StepResult Process::SuperviseStreaming(bool entered) {
  platform::Env* env = platform::GetEnv();
  uint32_t p = Percentage();
  gate_.PostText(kWmLauncherStatus, ProgressText(p), 0);
  {
    const uint64_t total = contentBytesTotal_.load();
    int shift = 0;
    while ((total >> shift) > 0xFFFFFFFFull) ++shift;
    gate_.Post(kWmLauncherProgressRange, static_cast<uint32_t>(total >> shift), 0);
    gate_.Post(kWmLauncherProgressPos, static_cast<uint32_t>(std::min(contentBytesPresent_.load(), total) >> shift), 0);
  }
  fetcher_->SetProgressCounter(&contentBytesPresent_);
  fetcher_->EnqueueDirectory("data\\reslist", systemPackage_.get(), streaming::kClassReslist);
  if (std::find(mapsToFetch_.begin(), mapsToFetch_.end(), kFirstMap) == mapsToFetch_.end()) {
    firstMapReady_ = 1;
  } else {
    fetcher_->SetFastModeSwitch(&firstMapReady_);
  }
  // Each package is finalised as soon as it is complete, on a thread of its own, while the
  // others still fill; the end of the run then waits only for the packages completed last.
  finisher_.reset(new streaming::PackageFinisher());
  finisher_->Watch("data\\system.cpk");
  finisher_->Watch("data\\animation.cpk");
  finisher_->Watch("data\\model.cpk");
  for (MapPackage& m : mapPackages_) {
    if (m.package && m.package->isOpen()) finisher_->Watch(MapPackagePath(m.name));
  }
  // The first map is fed at once.
  uint64_t lastQueue = env->TickMs() - kFeedIntervalMs - 1;
  std::string lastFedMap;
  bool baseFedAhead = false;
  // Whether something may be fed ahead of time now (the queues aside).
  auto feedAhead = [&]() {
    const bool fresh = mapsToFetch_.empty() ? !baseFedAhead : mapsToFetch_.front() != lastFedMap;
    return fresh && !fetcher_->mapArmed() && fetcher_->CurrentMap() == lastFedMap;
  };
  if (Stopped()) return StepResult::kEnd;
  bool promptShown = false;
  for (;;) {
    bool complete = false;
    if (mapsToFetch_.empty() && fetcher_->BaseComplete()) {
      complete = true;
      for (MapPackage& m : mapPackages_) {
        if (!m.package || !m.package->isOpen() || !m.package->IsComplete()) {
          mapsToFetch_.push_back(m.name);
          complete = false;
          break;
        }
      }
      if (complete) {
        packagesComplete_ = true;
        contentBytesPresent_ = contentBytesTotal_.load();
      }
    }
    if (!complete) {
      const size_t queued = fetcher_->QueuedCount();
      bool feed = queued == 0 && env->TickMs() - lastQueue > kFeedIntervalMs;
      // Fed ahead, so that the workers do not run dry between two maps: the next map once the
      // fetcher has loaded the one fed last and that map's tasks are down to the last few (the
      // queue is taken in order, so they still come first); the rest of the base packages once,
      // after the last map, in the same way. Anything else waits for empty queues.
      const std::string next = mapsToFetch_.empty() ? std::string() : mapsToFetch_.front();
      if (!feed && queued <= kFeedAheadTasks && feedAhead()) {
        feed = true;
        if (mapsToFetch_.empty()) baseFedAhead = true;
      }
      if (feed) {
        lastQueue = env->TickMs();
        if (!mapsToFetch_.empty()) {
          mapsToFetch_.pop_front();
          lastFedMap = next;
        }
        fetcher_->EnqueueFile(std::string(), streaming::kClassLoadMap, nullptr, next, streaming::kKindLoadMap);
      }
    }
    p = Percentage();
    PostStreamingProgress(p, promptShown);
    const bool firstMapReady = firstMapReady_.load() != 0;
    if ((firstMapReady && p >= 13) || p >= 15) {
      gate_.Post(kWmLauncherGameLock, 0, 0);
      if (!popupStarted_[1] && p <= 15) StartStreamingPopup(1);
    }
    if (firstMapReady && (p == 44 || p == 100)) {
      ReportProgress(static_cast<int32_t>(p));
      if (p == 44 && !popupStarted_[2]) StartStreamingPopup(2);
      if (p == 100 && !popupStarted_[3]) StartStreamingPopup(3);
    }
    if (!entered && p >= 30) {
      if (env->TickMs() - lastPopupTick_.load() > kPromptPopupSpacingMs && !popupStarted_[4]) StartStreamingPopup(4);
      fetcher_->SetPaused(true);
      gate_.PostText(kWmLauncherStatus, kEnterGamePrompt, 1);
      promptShown = true;
      env->SleepMs(kPromptSleepMs);
    } else {
      if (packagesComplete_) break;
      // The pass's pause ends early when the queues run low and the next work may go ahead:
      // the workers drain a map faster than one pass.
      for (uint32_t slept = 0; slept < kPassSleepMs; slept += kFeedPollMs) {
        env->SleepMs(kFeedPollMs);
        if (fetcher_->QueuedCount() <= kFeedAheadTasks && feedAhead()) break;
      }
    }
    if (Stopped()) return StepResult::kEnd;
  }
  if (!finisher_->Finish() || !fetcher_->FinalizeAll()) {
    packagesComplete_ = false;
    Explain("the streaming packages could not be finished");
    return StepResult::kFail;
  }
  return StepResult::kContinue;
}

// --- the end of a streaming run ------------------------------------------------------------------

void Process::CloseVirtualPackages() {
  // A finalisation under way completes first (a package is never left half finished by us).
  if (finisher_) {
    finisher_->Stop();
    finisher_.reset();
  }
  if (fetcher_) fetcher_->Stop();
  for (MapPackage& m : mapPackages_) {
    if (m.package && m.package->isOpen()) m.package->Close();
  }
  mapPackages_.clear();
  for (std::unique_ptr<streaming::VDPK>* p : {&systemPackage_, &animationPackage_, &modelPackage_}) {
    if (*p && (*p)->isOpen()) (*p)->Close();
    p->reset();
  }
}

void Process::SaveStreamingState() {
  if (!IsStreamingMode()) return;
  if (packagesComplete_) {
    platform::WriteProfileString(settings_.settingsPath, "Launcher", "VPackageFinished", "1");
    platform::WriteProfileString(settings_.settingsPath, "Launcher", "VPackageDLMap", "");
  } else {
    platform::WriteProfileString(settings_.settingsPath, "Launcher", "VPackageFinished", "0");
    // Without fetch workers (closed before they started) the map remembered last time stays.
    if (fetcher_) platform::WriteProfileString(settings_.settingsPath, "Launcher", "VPackageDLMap", fetcher_->CurrentMap());
  }
  CloseVirtualPackages();
  streamingGuard_.reset();
}

// --- installation report -------------------------------------------------------------------------

void Process::ReportProgress(int32_t milestone) {
  if (milestone > 100) return;
  const std::string& ini = settings_.settingsPath;
  const std::string rate = platform::ReadProfileString(ini, "Launcher", "RATE");
  if (!rate.empty() && LeadingInteger(rate) >= milestone) return;
  // Written before the request, whatever its outcome: each milestone is reported at most once.
  platform::WriteProfileString(ini, "Launcher", "RATE", std::to_string(milestone));
  std::string guid = ReadReportSetting(ini, "Launcher", "GUID");
  if (guid.empty()) {
    guid = NewInstallationId();
    if (!guid.empty()) platform::WriteProfileString(ini, "Launcher", "GUID", guid);
  }
  const std::string parameter = ProgressReportParameter(milestone, guid, ReadReportSetting(ini, "Config", "Distribution"),
                                                        ReadReportSetting(ini, "Launcher", "LocalGame"));
  SendInstallReport(parameter);
}

}  // namespace engine
