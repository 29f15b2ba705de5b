// Detached publisher signatures of the documents the update server publishes (the patch
// information document, release manifests, the table bundle): Ed25519 through libsodium.
//
// The signature file ("<document>.sig", served beside the document) holds exactly 128 bytes: the
// 64-byte header below, then the 64-byte Ed25519 signature. What is signed is the header followed
// by the document's exact bytes, so the release counter, the expiry and the document's kind and
// length cannot be changed without breaking the signature. Integers are unsigned little-endian:
//
//   offset size  field
//        0    8  magic "ORINSIG" followed by one zero byte
//        8    2  format version, 1
//       10    2  document kind: 1 patch information document, 2 release manifest, 3 table bundle
//       12    4  zero (reserved)
//       16    8  key id: the first 8 bytes of the SHA-256 of the signing public key
//       24    8  release counter: grows with every publication; a client refuses a lower one
//       32    8  issued: seconds since 1970-01-01 00:00 UTC when the signature was made
//       40    8  expires: seconds since 1970-01-01 00:00 UTC from which the signature is refused
//       48    8  document length in bytes
//       56    8  zero (reserved)
//
// A verifier refuses another magic, version or kind, a non-zero reserved field, a key id that
// names none of its keys, a length other than the document's, and a signature that does not
// verify; expiry and counter are the caller's policy (they depend on the clock and on what was
// accepted before).
//
// Keys: a public key is written as 64 hexadecimal digits (the public key file and the launcher's
// setting hold exactly that); a secret key file holds one line "ed25519-secret-key:" followed by
// the 128 hexadecimal digits of libsodium's 64-byte secret key (seed and public key). No function
// here puts a secret key's bytes into an error text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t kSignatureHeaderBytes = 64;
constexpr size_t kSignatureFileBytes = 128;
constexpr uint16_t kSignatureFormatVersion = 1;

enum class SignedKind : uint16_t {
  kPatchInfo = 1,
  kManifest = 2,
  kTableBundle = 3,
};
// "patch information document", "release manifest", "table bundle".
const char* SignedKindName(SignedKind kind);

using PublicKey = std::array<uint8_t, 32>;

// A secret key held in memory; its bytes are wiped when it is destroyed.
class SecretKey {
 public:
  SecretKey();
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  uint8_t* bytes() { return bytes_; }
  const uint8_t* bytes() const { return bytes_; }
  PublicKey publicKey() const;

 private:
  uint8_t bytes_[64];
};

struct SignatureHeader {
  uint16_t version = kSignatureFormatVersion;
  SignedKind kind = SignedKind::kPatchInfo;
  std::array<uint8_t, 8> keyId{};
  uint64_t counter = 0;
  uint64_t issued = 0;   // seconds since 1970 UTC
  uint64_t expires = 0;  // seconds since 1970 UTC
  uint64_t length = 0;
};

// Makes libsodium ready (safe to call from any thread, any number of times). False when the
// library cannot start (no source of randomness).
bool InitSignatures();

// A new key pair from the system's random source.
bool GenerateKeyPair(SecretKey* secret);

// The key id of a public key: the first 8 bytes of its SHA-256.
std::array<uint8_t, 8> KeyIdOf(const PublicKey& key);
// 64 lower-case hexadecimal digits; and back (blanks around it are ignored; false otherwise).
std::string PublicKeyText(const PublicKey& key);
bool ParsePublicKey(const std::string& text, PublicKey* key);
// The keys of a setting or file: separated by ';', ',' or white space. False, with *bad naming the
// piece (a public key is no secret), when a piece is not a key.
bool ParsePublicKeyList(const std::string& text, std::vector<PublicKey>* keys, std::string* bad);

// The secret key file's text, and back. Parsing fails without saying what the text held.
std::string SecretKeyFileText(const SecretKey& secret);
bool ParseSecretKeyFile(const std::string& text, SecretKey* secret);

// The 64 header bytes, and back (false: not 64 bytes, wrong magic or non-zero reserved bytes;
// the version and kind are returned as found, for the caller to judge).
std::string EncodeSignatureHeader(const SignatureHeader& header);
bool DecodeSignatureHeader(const std::string& bytes, SignatureHeader* header);

// The signature file for document: the header (keyId and length filled in here) and the
// signature of header + document.
std::string SignDocument(const std::string& document, SignatureHeader header, const SecretKey& secret);

enum class SignatureCheck {
  kOk,
  kMalformed,           // not a signature file of this system (size, magic, reserved bytes)
  kUnsupportedVersion,  // a later format
  kWrongKind,           // signs another kind of document
  kUnknownKey,          // made with a key not among the trusted ones
  kLengthMismatch,      // signs a document of another length
  kBadSignature,        // the signature does not verify: document or header changed
};

// Checks signatureFile against document for kind with any of keys. *header receives what the
// signature file says (when it could be decoded), for messages and for the caller's policy.
SignatureCheck VerifyDocument(const std::string& document, const std::string& signatureFile, SignedKind kind,
                              const std::vector<PublicKey>& keys, SignatureHeader* header);

// A one-line explanation of a failed check, for the user ("the signature was made with key
// 0123abcd... which is not trusted"). Never holds key material beyond public key ids.
std::string DescribeSignatureCheck(SignatureCheck check, const SignatureHeader& header, SignedKind kind);
