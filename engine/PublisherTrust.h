// The launcher's side of publisher signatures (package/SignedDocument.h has the format): which
// keys the deployment trusts, and whether a downloaded document with its detached signature may
// be used.
//
// Settings (section Launcher of the settings file):
//   PublisherKeys   the trusted public keys, 64 hexadecimal digits each, separated by ';' (two
//                   during a key change). Empty or missing: updates are not signed and the run
//                   goes on as before, saying so once.
//   ReleaseCounter  the highest release counter accepted so far, written by the launcher (durably,
//                   before anything the document names is fetched). A document with a lower
//                   counter is an older release replayed and is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/SignedDocument.h"

namespace engine {

constexpr char kPublisherKeysKey[] = "PublisherKeys";
constexpr char kReleaseCounterKey[] = "ReleaseCounter";
// A signature file is 128 bytes; a download that offers more is not one.
constexpr int64_t kMaxSignatureDownloadBytes = 4096;
// A signed document larger than this is refused before it is downloaded (larger profile files
// read as empty anyway).
constexpr int64_t kMaxSignedPatchInfoBytes = 16 << 20;

// The trusted keys from the settings file. False, with *problem saying which piece is wrong, when
// the value holds something that is not a key: a deployment that meant to trust a key must not
// run unsigned by a typing error.
bool ReadPublisherKeys(const std::string& settingsPath, std::vector<PublicKey>* keys, std::string* problem);

// The highest release counter accepted so far (0 when none).
uint64_t ReadReleaseCounter(const std::string& settingsPath);
// Records counter as accepted when it is higher than the one recorded. False when it could not be
// written.
bool RecordReleaseCounter(const std::string& settingsPath, uint64_t counter);

// The address of a document's signature: ".sig" added to the path of each comma-separated
// mirror (before a query), so that "http://a/patchinfo.ini?x=1" gives "http://a/patchinfo.ini.sig?x=1".
std::string SignatureAddress(const std::string& urlList);

// Checks the document at documentPath against the signature file at signaturePath: the signature
// (kind, trusted key, length, bytes), then the expiry against nowSeconds (seconds since 1970 UTC),
// then the release counter against lastCounter. True when the document may be used; otherwise
// *problem is a one-line explanation that names the attack it stops. *header receives what the
// signature file says.
bool CheckSignedDocument(const std::string& documentPath, const std::string& signaturePath, SignedKind kind,
                         const std::vector<PublicKey>& keys, uint64_t nowSeconds, uint64_t lastCounter,
                         SignatureHeader* header, std::string* problem);

}  // namespace engine
