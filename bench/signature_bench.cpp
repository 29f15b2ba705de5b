// What checking a signed update costs: verifying the publisher's signature of a 16 MiB patch
// information document (read from disk, Ed25519 over the whole document, expiry and counter), and
// the SHA-256 of a patch (1 GiB by default) read from disk, against sha256sum on the same warm files.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/PublisherTrust.h"
#include "package/Sha256.h"
#include "package/SignedDocument.h"
#include "platform/Env.h"
#include "platform/ReplaceFile.h"

namespace {

// A patch information document of about size bytes: many patch sections.
std::string LargeDocument(size_t size) {
  std::string text = "[version]\r\nlatest_launch=L1\r\nlatest_game=9999\r\n";
  // Section n leads from version n to n + 1, so the sections form one chain starting at 0. The
  // size is tested before a section is added, so the text ends at or past size by less than one
  // section.
  for (int n = 0; text.size() < size; ++n) {
    text += "[patch_" + std::to_string(n) + "]\r\nfrom=" + std::to_string(n) + "\r\nto=" + std::to_string(n + 1) +
            "\r\nurl=http://updates.example.invalid/patches/" + std::to_string(n) +
            ".cpk\r\nmd5=0123456789abcdef0123456789abcdef\r\nsha256="
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\nsize=123456789\r\n";
  }
  // Cuts the overshoot to get exactly size bytes, which can leave the last section broken off in
  // the middle of a line.
  text.resize(size);
  return text;
}

// Takes the first 64 characters of the tool's output, the SHA-256 digest in hex; the file name
// after it is dropped. On failure *hex keeps its old value. The path goes into the shell between
// single quotes, so it must not contain one itself.
bool Sha256sum(const std::string& path, std::string* hex) {
  std::string output;
  if (bench::RunShell("sha256sum '" + path + "'", &output) != 0 || output.size() < 64) return false;
  *hex = output.substr(0, 64);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t patchSize = bench::SizeFromArgs(argc, argv, 1024);
  platform::Env* env = platform::GetEnv();
  // Runs before the key pair is made and before any scratch file exists, so a failure here leaves
  // nothing to delete.
  if (!InitSignatures()) return 1;

  // The signed document.
  const std::string documentPath = bench::ScratchPath("patchinfo.ini");
  const std::string signaturePath = documentPath + ".sig";
  const std::string document = LargeDocument(16u << 20);
  SecretKey key;
  if (!GenerateKeyPair(&key)) return 1;
  SignatureHeader header;
  header.counter = 1;
  // The largest 64-bit value, so that expiry cannot fail the check during the runs.
  header.expires = UINT64_MAX;
  // The signature is computed over the string in memory, so the file must hold exactly the same
  // bytes.
  if (!platform::ReplaceFileContents(documentPath, document) ||
      !platform::ReplaceFileContents(signaturePath, SignDocument(document, header, key))) {
    std::fprintf(stderr, "cannot write %s\n", documentPath.c_str());
    return 1;
  }
  const std::vector<PublicKey> keys{key.publicKey()};
  std::string problem;
  // Works from the two paths, not from the string in memory, so each timed run includes reading
  // the files.
  auto verify = [&] {
    return engine::CheckSignedDocument(documentPath, signaturePath, SignedKind::kPatchInfo, keys, 1, 0, nullptr,
                                       &problem);
  };
  // An untimed pass first: it shows that the signature is accepted and brings both files into the
  // page cache.
  if (!verify()) {
    std::fprintf(stderr, "the document does not verify: %s\n", problem.c_str());
    return 1;
  }
  std::string hex;
  // The digest itself is not compared with anything; the call shows that the tool works before it
  // is timed.
  if (!Sha256sum(documentPath, &hex)) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  const double verifySeconds = bench::BestSeconds(5, verify);
  // The peer's time includes starting a shell and the tool, and it only hashes, without a
  // signature check.
  const double documentPeerSeconds =
      bench::BestSeconds(5, [&] { return bench::RunShell("sha256sum '" + documentPath + "' >/dev/null") == 0; });
  bench::Report("Verify a signed 16 MiB patch information document (best of 5, warm)", document.size(),
                "read + Ed25519 + checks", verifySeconds, "sha256sum of the document", documentPeerSeconds);
  std::printf("  verification takes %.1f ms\n", verifySeconds * 1000);

  // The patch.
  const std::string patchPath = bench::ScratchPath("patch.cpk");
  if (!bench::WriteRandomFile(patchPath, patchSize)) {
    std::fprintf(stderr, "cannot write %s\n", patchPath.c_str());
    env->DeleteFile(documentPath);
    env->DeleteFile(signaturePath);
    return 1;
  }
  std::string ours, theirs;
  uint64_t digested = 0;
  // Both sides read the whole patch once here, which also warms the cache for the timed runs. If
  // sha256sum fails, Sha256File is not called and digested stays 0.
  bool ok = Sha256sum(patchPath, &theirs) && Sha256File(patchPath, &ours, &digested);
  if (!ok || ours != theirs || digested != patchSize) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
  } else {
    const double oursSeconds = bench::BestSeconds(3, [&] { return Sha256File(patchPath, &ours); });
    const double peerSeconds =
        bench::BestSeconds(3, [&] { return bench::RunShell("sha256sum '" + patchPath + "' >/dev/null") == 0; });
    bench::Report("SHA-256 of a patch (best of 3, warm page cache)", patchSize, "Sha256File (libsodium)",
                  oursSeconds, "sha256sum", peerSeconds);
  }
  env->DeleteFile(patchPath);
  env->DeleteFile(documentPath);
  env->DeleteFile(signaturePath);
  return ok ? 0 : 1;
}
