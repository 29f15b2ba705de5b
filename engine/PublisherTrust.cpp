/*
 * Reads the trusted keys and the accepted release counter from the settings file, derives
 * signature addresses, and decides whether a downloaded document may be used. CheckSignedDocument
 * keeps no state: the caller passes in the keys, the time and the last counter. It does not record
 * the new counter either, so RecordReleaseCounter has to be called separately once a document is
 * accepted.
 */
#include "engine/PublisherTrust.h"

#include <cstdlib>

#include "engine/Settings.h"
#include "package/DocumentSigning.h"
#include "platform/Profile.h"
#include "platform/Text.h"

namespace engine {

namespace {
// The settings value may list a few keys with blanks between them.
constexpr size_t kPublisherKeysChars = 1024;
}  // namespace

bool ReadPublisherKeys(const std::string& settingsPath, std::vector<PublicKey>* keys, std::string* problem) {
  const std::string value =
      platform::ReadProfileString(settingsPath, kSettingsSection, kPublisherKeysKey, kPublisherKeysChars);
  std::string bad;
  if (!ParsePublicKeyList(value, keys, &bad)) {
    *problem = std::string("the setting ") + kPublisherKeysKey + " holds \"" + bad +
               "\", which is not a public key (64 hexadecimal digits)";
    return false;
  }
  return true;
}

uint64_t ReadReleaseCounter(const std::string& settingsPath) {
  const std::string value = platform::ReadProfileString(settingsPath, kSettingsSection, kReleaseCounterKey);
  // Empty text, a non-digit or more than 20 characters counts as 0, the same as no counter. Twenty
  // digits are enough for the largest 64-bit value, and strtoull clamps a larger 20-digit number
  // to that maximum.
  if (value.empty() || value.size() > 20 || value.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(value.c_str(), nullptr, 10);
}

bool RecordReleaseCounter(const std::string& settingsPath, uint64_t counter) {
  // An equal or lower counter succeeds without a write, so this call never lowers the recorded
  // value.
  if (counter <= ReadReleaseCounter(settingsPath)) return true;
  return platform::WriteProfileString(settingsPath, kSettingsSection, kReleaseCounterKey,
                                      platform::StringPrintf("%llu", static_cast<unsigned long long>(counter)));
}

std::string SignatureAddress(const std::string& urlList) {
  std::string out;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = urlList.find(',', start);
    std::string url = urlList.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t query = url.find_first_of("?#");
    if (query == std::string::npos) url += ".sig";
    else url.insert(query, ".sig");
    if (!first) out += ',';
    first = false;
    out += url;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool CheckSignedDocument(const std::string& documentPath, const std::string& signaturePath, SignedKind kind,
                         const std::vector<PublicKey>& keys, uint64_t nowSeconds, uint64_t lastCounter,
                         SignatureHeader* header, std::string* problem) {
  const std::string what = SignedKindName(kind);
  std::string document, signature;
  if (!ReadSmallFile(documentPath, kMaxSignedDocumentBytes, &document)) {
    *problem = "the " + what + " cannot be read";
    return false;
  }
  if (!ReadSmallFile(signaturePath, kSignatureFileBytes, &signature)) {
    *problem = "the signature of the " + what + " is not a signature file";
    return false;
  }
  SignatureHeader h;
  const SignatureCheck check = VerifyDocument(document, signature, kind, keys, &h);
  // Copied before the verdict is looked at, so the caller also gets the header of a refused
  // signature; if either file could not be read, *header stays untouched.
  if (header) *header = h;
  if (check != SignatureCheck::kOk) {
    *problem = DescribeSignatureCheck(check, h, kind);
    return false;
  }
  // The expiry second itself already counts as expired.
  if (nowSeconds >= h.expires) {
    *problem = "the signature of the " + what + " expired at " + FormatUnixTime(h.expires) + " (now " +
               FormatUnixTime(nowSeconds) + "): an old document is being replayed, or the publisher has stopped "
               "signing";
    return false;
  }
  // An equal counter passes, so the current release can be checked again: with 7 accepted, 6 is
  // refused while 7 and 8 go through.
  if (h.counter < lastCounter) {
    *problem = platform::StringPrintf(
        "the %s has release counter %llu, lower than %llu already accepted: an older release is refused",
        what.c_str(), static_cast<unsigned long long>(h.counter), static_cast<unsigned long long>(lastCounter));
    return false;
  }
  return true;
}

}  // namespace engine
