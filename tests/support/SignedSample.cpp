/*
 * Generates the patch information document for a sample update and signs it. The text is built
 * from the sample's version chain and the actual patch bytes, so the hashes and sizes match the
 * files being served. Signing works on the finished text, so any later change to the document
 * calls for a new signature.
 */
#include "tests/support/SignedSample.h"

#include "package/DocumentSigning.h"
#include "package/Sha256.h"

namespace testing_support {

std::string SignedSamplePatchInfo(const UpdateSample& sample, const std::string& baseUrl,
                                  const std::map<std::string, std::string>& files) {
  const std::vector<std::string> versions = SampleVersions(sample);
  std::string text = "[version]\r\nlatest_launch=" + sample.latestLauncher + "\r\nlatest_game=" + versions.back() + "\r\n";
  // Sections count from 0 but files from 1: the first patch is "[patch_0]" with "patches/1.cpk",
  // leading from versions[0] to versions[1]. The version list must therefore be one longer than
  // the patch list. A patch absent from files makes at() throw.
  for (size_t i = 0; i < sample.patches.size(); ++i) {
    const std::string name = "patches/" + std::to_string(i + 1) + ".cpk";
    const std::string& bytes = files.at(name);
    text += "[patch_" + std::to_string(i) + "]\r\nfrom=" + versions[i] + "\r\nto=" + versions[i + 1] + "\r\nurl=" +
            baseUrl + "/" + name + "\r\nmd5=" + Md5Hex(bytes) + "\r\nsha256=" + HexOf(Sha256Bytes(bytes)) +
            "\r\nsize=" + std::to_string(bytes.size()) + "\r\n";
  }
  text += "[advertise]\r\npopad=0\r\n";
  return text;
}

std::string SignatureFor(const std::string& document, const SecretKey& secret, uint64_t counter, uint64_t expires,
                         SignedKind kind) {
  SignatureHeader header;
  header.kind = kind;
  header.counter = counter;
  header.issued = NowSeconds();
  header.expires = expires;
  return SignDocument(document, header, secret);
}

void SignSampleFiles(std::map<std::string, std::string>* files, const UpdateSample& sample, const std::string& baseUrl,
                     const SecretKey& secret, uint64_t counter, uint64_t expires) {
  (*files)["patchinfo.ini"] = SignedSamplePatchInfo(sample, baseUrl, *files);
  (*files)["patchinfo.ini.sig"] = SignatureFor((*files)["patchinfo.ini"], secret, counter, expires);
}

std::string PublisherKeysSetting(const std::string& keys) { return "PublisherKeys=" + keys + "\r\n"; }

uint64_t NowSeconds() { return UnixTimeNow(); }

}  // namespace testing_support
