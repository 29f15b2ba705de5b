/*
 * Turns the local patch document into what an update run asks of it: whether the launcher version
 * differs, how long the patch chain is, which patch comes next and which server to stream from.
 * The first operation loads the file and indexes its sections by starting version; later ones
 * share that snapshot until Forget drops it. Selecting a patch leaves its address, digests and
 * size in the object, and the versions reached are kept across calls to stop circular chains.
 */
#include "engine/PatchInfo.h"

#include <cstdlib>

#include "engine/Settings.h"

#include <climits>
#include <memory>
#include <unordered_map>

#include "engine/Notifications.h"
#include "platform/Env.h"
#include "platform/Notifier.h"
#include "platform/Profile.h"
#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/var_container.h"

namespace engine {

namespace {

// The document as it is now; a missing or unreadable file reads as empty, so every key is "".
platform::Profile LoadDocument(const std::string& path) {
  platform::Profile document;
  if (!platform::ReadProfileFile(path, &document)) document = platform::Profile();
  return document;
}

std::string PatchSection(int n) { return platform::StringPrintf("patch_%d", n); }


}  // namespace

std::string NormalizeExpectedDigest(const std::string& value) {
  size_t first = 0, last = value.size();
  while (first < last && value[first] == ' ') ++first;
  while (last > first && value[last - 1] == ' ') --last;
  return platform::AsciiLower(value.substr(first, last - first));
}

// The comparison is exact, so expected must have gone through NormalizeExpectedDigest and
// actualHex must already be lower-case.
bool DigestMatches(const std::string& expected, const std::string& actualHex) {
  return expected.empty() || expected == actualHex;
}

// draws_ is left alone: it counts the numbers drawn since construction, across reseeding.
void RandomGenerator::Seed(uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = static_cast<int32_t>(seed);
}

int RandomGenerator::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unsigned arithmetic makes the overflow wrap, which signed arithmetic does not guarantee. From
  // state 1, next is 2745024, and its bits 16 to 30 give 41.
  const uint32_t next = static_cast<uint32_t>(state_) * 214013u + 2531011u;
  state_ = static_cast<int32_t>(next);
  ++draws_;
  return static_cast<int>((next >> 16) & 0x7FFF);
}

uint32_t RandomGenerator::draws() {
  std::lock_guard<std::mutex> lock(mutex_);
  return draws_;
}

struct PatchInfo::Document {
  platform::Profile profile;
  // "from" of each patch_N section (N counting from 0 without gaps, up to the first section whose
  // "from" is empty or missing) to the lowest such N.
  std::unordered_map<std::string, int> firstFrom;

  // The first patch_N section whose "from" equals version, or -1.
  int FindPatchFrom(const std::string& version) const {
    const auto it = firstFrom.find(version);
    return it == firstFrom.end() ? -1 : it->second;
  }
  std::string Get(int n, const char* key) const { return profile.GetString(PatchSection(n), key); }
};

int64_t ParsePatchSize(const std::string& text) {
  // At most 18 digits keep the value below 10^18, so strtoll cannot overflow. A sign, blank or
  // unit makes the text invalid: "12 KB" gives -1, "0012" gives 12.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

PatchInfo::PatchInfo(std::string documentPath) : documentPath_(std::move(documentPath)) {}

const PatchInfo::Document& PatchInfo::Read() {
  if (!document_) {
    auto document = std::make_shared<Document>();
    document->profile = LoadDocument(documentPath_);
    // With patch_0, patch_1 and patch_3 the loop ends at 2, and patch_3 is never found.
    for (int n = 0; n < INT_MAX; ++n) {
      const std::string from = document->profile.GetString(PatchSection(n), "from");
      if (from.empty()) break;
      document->firstFrom.emplace(from, n);  // the lowest N wins
    }
    document_ = std::move(document);
  }
  return *document_;
}

// Any difference counts, so an earlier latest_launch also gives true, and so does a missing key
// unless the installed text is empty. The notifier must not be null.
bool PatchInfo::NeedsNewLauncher(const std::string& installedLauncher, platform::Notifier* notifier) {
  latestLauncher_ = Read().profile.GetString("version", "latest_launch");
  notifier->SendText(kWmLauncherLatestLauncher, latestLauncher_);
  return latestLauncher_ != installedLauncher;
}

// latest_game is compared only at the start; after that the chain alone decides. With patches 1 to
// 2 and 2 to 3, version 1 gives 2; with 1 to 2 and 2 to 1 it gives 1.
int PatchInfo::CountPatches(const std::string& installedGame) {
  const Document& document = Read();
  std::string version = installedGame;
  if (version == document.profile.GetString("version", "latest_game")) return 0;
  std::set<std::string> reached{version};
  int count = 0;
  for (;;) {
    const int n = document.FindPatchFrom(version);
    if (n < 0) return count;
    version = document.Get(n, "to");
    if (!reached.insert(version).second) return count;  // the chain loops
    ++count;
  }
}

int PatchInfo::SelectNextPatch(const std::string& installedGame, platform::Notifier* notifier) {
  const Document& document = Read();
  latestGame_ = document.profile.GetString("version", "latest_game");
  notifier->SendText(kWmLauncherLatestGame, latestGame_);
  reached_.insert(installedGame);
  // n ends as a section number, as -1 when no section fits or the version is current, or as -2 for
  // a loop. Only -1 with a version other than the latest reaches the box below; -2 falls through
  // to the final 0.
  int n = -1;
  if (installedGame != latestGame_) {
    n = document.FindPatchFrom(installedGame);
    // installedGame has just been added to reached_, so a section whose "to" equals its own "from"
    // is caught here too.
    if (n >= 0 && reached_.count(document.Get(n, "to")) != 0) {
      n = -2;  // the patch would lead back to a version this run has been at
    }
  }
  if (n >= 0) {
    target_ = document.Get(n, "to");
    url_ = document.Get(n, "url");
    expectedDigest_ = NormalizeExpectedDigest(document.Get(n, "md5"));
    expectedSha256_ = NormalizeExpectedDigest(document.Get(n, "sha256"));
    expectedSize_ = ParsePatchSize(document.Get(n, "size"));
    return 1;
  }
  target_.clear();
  url_.clear();
  expectedDigest_.clear();
  expectedSha256_.clear();
  expectedSize_ = -1;
  if (n == -1 && installedGame != latestGame_) {
    platform::Prompt prompt;
    prompt.text = TableText("PatchNotFound");
    prompt.caption = "Error";  // what the system shows for a message box without a caption
    prompt.buttons = platform::Buttons::kRetryCancel;
    if (platform::GetPrompter()->Ask(prompt) != platform::Answer::kRetry) platform::EndProcessNow(0);
    return -1;
  }
  return 0;
}

int PatchInfo::ChooseStreamingServer(std::vector<std::string>* hosts, std::vector<std::string>* ports,
                                     RandomGenerator* random) {
  const platform::Profile& document = Read().profile;
  const std::string vdUrl = document.GetString("vdsetting", "vdUrl");
  const std::string hostText = document.GetString("vdsetting", "VPackageUrl");
  const std::string portText = document.GetString("vdsetting", "VPackagePort");
  if (!hostText.empty() && !portText.empty()) {
    *hosts = SplitSettingsList(hostText);
    *ports = SplitSettingsList(portText);
  }
  // The shorter list sets the bound, so the index fits both: three hosts and two ports leave 0 and
  // 1.
  const int64_t count = static_cast<int64_t>(std::min(hosts->size(), ports->size()));
  if (count == 0) return -1;
  int64_t index = LeadingInteger(vdUrl);
  if (index < 0 || index >= count) {
    random->Seed(static_cast<uint32_t>(platform::GetEnv()->TickMs()));
    index = count <= 1 ? 0 : random->Next() % count;
  }
  return static_cast<int>(index);
}

bool PatchInfo::ReadAdvertisement() {
  const platform::Profile& document = Read().profile;
  // A missing popad reads as empty, which AdvertisementsAllowed counts as allowed.
  popad_ = document.GetString("advertise", "popad");
  ad1url_ = document.GetString("advertise", "ad1url");
  ad2url_ = document.GetString("advertise", "ad2url");
  return true;
}

}  // namespace engine
