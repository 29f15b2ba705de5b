// The publisher's side of document signatures: key files and the signing of a published file
// (package/SignedDocument.h has the format). Used by `cpktool keygen`, `cpktool sign` and
// `cpktool publish --sign-key`.
#pragma once

#include <cstdint>
#include <string>

#include "package/SignedDocument.h"

struct SigningOptions {
  std::string secretKeyPath;  // the secret key file
  // The release counter; 0: one more than the counter of the signature already beside the
  // document, and at least the current time in seconds, so that counters grow by themselves.
  uint64_t counter = 0;
  // Seconds since 1970 UTC from which the signature is refused; 0: kDefaultValiditySeconds from now.
  uint64_t expires = 0;
  SignedKind kind = SignedKind::kPatchInfo;
};

// The largest document signed or verified in memory.
constexpr uint64_t kMaxSignedDocumentBytes = 256u << 20;

// A signature that names no expiry lasts this long (30 days): the publisher signs again before.
constexpr uint64_t kDefaultValiditySeconds = 30ull * 24 * 3600;

// The whole file when it holds at most limit bytes; false when it is missing, unreadable or larger.
bool ReadSmallFile(const std::string& path, uint64_t limit, std::string* bytes);

// Seconds since 1970-01-01 UTC now, from the platform's clock.
uint64_t UnixTimeNow();
// Reads "--expires" text: "+N" with a unit s, m, h or d (from now), "@SECONDS", or a UTC date
// "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SSZ". False on anything else.
bool ParseExpiry(const std::string& text, uint64_t now, uint64_t* expires);
// "YYYY-MM-DD HH:MM:SS UTC".
std::string FormatUnixTime(uint64_t seconds);

// Writes a new key pair: the secret key file at secretPath (readable by its owner only; an
// existing file is never replaced) and the public key (64 hexadecimal digits and a line end) at
// publicPath. *publicKey receives the public key. Errors name the files, never the key.
bool WriteKeyPair(const std::string& secretPath, const std::string& publicPath, PublicKey* publicKey,
                  std::string* error);

// Reads a secret key file. The error names the file only.
bool ReadSecretKey(const std::string& path, SecretKey* secret, std::string* error);

// Signs the file at documentPath and writes documentPath + ".sig". *header receives what was
// signed (for the report).
bool SignFile(const std::string& documentPath, const SigningOptions& options, SignatureHeader* header,
              std::string* error);
