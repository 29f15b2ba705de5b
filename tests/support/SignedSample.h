// Signed update server files for the tests: the sample's patch information document with the
// SHA-256 and size of every patch, and its detached signature.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "package/SignedDocument.h"
#include "tests/support/UpdateSample.h"

namespace testing_support {

// The sample's document for the patches in files ("patches/<n>.cpk"), each with md5, sha256 and
// size.
std::string SignedSamplePatchInfo(const UpdateSample& sample, const std::string& baseUrl,
                                  const std::map<std::string, std::string>& files);

// The signature file of document made with secret.
std::string SignatureFor(const std::string& document, const SecretKey& secret, uint64_t counter, uint64_t expires,
                         SignedKind kind = SignedKind::kPatchInfo);

// Replaces "patchinfo.ini" in files by the signed document and adds "patchinfo.ini.sig".
void SignSampleFiles(std::map<std::string, std::string>* files, const UpdateSample& sample, const std::string& baseUrl,
                     const SecretKey& secret, uint64_t counter, uint64_t expires);

// The settings line that makes an installation trust these keys (for UpdateSample::extraSettings).
std::string PublisherKeysSetting(const std::string& keys);

// Seconds since 1970 UTC now.
uint64_t NowSeconds();

}  // namespace testing_support
