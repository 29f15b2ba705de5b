// Signature files come from the update server beside the documents they sign. The input is a
// signature file followed by a document; a signature is accepted only when it is exactly the one
// the fixed key makes for that document, and every refusal has a reason.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "package/SignedDocument.h"

namespace {

// A fixed key pair, from a fixed seed, so that runs are repeatable.
struct FixedKey {
  FixedKey() {
    InitSignatures();
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char pk[32];
    crypto_sign_seed_keypair(pk, secret.bytes(), seed);
  }
  SecretKey secret;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FixedKey key;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = size < kSignatureFileBytes ? size : kSignatureFileBytes;
  const std::string signature = input.substr(0, cut);
  const std::string document = input.substr(cut);
  SignatureHeader header;
  const SignatureCheck check =
      VerifyDocument(document, signature, SignedKind::kPatchInfo, {key.secret.publicKey()}, &header);
  if (DescribeSignatureCheck(check, header, SignedKind::kPatchInfo).empty()) __builtin_trap();
  if (check == SignatureCheck::kOk) {
    // Ed25519 signatures of libsodium are deterministic: a good one is the one we would make.
    SignatureHeader decoded;
    if (!DecodeSignatureHeader(signature.substr(0, kSignatureHeaderBytes), &decoded)) __builtin_trap();
    if (SignDocument(document, decoded, key.secret) != signature) __builtin_trap();
  }
  std::vector<PublicKey> keys;
  std::string bad;
  ParsePublicKeyList(input, &keys, &bad);
  SecretKey parsed;
  ParseSecretKeyFile(input, &parsed);
  return 0;
}
