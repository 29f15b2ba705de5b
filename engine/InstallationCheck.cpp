/*
 * Checks an installed game and mends what it can. Packages are checked against the digests they
 * carry, plain files against a release manifest downloaded for the installed version; findings
 * become report lines and counters, while the return value only tells whether the check could run.
 * Verify leaves the damaged files and packages in members, and Repair, which runs Verify first,
 * works from those lists. Replacement files and re-fetched package records are gathered in one
 * repair package, which the process then applies like a patch; counters are corrected only after
 * that has succeeded.
 */
#include "engine/InstallationCheck.h"

#include "engine/PublisherTrust.h"
#include "engine/Settings.h"
#include "package/DocumentSigning.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <set>

#include "package/CPK.h"
#include "package/ItemPath.h"
#include "package/FileUtil.h"
#include "package/PackageOps.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/Text.h"
#include "streaming/NetFSMgr.h"
#include "streaming/VDPK.h"

namespace engine {

namespace {

bool FileDigest(const std::string& path, std::string* hex) {
  Md5Context ctx;
  uint8_t digest[16];
  if (!Md5File(path, &ctx, digest)) return false;
  DigestToHex(digest, hex);
  return true;
}

// The length test comes first because size() - 4 would wrap round on a shorter name. Case is
// ignored, so "A.CPK" counts as a package.
bool EndsWithCpk(const std::string& name) {
  return name.size() >= 4 && platform::AsciiLower(name.substr(name.size() - 4)) == ".cpk";
}

// Every file under dir (item paths, backslash-separated), the launcher's own folder left out.
void ListFiles(const std::string& dir, const std::string& item, std::vector<std::string>* files) {
  std::vector<platform::DirEntry> entries;
  // A folder that cannot be listed adds nothing and raises no error.
  if (!platform::GetEnv()->ListDirectoryWithLinks(platform::JoinPath(dir, item), &entries)) return;
  // Sorted by name so that the report lists files in the same order on every run.
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    const std::string path = item.empty() ? e.name : item + "\\" + e.name;
    // Tested before the directory branch, so a skipped folder is not entered either.
    if (e.brokenLink || e.isSpecial || InLauncherFolder(path)) continue;
    if (e.isDirectory) ListFiles(dir, path, files);
    else files->push_back(path);
  }
}

// A record fetched again is read this many times at most before it is given up.
constexpr int kRecordAttempts = 3;
// The folder (under the game root) that holds the virtual copies a repair reads the package server
// through; removed afterwards.
constexpr char kRepairTree[] = "launcher\\download\\repair-packages";

// The item paths of the file records of a package whose bytes no longer match the digest in their
// own trailer. False when the package cannot be opened (header or table broken); *unnamed counts
// damaged records whose path cannot be built.
bool DamagedRecords(const std::string& disk, std::vector<std::string>* items, size_t* unnamed) {
  CPK cpk;
  if (!cpk.Open(disk, CPK::Access::kReadOnly)) return false;
  std::vector<uint8_t> bytes;
  for (uint32_t i = 0; i < cpk.header().usedCount; ++i) {
    const CPKEntry e = cpk.entry(static_cast<int>(i));
    if (!IsFileEntry(e)) continue;
    // Added up in 64 bits so that the sum cannot wrap before it is compared with the 32-bit length
    // VerifyRecordOf takes. A record beyond that limit keeps `sound` false and is listed as
    // damaged.
    const uint64_t n = static_cast<uint64_t>(e.storedSize) + e.tailSize;
    bool sound = false;
    if (n <= 0xFFFFFFFFull && n <= SIZE_MAX) {
      // A record too large to hold here cannot be told damaged, so it is left to the verify's report.
      try {
        bytes.resize(static_cast<size_t>(n));
      } catch (const std::bad_alloc&) {
        continue;
      }
      size_t got = 0;
      // A short read counts as damage, just like a digest that does not match.
      sound = cpk.file()->ReadAt(e.offset, bytes.data(), bytes.size(), &got) && got == bytes.size() &&
              streaming::VDPK::VerifyRecordOf(e, static_cast<uint32_t>(n), bytes.data());
    }
    if (sound) continue;
    std::string path;
    if (cpk.GetFullPath(e.key, &path) && !path.empty()) items->push_back(path);
    else ++*unnamed;
  }
  return true;
}

bool WriteContent(const std::string& path, const std::vector<uint8_t>& content) {
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareNone,
                                                                      platform::Disposition::kCreateAlways);
  size_t put = 0;
  // Empty content skips the write and leaves an empty file, which is a valid item. The flush is
  // part of the result, so data that did not reach the file is not reported as written.
  return file && (content.empty() || (file->Write(content.data(), content.size(), &put) && put == content.size())) &&
         file->Flush();
}

// The whole content of an item of a virtual package whose record is present.
bool ReadPresentItem(streaming::VDPK* package, int index, std::vector<uint8_t>* content) {
  streaming::VDPKItem* item = package->OpenItemAt(index);
  // Failure shows either as null or as the shared NotFound marker; neither is an opened item, so
  // neither is closed.
  if (item == nullptr || item == streaming::VDPK::NotFound()) return false;
  try {
    content->assign(item->fullSize, 0);
  } catch (const std::bad_alloc&) {
    package->CloseItem(item);
    return false;
  }
  // One read may deliver less than was asked for: an item of 1000 bytes may come as 600 and then
  // 400. A read of 0 ends the loop early, and the size comparison at the end turns that into
  // failure. An item of size 0 skips the loop and succeeds with empty content.
  uint32_t done = 0;
  while (done < item->fullSize) {
    const uint32_t n = package->ReadItem(content->data() + done, item->fullSize - done, item);
    if (n == 0) break;
    done += n;
  }
  package->CloseItem(item);
  // Compared with content->size() rather than item->fullSize, because the item has been closed by
  // now.
  return done == content->size();
}

}  // namespace

// Unchecked files count against the result: without a manifest, an installation with sound
// packages and a single plain file is still not called sound.
bool CheckReport::Sound() const { return packagesDamaged == 0 && filesDamaged == 0 && filesUnchecked == 0; }

// After a repair the damage counters hold what is left, not what was found. With five plain files,
// two of them damaged and one mended, the text says 5 checked, 1 damaged or missing, 1 repaired,
// and ends with "not sound".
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
  if (repair) {
    text += platform::StringPrintf("; %zu repaired", filesRepaired);
    if (recordsRepaired > 0 || packagesRepaired > 0) {
      text += platform::StringPrintf(", %zu package record%s fetched again (%zu package%s now sound)", recordsRepaired,
                                     recordsRepaired == 1 ? "" : "s", packagesRepaired, packagesRepaired == 1 ? "" : "s");
    }
  }
  return text + (Sound() ? ": the installation is sound" : ": the installation is not sound");
}

InstallationCheck::InstallationCheck(Process* process) : process_(process), root_(process->settings().root) {}

// Item paths are bytes in the ANSI code page while the root is UTF-8, so the item is converted
// before the two are joined.
std::string InstallationCheck::Disk(const std::string& itemPath) const {
  // In the system's own form, so that every message naming it reads the same.
  return platform::DisplayPath(platform::JoinPath(root_, platform::AnsiToUtf8(itemPath)));
}

// Decides whether the manifest text may be used, adding a report line for each refusal. It needs
// manifestUrl_ to be set already, since the signature's address is derived from it.
bool InstallationCheck::CheckManifestSignature(const std::string& text, CheckReport* report) {
  const LauncherSettings& settings = process_->settings();
  std::vector<PublicKey> keys;
  std::string problem;
  // Keys that cannot be read are a refusal, which is different from a key list that is empty.
  if (!ReadPublisherKeys(settings.settingsPath, &keys, &problem)) {
    report->lines.push_back({false, problem});
    return false;
  }
  // Without publisher keys the installation asks for no signature, and the manifest goes on to the
  // parser as it is.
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
  // Deleted whether or not it could be read; from here on only the text in memory is used.
  platform::GetEnv()->DeleteFile(local);
  SignatureHeader header;
  // A signature file that cannot be read, for instance one above the size limit, is treated as
  // malformed.
  const SignatureCheck check =
      read ? VerifyDocument(text, signature, SignedKind::kManifest, keys, &header) : SignatureCheck::kMalformed;
  if (check != SignatureCheck::kOk) {
    report->lines.push_back({false, manifestUrl_ + ": " + DescribeSignatureCheck(check, header, SignedKind::kManifest)});
    return false;
  }
  return true;
}

// Fills manifestUrl_ and manifest_ for the installed version. A false result does not stop the
// verification: packages are still checked by their own digests, and plain files are counted as
// unchecked.
bool InstallationCheck::LoadManifest(CheckReport* report) {
  const LauncherSettings& settings = process_->settings();
  // The setting may hold several addresses separated by commas; the first one is used, without the
  // spaces around it. If there is no comma, find gives npos and the whole text is taken.
  std::string first = settings.patchInfoUrl.substr(0, settings.patchInfoUrl.find(','));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  while (!first.empty() && first.front() == ' ') first.erase(first.begin());
  const std::string version = process_->installedGame();
  std::string why;
  // The version becomes part of a file name in the address below, so it has to pass as a plain
  // file name first.
  if (first.empty() || !IsSafeFileName(version, &why)) {
    report->lines.push_back({false, "no release manifest can be named for game version \"" + version + "\""});
    return false;
  }
  // Version V is looked for at "manifest/V.txt", resolved against the patch information address.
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
  // The signature covers the text as downloaded, so it is checked before parsing; a refused
  // manifest does not reach ParseManifest.
  if (read && !CheckManifestSignature(text, report)) return false;
  if (!read || !ParseManifest(text, &manifest_, &why)) {
    report->lines.push_back({false, manifestUrl_ + ": not a usable release manifest: " + why});
    return false;
  }
  // Digests of another version would make intact files look damaged, and a repair would then bring
  // in files of that version.
  if (manifest_.version != version) {
    report->lines.push_back({false, manifestUrl_ + ": the manifest is of version " + manifest_.version + ", not " + version});
    return false;
  }
  return true;
}

void InstallationCheck::CheckPackages(CheckReport* report) {
  std::vector<std::string> files;
  ListFiles(root_, std::string(), &files);
  // Paths in lower case, so that a manifest spelling a package's name in other case still finds
  // it.
  std::set<std::string> seen;
  for (const std::string& path : files) {
    if (!EndsWithCpk(path)) continue;
    seen.insert(platform::AsciiLower(path));
    ++report->packagesChecked;
    packageops::Options options;
    std::vector<std::string> faults;
    std::string error;
    const std::string disk = Disk(path);
    // A false result means the package could not be checked at all and `error` says why; a true
    // result may still come with faults. Either way the package is counted as damaged once,
    // however many lines it adds.
    if (!packageops::VerifyPackage(disk, options, &faults, &error)) {
      ++report->packagesDamaged;
      damagedPackages_.push_back(path);
      report->lines.push_back({false, error});  // names the package itself
      continue;
    }
    if (faults.empty()) {
      report->lines.push_back({true, disk + ": sound"});
      continue;
    }
    ++report->packagesDamaged;
    damagedPackages_.push_back(path);
    for (const std::string& f : faults) report->lines.push_back({false, disk + ": " + f});
  }
  // A missing package raises the damage count but is not put in damagedPackages_, because mending
  // record by record needs a package on disk whose table can be read.
  for (const std::string& p : manifest_.packages) {
    if (seen.count(platform::AsciiLower(p))) continue;
    ++report->packagesDamaged;
    report->lines.push_back({false, platform::DisplayPath(Disk(p)) + ": missing"});
  }
}

void InstallationCheck::CheckFiles(CheckReport* report) {
  // There is nothing to compare with, so plain files are only counted, and damaged_ stays empty.
  if (!report->manifestFound) {
    std::vector<std::string> files;
    ListFiles(root_, std::string(), &files);
    for (const std::string& path : files) {
      if (!EndsWithCpk(path)) ++report->filesUnchecked;
    }
    return;
  }
  platform::Env* env = platform::GetEnv();
  // The manifest leads here, not the folder: a plain file that the manifest does not name is
  // neither checked nor reported.
  for (const ManifestFile& f : manifest_.files) {
    ++report->filesChecked;
    const std::string disk = Disk(f.path);
    const std::string shown = platform::DisplayPath(disk);
    std::string hex;
    uint64_t size = 0;
    std::unique_ptr<platform::File> file =
        env->OpenFile(disk, platform::kRead, platform::kShareRead, platform::Disposition::kOpenExisting);
    const bool present = file != nullptr && file->Size(&size);
    // Closed before FileDigest opens the same path again.
    file.reset();
    std::string problem;
    // The cheapest test comes first. A file of 4000 bytes where the release has 4096 is reported
    // from its size alone, without reading its content.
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
      // Keeps the manifest entry, not just the path, because Repair checks the downloaded copy
      // against the same size and MD5.
      damaged_.push_back(f);
      report->lines.push_back({false, shown + ": " + problem});
    }
  }
}

// Returns true whenever the check could run, even if it found damage; callers have to ask the
// report. False means the settings are not loaded, and `error` may be null.
bool InstallationCheck::Verify(CheckReport* report, std::string* error) {
  *report = CheckReport();
  // Emptied so that a second run on the same object does not repair what an earlier run found.
  damaged_.clear();
  damagedPackages_.clear();
  if (!process_->settingsLoaded()) {
    if (error) *error = "the installation has no settings";
    return false;
  }
  // The manifest has to come first: CheckPackages looks for missing packages in its list, and
  // CheckFiles depends on manifestFound.
  report->manifestFound = LoadManifest(report);
  CheckPackages(report);
  CheckFiles(report);
  return true;
}

// Adds freshly fetched copies of damaged package items to `patch` and names them in `fixes`.
// Nothing is written to the installed packages here; that happens when the caller applies the
// patch. A failure adds a line and moves on to the next item or package, so one bad record does
// not hold up the others.
void InstallationCheck::FetchRecords(const std::string& patch, CheckReport* report, std::vector<PackageFix>* fixes) {
  if (damagedPackages_.empty()) return;
  const LauncherSettings& settings = process_->settings();
  auto read = [&settings](const char* key) { return platform::ReadProfileString(settings.settingsPath, kSettingsSection, key); };
  const std::vector<std::string> hosts = SplitSettingsList(read("VPackageUrl"));
  const std::vector<std::string> ports = SplitSettingsList(read("VPackagePort"));
  const std::string prefix = read("VPackageVersion");
  const std::string installed = process_->installedGame();
  // The last component of the prefix is taken as the version: "x\y" gives "y", and a prefix
  // without a separator is used whole. It must equal the installed version, or the records would
  // belong to other packages.
  std::string serverVersion = prefix.substr(prefix.find_last_of("\\/") == std::string::npos ? 0 : prefix.find_last_of("\\/") + 1);
  // An empty port list means 80. That also keeps the message about a bad port below from reading
  // ports[0] when there is none.
  const int32_t port = ports.empty() ? 80 : LeadingInteger(ports[0]);
  // Why no record can be fetched at all; empty when the package server can be asked.
  std::string away;
  if (hosts.empty() || hosts[0].empty()) away = "the settings name no package server (VPackageUrl)";
  else if (port <= 0 || port > 65535) away = "the package server's port \"" + ports[0] + "\" is not a port number";
  else if (prefix.empty()) away = "the settings name no package server version (VPackageVersion)";
  else if (serverVersion != installed) away = "the package server holds version " + serverVersion + ", not " + installed;

  platform::Env* env = platform::GetEnv();
  const std::string tree = platform::JoinPath(root_, kRepairTree);
  // Root and prefix belong to the streaming code as a whole, not to this object, so they are saved
  // here and put back once the copies are gone.
  const std::string savedRoot = streaming::GameRoot();
  const std::string savedPrefix = streaming::VersionPrefix();
  bool connected = false;
  std::vector<std::string> made;  // virtual copies to remove afterwards
  for (const std::string& package : damagedPackages_) {
    const std::string disk = Disk(package);
    auto notRepaired = [&](const std::string& why) { report->lines.push_back({false, disk + ": not repaired: " + why}); };
    std::vector<std::string> items;
    size_t unnamed = 0;
    // Runs before the server is considered, so damage that no server could mend gets its own
    // explanation.
    if (!DamagedRecords(disk, &items, &unnamed)) {
      notRepaired("its header or table cannot be read, so it cannot be mended record by record");
      continue;
    }
    if (unnamed > 0) notRepaired(platform::StringPrintf("%zu damaged record%s whose path cannot be read", unnamed, unnamed == 1 ? "" : "s"));
    if (items.empty()) {
      if (unnamed == 0) notRepaired("its damage is not in a record that can be fetched again");
      continue;
    }
    // Reported for each package that had something to fetch, so that none is left out of the
    // report without a reason.
    if (!away.empty()) {
      notRepaired(away);
      continue;
    }
    // The package server serves the game's packages under data\ only.
    if (platform::AsciiLower(package).compare(0, 5, "data\\") != 0) {
      notRepaired("the package server serves no package outside data" + platform::DisplayPath("\\"));
      continue;
    }
    // Connects once, at the first package that really needs it. If none does, the streaming state
    // is left untouched, and `connected` tells the end of the method that there is nothing to
    // clean up.
    if (!connected) {
      streaming::NetFSMgr::Instance().Init(hosts[0], static_cast<uint16_t>(port));
      streaming::SetVersionPrefix(prefix);
      streaming::SetGameRoot(tree);
      connected = true;
    }
    // A fresh virtual copy of the server's package (its header and table): every record read
    // through it is checked against its own digest before it is stored.
    const std::string local = platform::JoinPath(tree, package);
    env->DeleteFile(local);
    env->DeleteFile(local + ".tb");
    // Noted before Open, so that files left by a failed opening are removed too.
    made.push_back(local);
    streaming::VDPK served;
    if (!served.Open(package)) {
      notRepaired("the package server " + hosts[0] + ":" + std::to_string(port) + " cannot serve it");
      continue;
    }
    PackageFix fix;
    fix.package = package;
    for (const std::string& item : items) {
      auto itemNotRepaired = [&](const std::string& why) {
        report->lines.push_back({false, disk + ": " + item + ": not repaired: " + why});
      };
      const int index = served.FindIndex(item);
      if (index < 0) {
        itemNotRepaired("the package server's copy has no such item");
        continue;
      }
      // Claims the record for fetching. An empty run means there is nothing to fetch, and the item
      // is read straight away. A claim that was given must end in StoreRun or ReleaseRun, which is
      // why each failure path below releases it before moving on.
      streaming::VDPK::Run run = served.ClaimRun(index, 0);
      if (!run.indices.empty()) {
        CPKEntry entry;
        {
          // The entry is copied under the lock, so the slow download and the digest check can run
          // without holding it.
          std::lock_guard<std::recursive_mutex> lock(served.shared()->lock);
          entry = served.shared()->table[static_cast<size_t>(index)];
        }
        std::vector<uint8_t> bytes;
        try {
          bytes.resize(run.total);
        } catch (const std::bad_alloc&) {
          served.ReleaseRun(run);
          itemNotRepaired("its record is too large to fetch here");
          continue;
        }
        bool sound = false;
        // Stops at the first copy that matches. The digest comes from the entry in the server's
        // table, not from the damaged package on disk.
        for (int attempt = 0; attempt < kRecordAttempts && !sound; ++attempt) {
          sound = streaming::NetFSMgr::Instance().ReadRange(bytes.data(), run.start, served.packageName(), run.total) &&
                  streaming::VDPK::VerifyRecordOf(entry, run.total, bytes.data());
        }
        bool stored = false;
        // StoreRun is reached only with sound bytes, so `sound` is enough to choose between the
        // two messages.
        if (!sound || !served.StoreRun(run, bytes.data(), &stored, false)) {
          served.ReleaseRun(run);
          itemNotRepaired(sound ? "its record could not be stored" : "no copy from the package server matches its digest");
          continue;
        }
      }
      std::vector<uint8_t> content;
      // Reads the item back through the virtual copy, because the patch takes an item's full
      // content, not its stored record.
      if (!ReadPresentItem(&served, index, &content)) {
        itemNotRepaired("the package server's record cannot be read");
        continue;
      }
      // One scratch file serves all items in turn; it is deleted as soon as AddFile has returned.
      const std::string file = platform::JoinPath(tree, "item.bin");
      std::string why;
      if (!WriteContent(file, content)) {
        itemNotRepaired("cannot write " + platform::DisplayPath(file));
        continue;
      }
      packageops::Options options;
      // The path in the patch is the package's path followed by the item's, so item "b.txt" of
      // "data\a.cpk" goes in as "data\a.cpk\b.txt".
      const bool added = packageops::AddFile(patch, file, package + "\\" + item, options, &why);
      env->DeleteFile(file);
      if (!added) {
        itemNotRepaired(why);
        continue;
      }
      fix.items.push_back(item);
    }
    served.Close();
    // A package from which no item was gathered is left out, so Repair does not check it again.
    if (!fix.items.empty()) fixes->push_back(fix);
  }
  if (!connected) return;
  // All copies are deleted before any folder is tried, since packages may share a folder and it
  // has to be empty to go.
  for (const std::string& local : made) {
    env->DeleteFile(local);
    env->DeleteFile(local + ".tb");
  }
  streaming::SetGameRoot(savedRoot);
  streaming::SetVersionPrefix(savedPrefix);
  // The copies' folders, deepest first; a folder that is not empty stays.
  for (const std::string& local : made) {
    // Climbs from the copy's folder towards the tree: for "data\maps\a.cpk" it tries "data\maps",
    // then "data", and stops when the path is no longer than the tree's own.
    for (std::string dir = local.substr(0, local.find_last_of("\\/")); dir.size() > tree.size();
         dir = dir.substr(0, dir.find_last_of("\\/"))) {
      env->RemoveDirectory(dir);
    }
  }
  env->RemoveDirectory(tree);
}

// Returns false only when Verify could not run. Repairs that fail later are told by report lines
// and by the damage counters, which then stay as they were.
bool InstallationCheck::Repair(CheckReport* report, std::string* error) {
  if (!Verify(report, error)) return false;
  if (damaged_.empty() && damagedPackages_.empty()) return true;
  platform::Env* env = platform::GetEnv();
  // Each file is fetched and checked against the manifest; only the ones that match go into the
  // repair package, which the launcher's patch application then merges like any patch.
  const std::string patch = platform::JoinPath(root_, "launcher\\download\\repair.cpk");
  // AddFile builds the package up call by call, so a file left from an earlier run would bring its
  // old entries into this repair.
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
    // The same size and MD5 tests as in CheckFiles, so a bad download cannot replace one damaged
    // file with another.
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
  std::vector<PackageFix> fixes;
  FetchRecords(patch, report, &fixes);
  // With nothing gathered there is nothing to apply, and the lines added so far already say why.
  if (fetched.empty() && fixes.empty()) return true;
  if (!process_->ApplyPackage(patch, false)) {
    env->DeleteFile(patch);
    report->lines.push_back({false, "the repaired files could not be written: " +
                                        (process_->lastError().empty() ? std::string("patch application failed")
                                                                       : process_->lastError())});
    return true;
  }
  // Counted only now, because until the patch has been applied the files on disk are still the
  // damaged ones.
  for (const ManifestFile& f : fetched) {
    report->lines.push_back({true, platform::DisplayPath(Disk(f.path)) + ": repaired"});
    ++report->filesRepaired;
    --report->filesDamaged;
  }
  for (const PackageFix& fix : fixes) {
    const std::string disk = Disk(fix.package);
    for (const std::string& item : fix.items) report->lines.push_back({true, disk + ": " + item + ": repaired"});
    report->recordsRepaired += fix.items.size();
    // The package counts as mended only when nothing of it is wrong any more.
    packageops::Options options;
    std::vector<std::string> faults;
    std::string why;
    // Checked again on disk, since some records may not have been fetched. If one of two damaged
    // records was mended, recordsRepaired grows by 1 while the package still counts as damaged.
    if (packageops::VerifyPackage(disk, options, &faults, &why) && faults.empty()) {
      report->lines.push_back({true, disk + ": sound"});
      ++report->packagesRepaired;
      --report->packagesDamaged;
    } else {
      report->lines.push_back({false, disk + ": still damaged after its records were fetched again"});
    }
  }
  return true;
}

}  // namespace engine
