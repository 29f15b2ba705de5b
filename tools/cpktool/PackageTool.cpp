/*
 * Runs the commands of a package tool and reports their outcome as plain text or as JSON lines.
 * RunCommandLine parses the options, picks a branch by the first positional argument and turns a
 * bool plus an error text into an exit status. PublishRelease checks its input first, then writes
 * patches, plain files and manifest before the document that refers to them, and signs last.
 * ApplyPatch runs the launcher's patch engine inside the installation folder. Two pieces of
 * process-wide state are changed and put back: the package key by RunCommandLine and the current
 * directory by ApplyPatch.
 */
#include "tools/cpktool/PackageTool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "engine/PatchApply.h"
#include "engine/ReleaseManifest.h"
#include "package/CPK.h"
#include "package/DocumentSigning.h"
#include "package/FileUtil.h"
#include "package/ItemPath.h"
#include "package/PackageCipher.h"
#include "package/PackageJournal.h"
#include "package/Sha256.h"
#include "platform/Env.h"
#include "platform/Profile.h"
#include "platform/ReplaceFile.h"
#include "platform/Text.h"
#include "platform/Version.h"
#include "streaming/ServerTree.h"
#include "text/var_container.h"

namespace cpktool {

// The commands build on the package operations.
using namespace packageops;

namespace {

// Folders are answered first, so their method field is never looked at. The windowed flag is shown
// for stored items only, and a method number outside the two known ones gives a word instead of an
// error, so a listing can go on.
const char* MethodName(const ListedItem& item) {
  if (item.directory) return "-";
  if (item.method == CPK_METHOD_STORED) return (item.flags & CPK_ITEM_WINDOWED) ? "stored-windowed" : "stored";
  if (item.method == CPK_METHOD_LZO) return "lzo";
  return "unknown";
}

}  // namespace

// --- publishing -----------------------------------------------------------------------------------

namespace {

// The version a release folder stands for: its folder name.
std::string ReleaseVersion(const std::string& dir) {
  // Trailing separators must go first: "rel/1.05/" would otherwise give an empty name. One
  // character is always kept, so "/" ends the loop and then yields an empty version.
  std::string d = dir;
  while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const size_t slash = d.find_last_of("/\\");
  // "rel/1.05" gives "1.05"; a bare "1.05" has no separator and is the version as it stands.
  return slash == std::string::npos ? d : d.substr(slash + 1);
}

// Reads the whole file; *hex is left untouched when that fails.
bool FileMd5(const std::string& path, std::string* hex) {
  Md5Context ctx;
  uint8_t digest[16];
  if (!Md5File(path, &ctx, digest)) return false;
  DigestToHex(digest, hex);
  return true;
}

// Creates the folders above the path first, so callers can name files in folders that do not exist
// yet. A bare file name has no folder part and skips that step.
bool WriteText(const std::string& path, const std::string& text) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && !platform::MakeDirectories(path.substr(0, slash))) return false;
  return platform::ReplaceFileContents(path, text);
}

// Leaves an empty path, one that starts with a separator and one with ':' as its second character
// unchanged, and puts the current directory before the rest. The result depends on the directory
// at the time of the call, so ApplyPatch must call it before it changes directory.
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':')) return path;
  return platform::JoinPath(platform::GetEnv()->CurrentDirectory(), path);
}

}  // namespace

// Returns false with *error set at the first step that fails; what earlier steps wrote stays in
// OUTDIR. The document of an earlier run is input as well as output: its chain, launcher version
// and some settings are carried over, so publishing into the same OUTDIR extends what is there.
bool PublishRelease(const std::vector<std::string>& oldDirs, const std::string& newDir, const std::string& outDir,
                    const PublishOptions& publish, const Options& options, PublishReport* report,
                    std::string* error) {
  platform::Env* env = platform::GetEnv();
  *report = PublishReport();
  // The comparison is exact, so an empty address, an upper-case scheme and https are all refused
  // here, before any work is done.
  if (publish.baseUrl.compare(0, 7, "http://") != 0) {
    return Fail(error, nullptr, "publish", "--base-url must give the http:// address OUTDIR is served at");
  }
  // Paths are appended with a leading "/", so trailing ones are cut to avoid a double slash in the
  // patch addresses.
  std::string base = publish.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Versions come from folder names and become file names and document values: check them all
  // before anything is written.
  const std::string newVersion = ReleaseVersion(newDir);
  std::vector<std::string> oldVersions;
  for (const std::string& dir : oldDirs) oldVersions.push_back(ReleaseVersion(dir));
  // all[i] belongs to oldDirs[i] and the last element to newDir. The loop below relies on this
  // pairing to name the folder at fault.
  std::vector<std::string> all = oldVersions;
  all.push_back(newVersion);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& dir = i < oldDirs.size() ? oldDirs[i] : newDir;
    if (env->GetPathKind(dir) != platform::PathKind::kDirectory) {
      return Fail(error, nullptr, platform::DisplayPath(dir), "not a folder");
    }
    std::string why;
    // The versions are joined with '-' in patch names, so a '-' inside one would be ambiguous:
    // "1-2" to "3" and "1" to "2-3" would both be 1-2-3.cpk. The other characters have a meaning
    // in the ini text the version is written to. An empty reason is reported as this character
    // rule.
    if (!engine::IsSafeFileName(all[i], &why) || all[i].find_first_of("[]-;#") != std::string::npos) {
      return Fail(error, nullptr, platform::DisplayPath(dir),
                  "the folder name \"" + all[i] + "\" cannot be a version (" +
                      (why.empty() ? std::string("no [ ] - ; #") : why) + ")");
    }
    // Compares with every earlier version. As the new one comes last, this also refuses a release
    // that is both OLD and NEW, and it keeps patch names and "from" values unique within a run.
    for (size_t j = 0; j < i; ++j) {
      if (all[j] == all[i]) return Fail(error, nullptr, platform::DisplayPath(dir), "version " + all[i] + " is given twice");
    }
  }
  // Read several times below for values to carry over, and written only after the last of those
  // reads.
  const std::string documentPath = platform::JoinPath(outDir, "patchinfo.ini");
  if (!publish.signingKey.empty()) {
    // The secret key must never be served: refuse one inside the folder the web server serves.
    std::string out = AbsolutePath(outDir), key = AbsolutePath(publish.signingKey);
    // Both paths get the same separators, or the text comparison below could miss a match between
    // "out\keys" and "out/keys".
    for (std::string* p : {&out, &key}) std::replace(p->begin(), p->end(), '\\', '/');
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // The added "/" makes the prefix end at a folder boundary: a key in "/srv/out2" is not taken
    // to lie in "/srv/out".
    if (key.compare(0, out.size() + 1, out + "/") == 0) {
      return Fail(error, nullptr, platform::DisplayPath(publish.signingKey),
                  "the secret key lies inside OUTDIR, which the web server serves; keep it elsewhere");
    }
    // The key read here is not used further; SignFile gets the path later. Reading it now makes an
    // unusable key file fail before the patches are built instead of after.
    SecretKey probe;
    if (!ReadSecretKey(publish.signingKey, &probe, error)) return false;
  }
  std::string launcherVersion = publish.launcherVersion;
  // The option wins over the value published before. A first run into an empty OUTDIR has no such
  // value and must be given one.
  if (launcherVersion.empty()) launcherVersion = platform::ReadProfileString(documentPath, "version", "latest_launch");
  if (launcherVersion.empty()) {
    return Fail(error, nullptr, "publish", "give the current launcher's version with --launcher-version");
  }
  // The first write of the run: the checks of folders, versions, key and launcher version lie
  // above this point.
  if (!platform::MakeDirectories(platform::JoinPath(outDir, "patches"))) {
    return Fail(error, nullptr, platform::DisplayPath(outDir), "cannot create the folder");
  }

  // The patches.
  struct Section {
    // The fields of one [patch_N] section, in the order the brace initialisation below fills them.
    // sha256 and size may be empty in a section taken from an earlier document, and are then not
    // written.
    std::string from, to, url, md5, sha256, size;
  };
  std::vector<Section> added;
  for (size_t i = 0; i < oldDirs.size(); ++i) {
    // Versions "1.0" and "1.1" give "1.0-1.1.cpk"; the same name ends the address written to the
    // document.
    const std::string name = oldVersions[i] + "-" + newVersion + ".cpk";
    const std::string patch = platform::JoinPath(outDir, "patches\\" + name);
    PatchReport patchReport;
    if (!MakePatch(oldDirs[i], newDir, patch, options, &patchReport, error)) return false;
    // Files missing from the new release are a warning, not a failure: the patch is published and
    // installations keep those files.
    for (const std::string& r : patchReport.removed) {
      if (options.notice) options.notice("warning: " + r + " is in " + oldVersions[i] + " but not in " + newVersion +
                                         "; a patch cannot delete it");
    }
    Section section{oldVersions[i], newVersion, base + "/patches/" + name, std::string(), std::string(), std::string()};
    uint64_t patchSize = 0;
    // Both digests and the size are taken from the finished file on disk, so they describe the
    // bytes that will be downloaded.
    if (!FileMd5(patch, &section.md5) || !Sha256File(patch, &section.sha256, &patchSize)) {
      return Fail(error, nullptr, platform::DisplayPath(patch), "cannot read it back");
    }
    section.size = std::to_string(patchSize);
    // Digest, two blanks and the bare file name: the layout md5sum reads, usable from inside the
    // patches folder.
    if (!WriteText(patch + ".md5", section.md5 + "  " + name + "\n")) {
      return Fail(error, nullptr, platform::DisplayPath(patch + ".md5"), "cannot write the file");
    }
    added.push_back(section);
    report->lines.push_back(platform::StringPrintf("patch %s to %s: %s (%zu files, %zu package items) md5 %s",
                                                   section.from.c_str(), section.to.c_str(),
                                                   platform::DisplayPath(patch).c_str(), patchReport.files.size(),
                                                   patchReport.items.size(), section.md5.c_str()));
  }

  // The release manifest and the release's plain files.
  std::vector<TreeEntry> entries;
  if (!ScanWholeTree(newDir, options, &entries, error)) return false;
  engine::ReleaseManifest manifest;
  manifest.version = newVersion;
  // Relative to the manifest, which is written to manifest/VERSION.txt: one step up and into
  // release/VERSION/ reaches the files copied below.
  manifest.filesUrl = "../release/" + newVersion + "/";
  const std::string releaseDir = platform::JoinPath(outDir, "release\\" + newVersion);
  for (const TreeEntry& e : entries) {
    // Folders have no entry of their own in the manifest, and the launcher's folder is neither
    // listed nor copied.
    if (e.directory || engine::InLauncherFolder(e.itemPath)) continue;
    // Packages are listed by path alone, without size or digest, and are not copied to the release
    // folder.
    if (EndsWithCpk(e.itemPath)) {
      manifest.packages.push_back(e.itemPath);
      continue;
    }
    engine::ManifestFile file;
    file.path = e.itemPath;
    file.size = e.size;
    if (!FileMd5(e.nativePath, &file.md5)) return Fail(error, nullptr, platform::DisplayPath(e.nativePath), "cannot read the file");
    // The manifest keeps the item path as scanned, in the ANSI encoding, while the platform's file
    // functions take UTF-8, so the path is converted for the copy alone.
    const std::string copy = platform::JoinPath(releaseDir, platform::AnsiToUtf8(e.itemPath));
    const size_t slash = copy.find_last_of("/\\");
    // The copy lies below the release folder, so a separator is always found and the cut gives its
    // parent folder.
    if (!platform::MakeDirectories(copy.substr(0, slash)) || !env->CopyFile(e.nativePath, copy)) {
      return Fail(error, nullptr, platform::DisplayPath(copy), "cannot write the file");
    }
    manifest.files.push_back(file);
  }
  const std::string manifestPath = platform::JoinPath(outDir, "manifest\\" + newVersion + ".txt");
  // Written once all plain files are in place, so a failed copy leaves no new manifest that lists
  // it.
  if (!WriteText(manifestPath, engine::FormatManifest(manifest))) {
    return Fail(error, nullptr, platform::DisplayPath(manifestPath), "cannot write the file");
  }
  report->lines.push_back(platform::StringPrintf("manifest of %s: %s (%zu files, %zu packages)", newVersion.c_str(),
                                                 platform::DisplayPath(manifestPath).c_str(), manifest.files.size(),
                                                 manifest.packages.size()));

  // The document: the chain already published, without sections these patches replace, then the
  // new ones; the other sections as they were.
  std::vector<Section> sections;
  // Sections are read from patch_0 upwards until one has no "from", so a gap in the numbers would
  // end the chain there. The writing loop below numbers from 0 again and leaves no gap.
  for (int n = 0;; ++n) {
    const std::string name = platform::StringPrintf("patch_%d", n);
    Section s;
    s.from = platform::ReadProfileString(documentPath, name, "from");
    if (s.from.empty()) break;
    s.to = platform::ReadProfileString(documentPath, name, "to");
    s.url = platform::ReadProfileString(documentPath, name, "url");
    s.md5 = platform::ReadProfileString(documentPath, name, "md5");
    s.sha256 = platform::ReadProfileString(documentPath, name, "sha256");
    s.size = platform::ReadProfileString(documentPath, name, "size");
    // A section that starts at the new version would lead away from the latest release, so it goes
    // too. Example: with 1 to 2 and 2 to 3 published, a patch from 2 to 4 replaces the second, and
    // the chain becomes 1 to 2, 2 to 4.
    bool replaced = s.from == newVersion;
    for (const Section& a : added) replaced |= a.from == s.from;
    if (!replaced) sections.push_back(s);
  }
  sections.insert(sections.end(), added.begin(), added.end());
  // The text is built anew, not edited: from the old document it keeps the launcher version, the
  // patch sections collected above and the keys listed in kKept. A further setting that must
  // survive a publication has to be added to that list.
  std::string document = "[version]\nlatest_launch=" + launcherVersion + "\nlatest_game=" + newVersion + "\n";
  for (size_t n = 0; n < sections.size(); ++n) {
    document += platform::StringPrintf("\n[patch_%zu]\nfrom=%s\nto=%s\nurl=%s\nmd5=%s\n", n, sections[n].from.c_str(),
                                       sections[n].to.c_str(), sections[n].url.c_str(), sections[n].md5.c_str());
    // What a signed document vouches for; older launchers read the MD5 only.
    if (!sections[n].sha256.empty()) document += "sha256=" + sections[n].sha256 + "\n";
    if (!sections[n].size.empty()) document += "size=" + sections[n].size + "\n";
  }
  // Keys of one section must stand together: the loop opens a section whenever the name differs
  // from the previous one, so mixed rows would write the same header twice.
  const char* const kKept[][2] = {{"vdsetting", "vdUrl"}, {"vdsetting", "VPackageUrl"}, {"vdsetting", "VPackagePort"},
                                  {"advertise", "popad"}, {"advertise", "ad1url"},      {"advertise", "ad2url"}};
  std::string currentSection;
  for (const auto& key : kKept) {
    const std::string value = platform::ReadProfileString(documentPath, key[0], key[1]);
    // A missing or empty setting is left out, and a section without a single value gets no header.
    if (value.empty()) continue;
    if (currentSection != key[0]) {
      document += std::string("\n[") + key[0] + "]\n";
      currentSection = key[0];
    }
    document += std::string(key[1]) + "=" + value + "\n";
  }
  if (!WriteText(documentPath, document)) return Fail(error, nullptr, platform::DisplayPath(documentPath), "cannot write the file");
  report->lines.push_back(platform::StringPrintf("patch information: %s (latest game %s, %zu patches in the chain)",
                                                 platform::DisplayPath(documentPath).c_str(), newVersion.c_str(),
                                                 sections.size()));
  if (!publish.signingKey.empty()) {
    // The document and the manifest are signed last, over the bytes just written.
    SigningOptions signing;
    signing.secretKeyPath = publish.signingKey;
    signing.counter = publish.counter;
    signing.expires = publish.expires;
    const std::pair<std::string, SignedKind> signedFiles[] = {{documentPath, SignedKind::kPatchInfo},
                                                              {manifestPath, SignedKind::kManifest}};
    // The files share key, counter and expiry settings and differ in kind. The values reported
    // come from the header SignFile fills in, not from the options, which may have left them to a
    // default.
    for (const auto& f : signedFiles) {
      signing.kind = f.second;
      SignatureHeader header;
      if (!SignFile(f.first, signing, &header, error)) return false;
      report->lines.push_back(platform::StringPrintf(
          "signed: %s.sig (release counter %llu, expires %s)", platform::DisplayPath(f.first).c_str(),
          static_cast<unsigned long long>(header.counter), FormatUnixTime(header.expires).c_str()));
    }
  }

  if (publish.serverTree) {
    streaming::ServerTreeOptions treeOptions;
    // Packages are served under the release's version, so that an installation can tell whether
    // the package server holds the version it has (VPackageVersion names that folder).
    treeOptions.version = newVersion;
    streaming::ServerTreeReport treeReport;
    const std::string streamDir = platform::JoinPath(outDir, "stream");
    // Comes after the document and its signatures, so a failure here returns false although the
    // patch information is already published.
    if (!streaming::PrepareServerTree(newDir, streamDir, treeOptions, &treeReport, error)) return false;
    report->lines.push_back(platform::StringPrintf("package server tree: %s (%zu packages)",
                                                   platform::DisplayPath(streamDir).c_str(), treeReport.packages.size()));
  }
  // Just a reminder when OUTDIR holds no server list; the result does not depend on it.
  if (env->GetPathKind(platform::JoinPath(outDir, "serverinfo.xml")) == platform::PathKind::kNone &&
      options.notice) {
    options.notice("note: installations also download the server list their settings name (ServerInfo); it is not "
                   "part of a release");
  }
  return true;
}

// Changes the current directory of the whole process while the patch is applied, so no other
// thread may use relative paths meanwhile. The prompt collector is created first because the
// failure message at the end is given what it gathered.
bool ApplyPatch(const std::string& patch, const std::string& dir, const Options& options, std::string* error) {
  PromptCollector prompts;
  platform::Env* env = platform::GetEnv();
  if (env->GetPathKind(dir) != platform::PathKind::kDirectory) return Fail(error, nullptr, platform::DisplayPath(dir), "not a folder");
  if (env->GetPathKind(patch) != platform::PathKind::kFile) return Fail(error, nullptr, platform::DisplayPath(patch), "no such file");
  // Both paths must be made absolute before the directory changes; a relative "p.cpk" would
  // otherwise be looked for inside the installation.
  const std::string patchPath = AbsolutePath(patch);
  const std::string root = AbsolutePath(dir);
  // An installation with a launcher folder keeps its journal there; for a plain folder it goes
  // beside the patch, as "p.cpk.journal" for "p.cpk".
  const std::string journal = env->GetPathKind(platform::JoinPath(root, "launcher")) == platform::PathKind::kDirectory
                                  ? platform::JoinPath(root, "launcher\\patch.journal")
                                  : patchPath + ".journal";
  // Patch application works on paths relative to the game root, as the launcher runs it.
  const std::string saved = env->CurrentDirectory();
  // A failure here has not moved the process, so there is nothing to restore.
  if (!env->SetCurrentDirectory(root)) return Fail(error, nullptr, platform::DisplayPath(dir), "cannot enter the folder");
  bool ok;
  {
    // Recover must come before Merge, since both work on the same journal file. The enclosing
    // block also ends the applier's life while the installation is still the current directory.
    engine::PackageJournal(journal).Recover();
    engine::PatchContext context;
    context.journalPath = journal;
    engine::PatchApplier applier(context);
    ok = applier.Merge(patchPath);
  }
  // Done before the outcome is looked at, so success and failure both leave the caller in its own
  // directory.
  env->SetCurrentDirectory(saved);
  if (!ok) return Fail(error, &prompts, platform::DisplayPath(patch), "could not be applied to " + platform::DisplayPath(dir));
  return true;
}

// --- command line ----------------------------------------------------------------------------------

namespace {

// One row of the help. The name is also what FindCommand matches, and the synopsis is repeated
// when a command gets the wrong number of arguments.
struct CommandHelp {
  const char* name;
  const char* synopsis;  // after "cpktool [OPTION...] NAME "
  const char* text;
};

// A command needs a row here and a branch in RunCommandLine. Without the row it is refused as
// unknown; without the branch it fails with an empty error text. The order is that of the help.
const CommandHelp kCommands[] = {
    {"create", "PKG DIR", "package the folder tree DIR (--store, --windowed-over, --follow-links, --threads)"},
    {"list", "PKG", "one line per item: path, kind, method, stored size, full size, offset, present"},
    {"extract", "PKG DIR [ITEM...] | PKG -O FILE ITEM",
     "write items (all by default) under DIR (--threads), or one file item to FILE (- for standard output)"},
    {"add", "PKG FILE ITEMPATH", "add or replace one file (--store, --windowed-over)"},
    {"delete", "PKG ITEMPATH", "delete an item (a folder with everything below it)"},
    {"verify", "PKG", "check header, table and each record's digest (--threads)"},
    {"patch", "OLD NEW PATCH.cpk", "the patch package that turns release folder OLD into NEW"},
    {"publish", "OLD... NEW OUTDIR",
     "an update server's tree: patches from each OLD to NEW with digests, patchinfo.ini with the\n"
     "      chain (--base-url URL, --launcher-version V), the release manifest and plain files;\n"
     "      with --server-tree also the package server's tree; with --sign-key the document and the\n"
     "      manifest are signed (--counter, --expires). Folder names are the versions"},
    {"apply", "PATCH DIR", "apply a patch package to the installation in DIR, as the launcher does"},
};

// Nothing ties this text to the parser: a new option or a changed limit must be edited in
// RunCommandLine and here.
const char kOptions[] =
    "Options:\n"
    "  --key HEX            the 16-digit package key (default: the key this program was built with)\n"
    "  --store              store items as they are instead of compressing them\n"
    "  --windowed-over N    flag stored items larger than N bytes to be read in windows\n"
    "  --follow-links       pack what symbolic links point to (otherwise they are skipped)\n"
    "  --threads N          create, extract, verify: compress or decompress on N threads (default: one\n"
    "                       per core, at most 16; 1: on one thread; the package is the same either way)\n"
    "  --base-url URL       publish: the address OUTDIR is served at\n"
    "  --launcher-version V publish: the current launcher version (default: kept from OUTDIR)\n"
    "  --server-tree        publish: also prepare the package server's tree under OUTDIR/stream\n"
    "                       (the packages under OUTDIR/stream/NEW)\n"
    "  --sign-key FILE      publish: sign patchinfo.ini and the manifest with this secret key\n"
    "  --counter N          publish: the release counter (default: one more than before)\n"
    "  --expires WHEN       publish: when the signatures expire (default +30d)\n"
    "  -O FILE              extract: write one item's content to FILE (- for standard output)\n"
    "  --quiet              print nothing but errors\n"
    "  --json               print results and progress as one JSON object per line\n"
    "  --version, --help    print the version or this help; COMMAND --help for one command\n"
    "  --                   ends the options\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 130 interrupted.\n";

// The commands written out by hand are not rows of kCommands, so RunCommandLine does not accept
// them.
void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: cpktool [OPTION...] COMMAND ARGUMENT...\nCommands:\n");
  for (const CommandHelp& c : kCommands) std::fprintf(out, "  %s %s\n      %s\n", c.name, c.synopsis, c.text);
  // The commands with options of their own; each explains itself with COMMAND --help.
  std::fputs("  serve-tree RELEASE OUTDIR\n      a package server's tree of a release (cpktool serve-tree --help)\n"
             "  keygen NAME, sign DOCUMENT, check-signature DOCUMENT\n"
             "      publisher keys and the signatures of published documents (cpktool sign --help)\n",
             out);
  std::fputs(kOptions, out);
}

// Exact, case-sensitive match; null for an unknown name. The pointer refers to the constant table
// and never expires.
const CommandHelp* FindCommand(const std::string& name) {
  for (const CommandHelp& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Returns 2, the status for wrong usage, so that callers can return its result directly. The text
// goes to err even when JSON output was asked for.
int Usage(FILE* err, const std::string& message) {
  std::fprintf(err, "cpktool: %s\nusage: cpktool [OPTION...] COMMAND ARGUMENT...\nTry 'cpktool --help' for more.\n",
               message.c_str());
  return 2;
}

// Keeps an error on one line.
std::string OneLine(const std::string& text) {
  // Each line-break character becomes one blank, so CR LF gives two and the length stays the same.
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Progress redrawn in place on a terminal: cut to its width, the rest of a longer earlier line
// blanked.
class TerminalProgress {
 public:
  // One column stays free, because filling the last one can move the cursor to the next line,
  // where the carriage return would no longer reach the old text. 80 columns give a limit of 79; a
  // width of 1 or less is taken as unknown and gives 79 too.
  TerminalProgress(FILE* err, int columns) : err_(err), limit_(columns > 1 ? static_cast<size_t>(columns) - 1 : 79) {}
  void Show(const std::string& line) {
    std::string text = line.substr(0, std::min(line.size(), limit_));
    // After a line of 30 characters, one of 12 is followed by 18 blanks to cover the old end.
    const size_t clear = shown_ > text.size() ? shown_ - text.size() : 0;
    std::fprintf(err_, "\r%s%s", text.c_str(), std::string(clear, ' ').c_str());
    // An empty text wipes the line; the second carriage return brings the cursor back over the
    // blanks, so that the next output starts at the left edge.
    if (text.empty()) std::fputc('\r', err_);
    shown_ = text.size();
    // No line break is written, so a buffered stream could hold the text back without this.
    std::fflush(err_);
  }

 private:
  FILE* err_;
  size_t limit_;
  // Length of the text now on the line, without the blanks that followed it.
  size_t shown_ = 0;
};

}  // namespace

// Returns 0 when done, 1 when the command failed and 2 for wrong usage. Options may stand before
// or after the command, because all arguments are parsed before the command is looked at.
int RunCommandLine(const std::vector<std::string>& args, FILE* out, FILE* err, bool terminal) {
  // --key holds for this command line only (the function may run again in the same process).
  struct KeyRestorer {
    // Taken before any --key is parsed and put back by the destructor, so every return below
    // restores it, usage errors included.
    std::string key = PackageKeyHex();
    ~KeyRestorer() { SetPackageKeyHex(key); }
  } restoreKey;
  Options options;
  PublishOptions publish;
  std::vector<std::string> positional;
  bool quiet = false, json = false, help = false, optionsEnded = false;
  std::string outputFile;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument, and so does everything after "--", which is how
    // an item whose name starts with '-' can be given.
    if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = a, v;
    bool inlineValue = false;
    const size_t equals = a.find('=');
    // Splits at the first '=', so the value may hold further ones. Short options are not split:
    // "-O=x" is an unknown option.
    if (a.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = a.substr(0, equals);
      v = a.substr(equals + 1);
      inlineValue = true;
    }
    // Puts the option's value in v, from the same argument or the next one. The second case moves
    // i forward, so it must be called once per option. The next argument is taken even when it
    // starts with '-', which lets "-O -" work.
    auto value = [&]() {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      // Only noted here, since the command it refers to may come later in the arguments.
      help = true;
    } else if (name == "--version") {
      std::fprintf(out, "cpktool %s\n", platform::kSuiteVersion);
      return 0;
    } else if (name == "--store") {
      options.store = true;
    } else if (name == "--follow-links") {
      options.followLinks = true;
    } else if (name == "--quiet") {
      quiet = true;
    } else if (name == "--json") {
      json = true;
    } else if (name == "--server-tree") {
      publish.serverTree = true;
    } else if (name == "--key") {
      if (!value()) return Usage(err, "--key needs a value");
      // Takes effect for the whole process at once, not through Options; restoreKey undoes it on
      // return.
      if (!SetPackageKeyHex(v)) return Usage(err, "--key takes 16 hexadecimal digits, not \"" + v + "\"");
    } else if (name == "--windowed-over") {
      // Nineteen digits always fit 64 bits, so strtoull cannot overflow, and the digit test keeps
      // out the signs and blanks it would accept.
      if (!value() || v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
        return Usage(err, "--windowed-over takes a number of bytes");
      }
      options.windowedOver = std::strtoull(v.c_str(), nullptr, 10);
    } else if (name == "--threads") {
      // At most two digits reach atoi, so it cannot overflow; "0" and "00" fall to the lower
      // limit.
      if (!value() || v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::atoi(v.c_str()) < 1 || std::atoi(v.c_str()) > static_cast<int>(packageops::kMaxThreads)) {
        return Usage(err, platform::StringPrintf("--threads takes a number from 1 to %u", packageops::kMaxThreads));
      }
      options.threads = static_cast<unsigned>(std::atoi(v.c_str()));
    } else if (name == "--base-url") {
      if (!value() || v.empty()) return Usage(err, "--base-url needs an address");
      publish.baseUrl = v;
    } else if (name == "--sign-key") {
      if (!value() || v.empty()) return Usage(err, "--sign-key needs the secret key file");
      publish.signingKey = v;
    } else if (name == "--counter") {
      // The same digit rules as for --windowed-over, and zero is refused as well.
      if (!value() || v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::strtoull(v.c_str(), nullptr, 10) == 0) {
        return Usage(err, "--counter takes a positive whole number");
      }
      publish.counter = std::strtoull(v.c_str(), nullptr, 10);
    } else if (name == "--expires") {
      // A relative time such as +30d is counted from this moment, not from the later moment of
      // signing.
      if (!value() || !ParseExpiry(v, UnixTimeNow(), &publish.expires)) {
        return Usage(err, "--expires takes +N with s, m, h or d, @SECONDS, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
      }
    } else if (name == "--launcher-version") {
      if (!value() || v.empty()) return Usage(err, "--launcher-version needs a version");
      publish.launcherVersion = v;
    } else if (name == "-O") {
      if (!value() || v.empty()) return Usage(err, "-O needs a file name (- for standard output)");
      outputFile = v;
    } else {
      return Usage(err, "unknown option " + a);
    }
  }
  if (positional.empty()) {
    if (help) {
      PrintUsage(out);
      return 0;
    }
    return Usage(err, "no command");
  }
  const std::string command = positional[0];
  const CommandHelp* described = FindCommand(command);
  // Checked before help, so --help with an unknown command is a usage error and not an empty
  // description.
  if (!described) return Usage(err, "unknown command " + command);
  if (help) {
    std::fprintf(out, "usage: cpktool [OPTION...] %s %s\n%s\n", described->name, described->synopsis, described->text);
    return 0;
  }
  std::shared_ptr<TerminalProgress> bar;
  // Progress is redrawn on a terminal, sent as events with --json, and dropped otherwise. The
  // callback shares ownership of the bar, which is needed again at the end to clear the line.
  if (terminal && !quiet && !json) {
    bar = std::make_shared<TerminalProgress>(err, platform::TerminalColumns(err));
    options.progress = [bar](const std::string& line) { bar->Show(line); };
  } else if (json) {
    options.progress = [out](const std::string& line) {
      // An empty line asks a terminal to clear its progress and would say nothing as an event.
      if (!line.empty()) std::fprintf(out, "{\"event\":\"progress\",\"text\":%s}\n", platform::JsonString(line).c_str());
    };
  }
  // In JSON mode notices join the other events on out, so a reader has one stream to parse;
  // otherwise they go to err and stay apart from results.
  options.notice = [err, out, json](const std::string& line) {
    if (json) std::fprintf(out, "{\"event\":\"notice\",\"text\":%s}\n", platform::JsonString(line).c_str());
    else std::fprintf(err, "cpktool: %s\n", line.c_str());
  };
  // A result line for people, or the same as a JSON object.
  // Extract and verify say how many items they handled and how fast (on stderr, or as a JSON
  // event before the result).
  RunStats stats;
  // Options holds the address of a local variable, so neither it nor a copy may be used after this
  // function returns.
  options.stats = &stats;
  auto rate = [&]() {
    // A run too short to measure gives a rate of 0 instead of a division by zero; 500 items in
    // 0.25 s give 2000.
    const double perSecond = stats.seconds > 0 ? static_cast<double>(stats.items) / stats.seconds : 0.0;
    if (json) {
      std::fprintf(out, "{\"event\":\"rate\",\"items\":%llu,\"bytes\":%llu,\"seconds\":%.3f,\"itemsPerSecond\":%.0f}\n",
                   static_cast<unsigned long long>(stats.items), static_cast<unsigned long long>(stats.bytes),
                   stats.seconds, perSecond);
    } else if (!quiet) {
      std::fprintf(err, "cpktool: %llu items, %.1f MB in %.2f s (%.0f items/s)\n",
                   static_cast<unsigned long long>(stats.items), static_cast<double>(stats.bytes) / 1e6, stats.seconds,
                   perSecond);
    }
  };
  // fields holds finished JSON members without a leading comma; callers must pass strings through
  // JsonString themselves. With --quiet the plain text is dropped, but the JSON object is still
  // written.
  auto result = [&](const std::string& text, const std::string& fields) {
    if (json) std::fprintf(out, "{\"event\":\"result\"%s%s}\n", fields.empty() ? "" : ",", fields.c_str());
    else if (!quiet) std::fprintf(out, "%s\n", text.c_str());
  };
  const std::vector<std::string> rest(positional.begin() + 1, positional.end());
  // Both limits are inclusive; SIZE_MAX stands for no upper limit. Each branch tests this before
  // it touches a file.
  auto arity = [&](size_t min, size_t max) { return rest.size() >= min && rest.size() <= max; };
  auto usage = [&]() {
    return Usage(err, std::string(described->name) + " takes " + described->synopsis);
  };
  std::string error;
  bool ok = false;
  if (command == "create") {
    if (!arity(2, 2)) return usage();
    ok = CreatePackage(rest[0], rest[1], options, &error);
    if (ok) result(platform::DisplayPath(rest[0]) + ": created", "\"package\":" + platform::JsonString(rest[0]));
  } else if (command == "list") {
    if (!arity(1, 1)) return usage();
    std::vector<ListedItem> items;
    ok = ListPackage(rest[0], &items, &error);
    // Runs whether or not the listing succeeded, so items gathered before an error are still
    // shown. These lines are the command's output and ignore --quiet.
    for (const ListedItem& item : items) {
      if (json) {
        std::fprintf(out,
                     "{\"path\":%s,\"kind\":\"%s\",\"method\":\"%s\",\"stored\":%u,\"full\":%u,\"offset\":%u,"
                     "\"present\":%s}\n",
                     platform::JsonString(item.path).c_str(), item.directory ? "dir" : "file", MethodName(item),
                     item.storedSize, item.fullSize, item.offset, item.present ? "true" : "false");
      } else {
        std::fprintf(out, "%s\t%s\t%s\t%u\t%u\t%u\t%s\n", item.path.c_str(), item.directory ? "dir" : "file",
                     MethodName(item), item.storedSize, item.fullSize, item.offset, item.present ? "yes" : "no");
      }
    }
  } else if (command == "extract") {
    if (!outputFile.empty()) {
      if (!arity(2, 2)) return Usage(err, "extract -O FILE takes PKG ITEM");
      if (outputFile == "-") {
        // Text mode on Windows would turn each LF of the item into CR LF. No result line follows
        // in this form, as it would mix with the content.
        platform::SetBinaryMode(out);
        ok = ExtractItemTo(rest[0], rest[1], out, &error);
      } else {
        FILE* file = std::fopen(outputFile.c_str(), "wb");
        if (!file) {
          error = platform::DisplayPath(outputFile) + ": cannot create the file";
        } else {
          ok = ExtractItemTo(rest[0], rest[1], file, &error);
          // Closing writes out buffered data, so a full disk may show up only here. The file is
          // closed in either case, and an earlier extraction error is kept rather than replaced.
          if (std::fclose(file) != 0 && ok) {
            ok = false;
            error = platform::DisplayPath(outputFile) + ": cannot write the file";
          }
        }
      }
    } else {
      if (!arity(2, SIZE_MAX)) return usage();
      // Whatever follows the folder is the list of items; an empty list stands for all of them.
      ok = ExtractPackage(rest[0], rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()), options, &error);
      if (ok) {
        rate();
        result(platform::DisplayPath(rest[1]) + ": extracted", "\"folder\":" + platform::JsonString(rest[1]));
      }
    }
  } else if (command == "add") {
    if (!arity(3, 3)) return usage();
    ok = AddFile(rest[0], rest[1], rest[2], options, &error);
  } else if (command == "delete") {
    if (!arity(2, 2)) return usage();
    ok = DeleteItemPath(rest[0], rest[1], &error);
  } else if (command == "verify") {
    if (!arity(1, 1)) return usage();
    std::vector<std::string> faults;
    // The return value tells whether the check could be carried out; what it found wrong comes
    // back in faults.
    ok = VerifyPackage(rest[0], options, &faults, &error);
    for (const std::string& f : faults) {
      if (json) {
        std::fprintf(out, "{\"event\":\"fault\",\"package\":%s,\"text\":%s}\n", platform::JsonString(rest[0]).c_str(),
                     platform::JsonString(OneLine(f)).c_str());
      } else {
        std::fprintf(out, "%s: %s\n", rest[0].c_str(), OneLine(f).c_str());
      }
    }
    // A completed check that found something still has to end with status 1, so it is turned into
    // an error here: three faults give "x.cpk: 3 faults", one gives "1 fault".
    if (ok && !faults.empty()) {
      ok = false;
      error = platform::StringPrintf("%s: %zu fault%s", rest[0].c_str(), faults.size(), faults.size() == 1 ? "" : "s");
    } else if (ok) {
      rate();
      result(rest[0] + ": ok", "\"package\":" + platform::JsonString(rest[0]) + ",\"sound\":true");
    }
  } else if (command == "patch") {
    if (!arity(3, 3)) return usage();
    PatchReport report;
    ok = MakePatch(rest[0], rest[1], rest[2], options, &report, &error);
    if (ok) {
      for (const std::string& r : report.removed) {
        if (json) std::fprintf(out, "{\"event\":\"removed\",\"path\":%s}\n", platform::JsonString(r).c_str());
        else if (!quiet) std::fprintf(out, "removed (a patch cannot delete it)\t%s\n", r.c_str());
      }
      // The text and the JSON members carry the same counts and must be kept in step.
      result(platform::StringPrintf("%s: %zu files, %zu package items, %zu folders and packages; %zu removed in NEW",
                                    rest[2].c_str(), report.files.size(), report.items.size(),
                                    report.directories.size(), report.removed.size()),
             platform::StringPrintf("\"patch\":%s,\"files\":%zu,\"items\":%zu,\"folders\":%zu,\"removed\":%zu",
                                    platform::JsonString(rest[2]).c_str(), report.files.size(), report.items.size(),
                                    report.directories.size(), report.removed.size()));
    }
  } else if (command == "publish") {
    if (!arity(3, SIZE_MAX)) return usage();
    PublishReport report;
    // The last two arguments are NEW and OUTDIR: "A B C out" gives the old releases A and B, the
    // new one C and the folder out. The minimum of three guarantees at least one old release.
    const std::vector<std::string> olds(rest.begin(), rest.end() - 2);
    ok = PublishRelease(olds, rest[rest.size() - 2], rest.back(), publish, options, &report, &error);
    if (ok) {
      // Each report line becomes a result of its own, so JSON readers get several result events
      // from one publication.
      for (const std::string& line : report.lines) result(line, "\"text\":" + platform::JsonString(line));
    }
  } else if (command == "apply") {
    if (!arity(2, 2)) return usage();
    ok = ApplyPatch(rest[0], rest[1], options, &error);
    if (ok) result(platform::DisplayPath(rest[1]) + ": patch applied", "\"folder\":" + platform::JsonString(rest[1]));
  }
  // Results go out before the error lines, which keeps their order when both streams end in the
  // same place.
  std::fflush(out);
  // Wipes the last progress text, or the first error line would be written behind it.
  if (bar) bar->Show(std::string());
  if (!ok) {
    // The first line is the error; further lines (a list of problems) follow it one by one.
    size_t start = 0;
    // "a\nb" is printed as two lines, each with the program's name in front. OneLine then has just
    // stray carriage returns left to replace.
    for (;;) {
      const size_t end = error.find('\n', start);
      std::fprintf(err, "cpktool: %s\n", OneLine(error.substr(start, end == std::string::npos ? end : end - start)).c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return 1;
  }
  return 0;
}

// Leaves a table that is already installed alone, which also makes a second call harmless.
void InstallToolTexts() {
  if (LauncherTable() != nullptr) return;
  // Static because SetLauncherTable keeps just the address, which must stay valid after this
  // function returns.
  static var_container table;
  // The placeholders belong to the contract of each key: a changed text must keep their number,
  // order and types for the code that fills them in. A key may appear once, since Add prompts and
  // refuses a second one.
  static const char* const kTexts[][2] = {
      {"OpenFileFailed", "cannot open package file %s"},
      {"UnknowCPKFormat", "%s is not a valid package"},
      {"CPKSeekError", "%s: the table offset %u lies outside the file"},
      {"ReadCPKTableFailed", "cannot read the table of package %s"},
      {"CreateFileMappingFailed", "cannot map package file %s"},
      {"FileMappingAlreadyExist", "package file %s is mapped already"},
      {"NotEnoughMemoryForCreateFP", "not enough memory to view an item of %s"},
      {"DecompressFailed", "an item does not decompress"},
      {"TooLongFileName", "path too long: %s"},
      {"FindFreeCPKItemFailed", "no room for another item in the package"},
      {"FailInWriteToCPK", "cannot write to the package"},
  };
  for (const auto& text : kTexts) table.Add(text[0], text[1]);
  // Installed after it has been filled, so whoever gets the pointer finds all texts; the loaded
  // flag is raised last.
  SetLauncherTable(&table);
  SetLauncherTableLoaded(true);
}

}  // namespace cpktool
