#include "package/SignedDocument.h"

#include <sodium.h>

#include <cctype>
#include <cstring>

#include "package/Sha256.h"

namespace {

const char kMagic[8] = {'O', 'R', 'I', 'N', 'S', 'I', 'G', '\0'};
const char kSecretPrefix[] = "ed25519-secret-key:";

void Put16(std::string* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<char>(v & 0xFF);
  (*out)[at + 1] = static_cast<char>(v >> 8);
}

void Put64(std::string* out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint16_t Get16(const std::string& in, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | (static_cast<uint8_t>(in[at + 1]) << 8));
}

uint64_t Get64(const std::string& in, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

bool AllZero(const std::string& in, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (in[at + i] != 0) return false;
  }
  return true;
}

std::string Trimmed(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string KeyIdText(const std::array<uint8_t, 8>& id) {
  return HexOf(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
}

}  // namespace

const char* SignedKindName(SignedKind kind) {
  switch (kind) {
    case SignedKind::kPatchInfo: return "patch information document";
    case SignedKind::kManifest: return "release manifest";
    case SignedKind::kTableBundle: return "table bundle";
  }
  return "document of an unknown kind";
}

SecretKey::SecretKey() { std::memset(bytes_, 0, sizeof bytes_); }

SecretKey::~SecretKey() { sodium_memzero(bytes_, sizeof bytes_); }

PublicKey SecretKey::publicKey() const {
  // libsodium's secret key is the seed followed by the public key.
  PublicKey key;
  std::memcpy(key.data(), bytes_ + 32, 32);
  return key;
}

bool InitSignatures() { return sodium_init() >= 0; }

bool GenerateKeyPair(SecretKey* secret) {
  if (!InitSignatures()) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  return crypto_sign_keypair(pk, secret->bytes()) == 0;
}

std::array<uint8_t, 8> KeyIdOf(const PublicKey& key) {
  const std::string digest = Sha256Bytes(key.data(), key.size());
  std::array<uint8_t, 8> id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

std::string PublicKeyText(const PublicKey& key) {
  return HexOf(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool ParsePublicKey(const std::string& text, PublicKey* key) {
  std::string raw;
  const std::string hex = Trimmed(text);
  if (hex.size() != 64 || !BytesFromHex(hex, &raw)) return false;
  std::memcpy(key->data(), raw.data(), 32);
  return true;
}

bool ParsePublicKeyList(const std::string& text, std::vector<PublicKey>* keys, std::string* bad) {
  keys->clear();
  std::string piece;
  auto flush = [&]() {
    if (piece.empty()) return true;
    PublicKey key;
    if (!ParsePublicKey(piece, &key)) {
      if (bad) *bad = piece;
      return false;
    }
    keys->push_back(key);
    piece.clear();
    return true;
  };
  for (char c : text) {
    if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!flush()) return false;
    } else {
      piece += c;
    }
  }
  return flush();
}

std::string SecretKeyFileText(const SecretKey& secret) {
  return kSecretPrefix + HexOf(std::string(reinterpret_cast<const char*>(secret.bytes()), 64)) + "\n";
}

bool ParseSecretKeyFile(const std::string& text, SecretKey* secret) {
  std::string line = Trimmed(text);
  bool ok = false;
  const size_t prefix = sizeof kSecretPrefix - 1;
  if (line.size() == prefix + 128 && line.compare(0, prefix, kSecretPrefix) == 0) {
    std::string raw;
    if (BytesFromHex(line.substr(prefix), &raw)) {
      std::memcpy(secret->bytes(), raw.data(), 64);
      sodium_memzero(&raw[0], raw.size());
      // The public half must be the one the seed gives, or signatures would name a wrong key.
      unsigned char pk[crypto_sign_PUBLICKEYBYTES];
      ok = crypto_sign_ed25519_sk_to_pk(pk, secret->bytes()) == 0 &&
           std::memcmp(pk, secret->bytes() + 32, sizeof pk) == 0;
      if (ok) {
        SecretKey fromSeed;
        unsigned char pk2[crypto_sign_PUBLICKEYBYTES];
        ok = crypto_sign_seed_keypair(pk2, fromSeed.bytes(), secret->bytes()) == 0 &&
             std::memcmp(pk2, secret->bytes() + 32, sizeof pk2) == 0;
      }
    }
  }
  if (!line.empty()) sodium_memzero(&line[0], line.size());
  return ok;
}

std::string EncodeSignatureHeader(const SignatureHeader& header) {
  std::string out(kSignatureHeaderBytes, '\0');
  std::memcpy(&out[0], kMagic, sizeof kMagic);
  Put16(&out, 8, header.version);
  Put16(&out, 10, static_cast<uint16_t>(header.kind));
  std::memcpy(&out[16], header.keyId.data(), 8);
  Put64(&out, 24, header.counter);
  Put64(&out, 32, header.issued);
  Put64(&out, 40, header.expires);
  Put64(&out, 48, header.length);
  return out;
}

bool DecodeSignatureHeader(const std::string& bytes, SignatureHeader* header) {
  if (bytes.size() != kSignatureHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  if (!AllZero(bytes, 12, 4) || !AllZero(bytes, 56, 8)) return false;
  header->version = Get16(bytes, 8);
  header->kind = static_cast<SignedKind>(Get16(bytes, 10));
  std::memcpy(header->keyId.data(), bytes.data() + 16, 8);
  header->counter = Get64(bytes, 24);
  header->issued = Get64(bytes, 32);
  header->expires = Get64(bytes, 40);
  header->length = Get64(bytes, 48);
  return true;
}

std::string SignDocument(const std::string& document, SignatureHeader header, const SecretKey& secret) {
  InitSignatures();
  header.keyId = KeyIdOf(secret.publicKey());
  header.length = document.size();
  const std::string head = EncodeSignatureHeader(header);
  std::string message = head + document;
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret.bytes());
  return head + std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

SignatureCheck VerifyDocument(const std::string& document, const std::string& signatureFile, SignedKind kind,
                              const std::vector<PublicKey>& keys, SignatureHeader* header) {
  InitSignatures();
  SignatureHeader found;
  if (signatureFile.size() != kSignatureFileBytes ||
      !DecodeSignatureHeader(signatureFile.substr(0, kSignatureHeaderBytes), &found)) {
    return SignatureCheck::kMalformed;
  }
  if (header) *header = found;
  if (found.version != kSignatureFormatVersion) return SignatureCheck::kUnsupportedVersion;
  if (found.kind != kind) return SignatureCheck::kWrongKind;
  const PublicKey* key = nullptr;
  for (const PublicKey& k : keys) {
    if (KeyIdOf(k) == found.keyId) {
      key = &k;
      break;
    }
  }
  if (!key) return SignatureCheck::kUnknownKey;
  if (found.length != document.size()) return SignatureCheck::kLengthMismatch;
  std::string message = signatureFile.substr(0, kSignatureHeaderBytes) + document;
  const unsigned char* signature = reinterpret_cast<const unsigned char*>(signatureFile.data()) + kSignatureHeaderBytes;
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key->data()) != 0) {
    return SignatureCheck::kBadSignature;
  }
  return SignatureCheck::kOk;
}

std::string DescribeSignatureCheck(SignatureCheck check, const SignatureHeader& header, SignedKind kind) {
  const std::string what = SignedKindName(kind);
  switch (check) {
    case SignatureCheck::kOk: return "the signature of the " + what + " is good";
    case SignatureCheck::kMalformed: return "the signature file of the " + what + " is not a signature";
    case SignatureCheck::kUnsupportedVersion:
      return "the signature of the " + what + " has format version " + std::to_string(header.version) +
             ", which this launcher does not know";
    case SignatureCheck::kWrongKind:
      return "the signature belongs to a " + std::string(SignedKindName(header.kind)) + ", not to the " + what;
    case SignatureCheck::kUnknownKey:
      return "the " + what + " is signed with key " + KeyIdText(header.keyId) +
             ", which is not a trusted publisher key";
    case SignatureCheck::kLengthMismatch:
      return "the signature of the " + what + " is for a document of " + std::to_string(header.length) +
             " bytes, not this one";
    case SignatureCheck::kBadSignature:
      return "the signature of the " + what + " does not match it: the document or its signature was altered";
  }
  return "the signature of the " + what + " cannot be checked";
}
