// The patch information document: the INI document on the update server that says which
// launcher and game versions are current, which patches lead from one game version to the next,
// which streaming server to use and whether advertisements are shown. The update run downloads it
// afresh into a local file at the start of every run; PatchInfo reads single keys from that local
// copy and keeps what the run needs from it.
//
// Versions are opaque texts: two versions are the same exactly when their texts are equal
// (case-sensitive); there is no order between versions.
//
// A PatchInfo is used by the update thread only (ReadAdvertisement by the advertisement thread,
// which touches only the advertisement values); it holds no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {
class Notifier;
}

namespace engine {

// The list rule of the settings and of the document: the value is cut at every ";", empty pieces
// are dropped, and every other piece is trimmed of blanks at both ends and kept in order, even
// when the trimming leaves it empty.

// The expected digest as stored from the document: spaces (U+0020 only) removed at both ends and
// ASCII letters lower-cased. Inner spaces and other decorations are kept, so they never match.
std::string NormalizeExpectedDigest(const std::string& value);

// The digest rule: a downloaded file passes when the expected digest is empty, or when it is
// byte for byte equal to the file's MD5 printed as 32 lower-case hexadecimal digits.
bool DigestMatches(const std::string& expected, const std::string& actualHex);

// The engine's random generator (the linear congruential generator of the platform's C library),
// guarded by its own lock. Thread-safe.
class RandomGenerator {
 public:
  void Seed(uint32_t seed);
  // s = s * 214013 + 2531011 (32-bit wrap-around); returns (s >> 16) & 0x7FFF.
  int Next();
  uint32_t draws();

 private:
  std::mutex mutex_;  // guards state_ and draws_
  int32_t state_ = 1;
  uint32_t draws_ = 0;
};

// A patch's "size" value: a decimal byte count, or -1 when missing or not a plain number.
int64_t ParsePatchSize(const std::string& text);

class PatchInfo {
 public:
  // documentPath: the local copy of the document. The file is read, and its patch sections
  // indexed, by the first operation after construction or Forget, so the run may download it
  // after construction; later operations use what was read. Reading and indexing take time in
  // proportion to the document's size, and each operation after that time in proportion to what
  // it looks up (a chain of k patches: k lookups), however many sections the document has.
  explicit PatchInfo(std::string documentPath);

  // Drops what was read: the next operation reads the file again (after a new download).
  void Forget() { document_.reset(); }

  const std::string& documentPath() const { return documentPath_; }

  // Reads version/latest_launch, stores it, sends it with kWmLauncherLatestLauncher
  // (synchronously) and answers whether it differs from the installed launcher version.
  bool NeedsNewLauncher(const std::string& installedLauncher, platform::Notifier* notifier);

  // The number of patches in the chain that starts at the installed game version: 0 when that
  // version equals version/latest_game; otherwise the chain is followed through the first
  // patch_N section (N = 0, 1, ... without gaps) whose "from" is the version reached, until no
  // section starts there. A chain that comes back to a version it has already reached ends there
  // (the patch that closes the loop is not counted), so a looping document cannot hang the run.
  int CountPatches(const std::string& installedGame);

  // Looks for the patch that starts at the installed game version, after reading
  // version/latest_game, storing it and sending it with kWmLauncherLatestGame (synchronously).
  //  1: a patch was selected: target(), url() and expectedDigest() hold it;
  //  0: the installed version is current (target, address and digest are cleared); also when the
  //     only patch would lead back to a version this run has already installed or started from
  //     (a looping document), so that the run ends instead of patching in circles;
  // -1: no patch starts at the installed version and the player chose Retry in the
  //     "PatchNotFound" box. Cancel ends the program at once with exit code 0.
  // Each call records the installed version as reached in this run (see ResetChain).
  int SelectNextPatch(const std::string& installedGame, platform::Notifier* notifier);

  // Forgets the versions reached by earlier SelectNextPatch calls (the start of a run).
  void ResetChain() { reached_.clear(); }

  // Streaming mode: reads vdsetting/vdUrl, VPackageUrl and VPackagePort. When both lists are
  // given in the document they replace *hosts and *ports (list rule). Returns vdUrl as a decimal
  // number when it indexes both lists, otherwise an index drawn from `random` (reseeded with the
  // millisecond tick). Returns -1 when the lists are empty: there is no server to use, and the
  // run must fail instead of indexing an empty list.
  int ChooseStreamingServer(std::vector<std::string>* hosts, std::vector<std::string>* ports,
                            RandomGenerator* random);

  // Reads advertise/popad, ad1url and ad2url into this object. Always succeeds.
  bool ReadAdvertisement();

  const std::string& latestLauncher() const { return latestLauncher_; }
  const std::string& latestGame() const { return latestGame_; }
  const std::string& target() const { return target_; }
  const std::string& url() const { return url_; }
  const std::string& expectedDigest() const { return expectedDigest_; }
  // The selected patch's "sha256" (trimmed and lower-cased like the MD5) and "size" (-1 when
  // missing): what a signed document states about the patch; the MD5 stays for older servers.
  const std::string& expectedSha256() const { return expectedSha256_; }
  int64_t expectedSize() const { return expectedSize_; }
  const std::string& popad() const { return popad_; }
  const std::string& ad1url() const { return ad1url_; }
  const std::string& ad2url() const { return ad2url_; }
  // False when popad is "0": no timed advertisements in this run.
  bool AdvertisementsAllowed() const { return popad_ != "0"; }

 private:
  struct Document;
  // The document as read, with its patch sections by "from" version.
  const Document& Read();

  std::string documentPath_;
  std::shared_ptr<const Document> document_;
  std::string latestLauncher_;
  std::string latestGame_;
  std::string target_;
  std::string url_;
  std::string expectedDigest_;
  std::string expectedSha256_;
  int64_t expectedSize_ = -1;
  std::string popad_;
  std::string ad1url_;
  std::string ad2url_;
  std::set<std::string> reached_;  // installed versions seen by SelectNextPatch in this run
};

}  // namespace engine
