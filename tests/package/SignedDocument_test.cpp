// Detached document signatures, their key files, and the SHA-256 of files.
#include <gtest/gtest.h>

#include "package/DocumentSigning.h"
#include "package/Sha256.h"
#include "package/SignedDocument.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::TempDir;

// The fixture gives each test two fresh key pairs and one header template, so no test depends on a
// stored key. Keys differ from run to run, and the tests therefore compare results and reasons,
// not signature bytes.
class SignedDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(GenerateKeyPair(&first_));
    ASSERT_TRUE(GenerateKeyPair(&second_));
    // Only these three fields are filled in. SignDocument adds the document's length and the
    // signer's key id itself, as the checks on the decoded header show, and the default kind
    // passes as kPatchInfo.
    header_.counter = 7;
    header_.issued = 1700000000;
    header_.expires = 1800000000;
  }
  SecretKey first_, second_;
  SignatureHeader header_;
  const std::string document_ = "[version]\r\nlatest_game=1.1\r\n\r\n[patch_0]\r\nfrom=1.0\r\nto=1.1\r\n";
};

// Pins the byte layout, since signatures on disk must stay readable. Any reordering of fields or
// change of width fails here, even when encoding and decoding still agree with each other.
TEST_F(SignedDocumentTest, HeaderBytesAreTheDocumentedLayout) {
  SignatureHeader h;
  h.kind = SignedKind::kManifest;
  h.keyId = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight different bytes make the byte order visible: the counter must come out as 08 07 06 05 04
  // 03 02 01, least significant byte first. A value such as 7 would not tell a swapped order
  // within the low bytes so clearly.
  h.counter = 0x0102030405060708ull;
  h.issued = 0x11;
  h.expires = 0x2233;
  h.length = 0x44556677;
  const std::string bytes = EncodeSignatureHeader(h);
  // Offsets in the header are magic 0, version 8, kind 10, zeros 12, key id 16, counter 24, issued
  // 32, expires 40, length 48 and zeros 56 to 63, which makes 64 bytes. The explicit lengths are
  // needed because a std::string built from a bare literal would stop at the first zero byte.
  const std::string expected = std::string("ORINSIG\0", 8) + std::string("\x01\x00\x02\x00", 4) + std::string(4, '\0') +
                               std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
                               std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) + std::string("\x11\0\0\0\0\0\0\0", 8) +
                               std::string("\x33\x22\0\0\0\0\0\0", 8) + std::string("\x77\x66\x55\x44\0\0\0\0", 8) +
                               std::string(8, '\0');
  EXPECT_EQ(bytes, expected);
  SignatureHeader back;
  ASSERT_TRUE(DecodeSignatureHeader(bytes, &back));
  EXPECT_EQ(back.counter, h.counter);
  EXPECT_EQ(back.expires, h.expires);
  EXPECT_EQ(back.kind, SignedKind::kManifest);
  // A reserved byte that is not zero is no header of this format.
  std::string reserved = bytes;
  // Byte 60 lies in the zero tail at 56 to 63. Refusing it keeps those bytes free for a later
  // meaning that an older reader would not silently ignore.
  reserved[60] = 1;
  EXPECT_FALSE(DecodeSignatureHeader(reserved, &back));
}

TEST_F(SignedDocumentTest, GoodSignatureVerifiesWithEitherTrustedKeyDuringAKeyChange) {
  const std::string signature = SignDocument(document_, header_, first_);
  ASSERT_EQ(signature.size(), kSignatureFileBytes);
  SignatureHeader seen;
  // The header is handed back through the last argument, which may also be null when the caller
  // needs just the verdict.
  EXPECT_EQ(VerifyDocument(document_, signature, SignedKind::kPatchInfo, {first_.publicKey()}, &seen),
            SignatureCheck::kOk);
  EXPECT_EQ(seen.counter, 7u);
  EXPECT_EQ(seen.expires, 1800000000u);
  EXPECT_EQ(seen.length, document_.size());
  EXPECT_EQ(seen.keyId, KeyIdOf(first_.publicKey()));
  // Rotation: both keys trusted, documents signed by either pass.
  const std::vector<PublicKey> both{second_.publicKey(), first_.publicKey()};
  EXPECT_EQ(VerifyDocument(document_, signature, SignedKind::kPatchInfo, both, nullptr), SignatureCheck::kOk);
  EXPECT_EQ(VerifyDocument(document_, SignDocument(document_, header_, second_), SignedKind::kPatchInfo, both, nullptr),
            SignatureCheck::kOk);
}

// Each row spoils one thing and names the reason expected for it. The reasons also fix an order of
// checks: a document with an extra byte reports its length, although its signature could not match
// either.
TEST_F(SignedDocumentTest, EveryChangeIsRefusedWithItsOwnReason) {
  const std::string signature = SignDocument(document_, header_, first_);
  const std::vector<PublicKey> keys{first_.publicKey()};
  struct Case {
    const char* what;
    std::string document;
    std::string signature;
    SignedKind kind;
    std::vector<PublicKey> keys;
    SignatureCheck expected;
  };
  std::string flippedDocument = document_;
  // Index 20 is the 'm' of latest_game, which becomes 'l'. The length stays the same, so the
  // length check passes and the signature itself has to catch the change.
  flippedDocument[20] ^= 1;
  std::string raisedCounter = signature;
  // Byte 24 is the lowest byte of the counter: 7 becomes 0x17, or 23. The header still decodes, so
  // the refusal proves that the signature covers the header as well as the document.
  raisedCounter[24] ^= 0x10;
  std::string laterExpiry = signature;
  // Byte 47 is the highest byte of the little-endian expiry, so this moves the date far into the
  // future without disturbing another field.
  laterExpiry[47] = 0x7F;
  std::string flippedSignature = signature;
  // Byte 100 lies behind the 64-byte header, in the signature proper, so the header still reads
  // correctly.
  flippedSignature[100] ^= 1;
  std::string otherVersion = signature;
  // Byte 8 is the low byte of the version, which is 1 in this format. A newer version gets a
  // reason of its own and is not reported as malformed.
  otherVersion[8] = 2;
  const std::vector<Case> cases = {
      {"a changed document byte", flippedDocument, signature, SignedKind::kPatchInfo, keys, SignatureCheck::kBadSignature},
      {"a raised counter", document_, raisedCounter, SignedKind::kPatchInfo, keys, SignatureCheck::kBadSignature},
      {"a later expiry", document_, laterExpiry, SignedKind::kPatchInfo, keys, SignatureCheck::kBadSignature},
      {"a changed signature byte", document_, flippedSignature, SignedKind::kPatchInfo, keys, SignatureCheck::kBadSignature},
      {"a longer document", document_ + "x", signature, SignedKind::kPatchInfo, keys, SignatureCheck::kLengthMismatch},
      {"another key", document_, SignDocument(document_, header_, second_), SignedKind::kPatchInfo, keys,
       SignatureCheck::kUnknownKey},
      {"no trusted key", document_, signature, SignedKind::kPatchInfo, {}, SignatureCheck::kUnknownKey},
      {"a manifest's signature", document_, signature, SignedKind::kManifest, keys, SignatureCheck::kWrongKind},
      {"a later format", document_, otherVersion, SignedKind::kPatchInfo, keys, SignatureCheck::kUnsupportedVersion},
      {"a cut file", document_, signature.substr(0, 127), SignedKind::kPatchInfo, keys, SignatureCheck::kMalformed},
      {"an empty file", document_, "", SignedKind::kPatchInfo, keys, SignatureCheck::kMalformed},
      {"a text file", document_, std::string(128, 'a'), SignedKind::kPatchInfo, keys, SignatureCheck::kMalformed},
  };
  for (const Case& c : cases) {
    // A new header for each row keeps values decoded for one case out of the description of the
    // next. The description must work even for malformed input, where there may be no header to
    // decode.
    SignatureHeader seen;
    const SignatureCheck check = VerifyDocument(c.document, c.signature, c.kind, c.keys, &seen);
    EXPECT_EQ(check, c.expected) << c.what;
    // Each reason reads differently.
    EXPECT_FALSE(DescribeSignatureCheck(check, seen, c.kind).empty()) << c.what;
  }
  SignatureHeader h = header_;
  EXPECT_NE(DescribeSignatureCheck(SignatureCheck::kUnknownKey, h, SignedKind::kPatchInfo),
            DescribeSignatureCheck(SignatureCheck::kBadSignature, h, SignedKind::kPatchInfo));
}

TEST_F(SignedDocumentTest, KeyFilesRoundTripAndBadOnesNeverEchoTheirContent) {
  TempDir dir;
  PublicKey key;
  std::string error;
  // Both halves are written in one call, and the public key handed back is the reference for the
  // comparisons that follow.
  ASSERT_TRUE(WriteKeyPair(dir.Path("pub.key"), dir.Path("pub.pub"), &key, &error)) << error;
  // Never replaced.
  EXPECT_FALSE(WriteKeyPair(dir.Path("pub.key"), dir.Path("other.pub"), &key, &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;

  SecretKey read;
  ASSERT_TRUE(ReadSecretKey(dir.Path("pub.key"), &read, &error)) << error;
  // The secret key file is enough to recover the public key, so signing does not need the .pub
  // file.
  EXPECT_EQ(read.publicKey(), key);
  PublicKey fromFile;
  ASSERT_TRUE(ParsePublicKey(testing_support::ReadFileBytes(dir.Path("pub.pub")), &fromFile));
  EXPECT_EQ(fromFile, key);

  // A secret key file whose public half was changed is refused, and the error holds no key text.
  std::string text = testing_support::ReadFileBytes(dir.Path("pub.key"));
  // The 128 characters after the first colon are taken as the secret text, before the file is
  // damaged, to search the error message for them later.
  const std::string secretHex = text.substr(text.find(':') + 1, 128);
  // Picking '1' for '0' and '0' for anything else guarantees that the character really changes,
  // whatever the random key holds there.
  text[text.size() - 3] = text[text.size() - 3] == '0' ? '1' : '0';
  testing_support::WriteFileBytes(dir.Path("bad.key"), text);
  EXPECT_FALSE(ReadSecretKey(dir.Path("bad.key"), &read, &error));
  // Sixteen characters are enough to notice a leak, even if the message quoted just the beginning
  // of the key. The message must still name the file, or the user could not tell which one is bad.
  EXPECT_EQ(error.find(secretHex.substr(0, 16)), std::string::npos) << error;
  EXPECT_NE(error.find("bad.key"), std::string::npos) << error;
  // A public key file given as the secret key: refused.
  EXPECT_FALSE(ReadSecretKey(dir.Path("pub.pub"), &read, &error));

  std::vector<PublicKey> keys;
  std::string bad;
  // Blanks around the semicolon are accepted, so a list typed by hand parses as well.
  EXPECT_TRUE(ParsePublicKeyList(PublicKeyText(key) + " ; " + PublicKeyText(first_.publicKey()), &keys, &bad));
  EXPECT_EQ(keys.size(), 2u);
  // An empty list is valid and yields no keys. The vector held two before the call, so this also
  // shows that parsing replaces its content and does not append.
  EXPECT_TRUE(ParsePublicKeyList("", &keys, &bad));
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(ParsePublicKeyList(PublicKeyText(key) + ";abc", &keys, &bad));
  // The offending entry comes back alone, without the good key before it, so that a message can
  // point at it.
  EXPECT_EQ(bad, "abc");
}

TEST_F(SignedDocumentTest, SignFileCountsUpByItselfAndKeepsAGivenCounter) {
  TempDir dir;
  PublicKey key;
  std::string error;
  ASSERT_TRUE(WriteKeyPair(dir.Path("k.key"), dir.Path("k.pub"), &key, &error));
  testing_support::WriteFileBytes(dir.Path("patchinfo.ini"), document_);
  SigningOptions options;
  options.secretKeyPath = dir.Path("k.key");
  options.counter = 4000000000ull;  // beyond the clock's seconds
  options.expires = 1900000000;
  SignatureHeader first, second;
  ASSERT_TRUE(SignFile(dir.Path("patchinfo.ini"), options, &first, &error)) << error;
  EXPECT_EQ(first.counter, 4000000000ull);
  // Zero asks SignFile to choose. The new counter must exceed the earlier one, 4000000000 + 1,
  // where the clock alone would give a smaller number and make the newer document look older.
  options.counter = 0;
  options.expires = 0;
  ASSERT_TRUE(SignFile(dir.Path("patchinfo.ini"), options, &second, &error)) << error;
  EXPECT_EQ(second.counter, 4000000001ull);
  // The default expiry is checked just for lying in the future, as its exact value depends on the
  // time of the run.
  EXPECT_GT(second.expires, UnixTimeNow());
  EXPECT_EQ(VerifyDocument(document_, testing_support::ReadFileBytes(dir.Path("patchinfo.ini.sig")),
                           SignedKind::kPatchInfo, {key}, nullptr),
            SignatureCheck::kOk);
  options.secretKeyPath = dir.Path("missing.key");
  EXPECT_FALSE(SignFile(dir.Path("patchinfo.ini"), options, &second, &error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
}

TEST(ExpiryTextTest, Forms) {
  // A fixed current time makes the relative forms exact: +30d is 1000000 + 30 * 86400 = 3592000.
  const uint64_t now = 1000000;
  struct Case {
    const char* text;
    bool ok;
    uint64_t expires;
  };
  // A plain date means midnight UTC: 999993600 is 6400 seconds, or 1:46:40, before 1000000000. A
  // date with a time needs the closing Z, so a time of unstated zone is refused, as are an unknown
  // unit, a missing number and month 13.
  const Case cases[] = {
      {"+30d", true, now + 30 * 86400}, {"+2h", true, now + 7200}, {"+90s", true, now + 90}, {"+5m", true, now + 300},
      {"@1700000000", true, 1700000000}, {"2001-09-09", true, 999993600}, {"2001-09-09T01:46:40Z", true, 1000000000},
      {"+5y", false, 0}, {"+d", false, 0}, {"tomorrow", false, 0}, {"2001-13-01", false, 0}, {"@", false, 0},
      {"2001-09-09T01:46:40", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t expires = 0;
    EXPECT_EQ(ParseExpiry(c.text, now, &expires), c.ok) << c.text;
    // The output is compared on success alone, since the test sets no rule for what a refused text
    // leaves there.
    if (c.ok) EXPECT_EQ(expires, c.expires) << c.text;
  }
  EXPECT_EQ(FormatUnixTime(1000000000), "2001-09-09 01:46:40 UTC");
}

TEST(Sha256Test, KnownDigestsAndFilesAcrossReadPieces) {
  // This is the widely published digest of "abc". It checks the algorithm against an outside
  // value, while the large file below compares the two functions with each other.
  EXPECT_EQ(HexOf(Sha256Bytes(std::string("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir dir;
  // Larger than one read piece, not a multiple of it.
  std::string bytes((3u << 20) + 12345, '\0');
  // The low byte of i * 131 repeats every 256 bytes. Mixing in i >> 9 makes neighbouring blocks of
  // 512 bytes differ, so the content is not one short run repeated.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  testing_support::WriteFileBytes(dir.Path("big.bin"), bytes);
  std::string hex;
  uint64_t size = 0;
  ASSERT_TRUE(Sha256File(dir.Path("big.bin"), &hex, &size));
  EXPECT_EQ(hex, HexOf(Sha256Bytes(bytes)));
  EXPECT_EQ(size, bytes.size());
  testing_support::WriteFileBytes(dir.Path("empty.bin"), "");
  // The size argument may be left out. An empty file is valid input and gives the known digest of
  // zero bytes, while a missing file is a failure.
  ASSERT_TRUE(Sha256File(dir.Path("empty.bin"), &hex));
  EXPECT_EQ(hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(Sha256File(dir.Path("missing.bin"), &hex));
}

}  // namespace
