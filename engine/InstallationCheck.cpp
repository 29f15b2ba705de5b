#include "engine/InstallationCheck.h"

#include "engine/PublisherTrust.h"
#include "package/DocumentSigning.h"

#include <algorithm>
#include <set>

#include "package/ItemPath.h"
#include "package/FileUtil.h"
#include "package/PackageOps.h"
#include "platform/Env.h"
#include "platform/Text.h"

namespace engine {

namespace {

bool FileDigest(const std::string& path, std::string* hex) {
  Md5Context ctx;
  uint8_t digest[16];
  if (!Md5File(path, &ctx, digest)) return false;
  DigestToHex(digest, hex);
  return true;
}

bool EndsWithCpk(const std::string& name) {
  return name.size() >= 4 && platform::AsciiLower(name.substr(name.size() - 4)) == ".cpk";
}

// Every file under dir (item paths, backslash-separated), the launcher's own folder left out.
void ListFiles(const std::string& dir, const std::string& item, std::vector<std::string>* files) {
  std::vector<platform::DirEntry> entries;
  if (!platform::GetEnv()->ListDirectoryWithLinks(platform::JoinPath(dir, item), &entries)) return;
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string path = item.empty() ? e.name : item + "\\" + e.name;
    if (e.brokenLink || e.isSpecial || InLauncherFolder(path)) continue;
    if (e.isDirectory) ListFiles(dir, path, files);
    else files->push_back(path);
  }
}

}  // namespace

bool CheckReport::Sound() const { return packagesDamaged == 0 && filesDamaged == 0 && filesUnchecked == 0; }

std::string CheckReport::Summary(bool repair) const {
  std::string text = platform::StringPrintf("%zu package%s checked, %zu damaged; ", packagesChecked,
                                            packagesChecked == 1 ? "" : "s", packagesDamaged);
  if (manifestFound) {
    text += platform::StringPrintf("%zu plain file%s checked, %zu damaged or missing", filesChecked,
                                   filesChecked == 1 ? "" : "s", filesDamaged);
  } else {
    text += platform::StringPrintf("%zu plain file%s unchecked (no release manifest)", filesUnchecked,
                                   filesUnchecked == 1 ? "" : "s");
  }
  if (repair) text += platform::StringPrintf("; %zu repaired", filesRepaired);
  return text + (Sound() ? ": the installation is sound" : ": the installation is not sound");
}

InstallationCheck::InstallationCheck(Process* process) : process_(process), root_(process->settings().root) {}

std::string InstallationCheck::Disk(const std::string& itemPath) const {
  // In the system's own form, so that every message naming it reads the same.
  return platform::DisplayPath(platform::JoinPath(root_, platform::AnsiToUtf8(itemPath)));
}

bool InstallationCheck::CheckManifestSignature(const std::string& text, CheckReport* report) {
  const LauncherSettings& settings = process_->settings();
  std::vector<PublicKey> keys;
  std::string problem;
  if (!ReadPublisherKeys(settings.settingsPath, &keys, &problem)) {
    report->lines.push_back({false, problem});
    return false;
  }
  if (keys.empty()) return true;
  // A manifest belongs to one version and is never replaced, so its signature is checked for
  // its key and bytes only; expiry and release counter guard the patch information document.
  std::string local, signature;
  if (process_->Download(SignatureAddress(manifestUrl_), false, &local, kMaxSignatureDownloadBytes) !=
      DownloadResult::kDone) {
    report->lines.push_back({false, manifestUrl_ + ": the release manifest has no signature that can be fetched (" +
                                        process_->lastError() + "); this installation only takes signed updates"});
    return false;
  }
  const bool read = ReadSmallFile(local, kSignatureFileBytes, &signature);
  platform::GetEnv()->DeleteFile(local);
  SignatureHeader header;
  const SignatureCheck check =
      read ? VerifyDocument(text, signature, SignedKind::kManifest, keys, &header) : SignatureCheck::kMalformed;
  if (check != SignatureCheck::kOk) {
    report->lines.push_back({false, manifestUrl_ + ": " + DescribeSignatureCheck(check, header, SignedKind::kManifest)});
    return false;
  }
  return true;
}

bool InstallationCheck::LoadManifest(CheckReport* report) {
  const LauncherSettings& settings = process_->settings();
  std::string first = settings.patchInfoUrl.substr(0, settings.patchInfoUrl.find(','));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  while (!first.empty() && first.front() == ' ') first.erase(first.begin());
  const std::string version = process_->installedGame();
  std::string why;
  if (first.empty() || !IsSafeFileName(version, &why)) {
    report->lines.push_back({false, "no release manifest can be named for game version \"" + version + "\""});
    return false;
  }
  manifestUrl_ = ResolveAddress(first, "manifest/" + version + ".txt");
  std::string local;
  if (process_->Download(manifestUrl_, false, &local) != DownloadResult::kDone) {
    report->lines.push_back({false, "no release manifest: " + (process_->lastError().empty() ? manifestUrl_
                                                                                             : process_->lastError())});
    return false;
  }
  std::string text;
  const bool read = ReadWholeFile(local, &text);
  platform::GetEnv()->DeleteFile(local);
  if (read && !CheckManifestSignature(text, report)) return false;
  if (!read || !ParseManifest(text, &manifest_, &why)) {
    report->lines.push_back({false, manifestUrl_ + ": not a usable release manifest: " + why});
    return false;
  }
  if (manifest_.version != version) {
    report->lines.push_back({false, manifestUrl_ + ": the manifest is of version " + manifest_.version + ", not " + version});
    return false;
  }
  return true;
}

void InstallationCheck::CheckPackages(CheckReport* report) {
  std::vector<std::string> files;
  ListFiles(root_, std::string(), &files);
  std::set<std::string> seen;
  for (const std::string& path : files) {
    if (!EndsWithCpk(path)) continue;
    seen.insert(platform::AsciiLower(path));
    ++report->packagesChecked;
    packageops::Options options;
    std::vector<std::string> faults;
    std::string error;
    const std::string disk = Disk(path);
    if (!packageops::VerifyPackage(disk, options, &faults, &error)) {
      ++report->packagesDamaged;
      report->lines.push_back({false, error});  // names the package itself
      continue;
    }
    if (faults.empty()) {
      report->lines.push_back({true, disk + ": sound"});
      continue;
    }
    ++report->packagesDamaged;
    for (const std::string& f : faults) report->lines.push_back({false, disk + ": " + f});
  }
  for (const std::string& p : manifest_.packages) {
    if (seen.count(platform::AsciiLower(p))) continue;
    ++report->packagesDamaged;
    report->lines.push_back({false, platform::DisplayPath(Disk(p)) + ": missing"});
  }
}

void InstallationCheck::CheckFiles(CheckReport* report) {
  if (!report->manifestFound) {
    std::vector<std::string> files;
    ListFiles(root_, std::string(), &files);
    for (const std::string& path : files) {
      if (!EndsWithCpk(path)) ++report->filesUnchecked;
    }
    return;
  }
  platform::Env* env = platform::GetEnv();
  for (const ManifestFile& f : manifest_.files) {
    ++report->filesChecked;
    const std::string disk = Disk(f.path);
    const std::string shown = platform::DisplayPath(disk);
    std::string hex;
    uint64_t size = 0;
    std::unique_ptr<platform::File> file =
        env->OpenFile(disk, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
    const bool present = file != nullptr && file->Size(&size);
    file.reset();
    std::string problem;
    if (!present) problem = "missing";
    else if (size != f.size) problem = platform::StringPrintf("damaged: %llu bytes, the release has %llu",
                                                              static_cast<unsigned long long>(size),
                                                              static_cast<unsigned long long>(f.size));
    else if (!FileDigest(disk, &hex)) problem = "cannot be read";
    else if (hex != f.md5) problem = "damaged: MD5 " + hex + ", the release has " + f.md5;
    if (problem.empty()) {
      report->lines.push_back({true, shown + ": sound"});
    } else {
      ++report->filesDamaged;
      damaged_.push_back(f);
      report->lines.push_back({false, shown + ": " + problem});
    }
  }
}

bool InstallationCheck::Verify(CheckReport* report, std::string* error) {
  *report = CheckReport();
  damaged_.clear();
  if (!process_->settingsLoaded()) {
    if (error) *error = "the installation has no settings";
    return false;
  }
  report->manifestFound = LoadManifest(report);
  CheckPackages(report);
  CheckFiles(report);
  return true;
}

bool InstallationCheck::Repair(CheckReport* report, std::string* error) {
  if (!Verify(report, error)) return false;
  if (damaged_.empty()) return true;
  platform::Env* env = platform::GetEnv();
  // Each file is fetched and checked against the manifest; only the ones that match go into the
  // repair package, which the launcher's patch application then merges like any patch.
  const std::string patch = platform::JoinPath(root_, "launcher\\download\\repair.cpk");
  env->DeleteFile(patch);
  std::vector<ManifestFile> fetched;
  for (const ManifestFile& f : damaged_) {
    const std::string url = ReleaseFileAddress(manifestUrl_, manifest_, f.path);
    std::string local;
    if (process_->Download(url, false, &local) != DownloadResult::kDone) {
      report->lines.push_back({false, platform::DisplayPath(Disk(f.path)) + ": not repaired: " + process_->lastError()});
      continue;
    }
    std::string hex;
    uint64_t size = 0;
    std::unique_ptr<platform::File> file =
        env->OpenFile(local, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
    const bool sized = file && file->Size(&size);
    file.reset();
    if (!sized || size != f.size || !FileDigest(local, &hex) || hex != f.md5) {
      env->DeleteFile(local);
      report->lines.push_back({false, platform::DisplayPath(Disk(f.path)) + ": not repaired: the copy at " + url +
                                          " does not match the manifest"});
      continue;
    }
    packageops::Options options;
    std::string why;
    const bool added = packageops::AddFile(patch, local, f.path, options, &why);
    env->DeleteFile(local);
    if (!added) {
      report->lines.push_back({false, platform::DisplayPath(Disk(f.path)) + ": not repaired: " + why});
      continue;
    }
    fetched.push_back(f);
  }
  if (fetched.empty()) return true;
  if (!process_->ApplyPackage(patch, false)) {
    env->DeleteFile(patch);
    report->lines.push_back({false, "the repaired files could not be written: " +
                                        (process_->lastError().empty() ? std::string("patch application failed")
                                                                       : process_->lastError())});
    return true;
  }
  for (const ManifestFile& f : fetched) {
    report->lines.push_back({true, platform::DisplayPath(Disk(f.path)) + ": repaired"});
    ++report->filesRepaired;
    --report->filesDamaged;
  }
  return true;
}

}  // namespace engine
