/*
 * Signs a document into a separate ".sig" file beside it, creates and reads the key files this
 * needs, and converts between UTC dates and Unix seconds. Signing ties the pieces together: the
 * secret key and document come in through size-limited reads, the clock gives the issue time, and
 * the signature already on disk can raise the new counter. No state is held in memory between
 * calls, so that old ".sig" file is what carries the counter forward. Failures return false, and
 * the key and signing functions also explain them through an error string that may be null.
 */
#include "package/DocumentSigning.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "package/FileUtil.h"
#include "platform/Env.h"
#include "platform/ReplaceFile.h"
#include "platform/Text.h"

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day last, so month lengths follow one formula.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool AllDigits(const std::string& s) {
  // Nineteen digits always fit in 64 bits, so the strtoull calls on checked text cannot overflow.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool ReadSmallFile(const std::string& path, uint64_t limit, std::string* bytes) {
  std::unique_ptr<platform::File> file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead,
                                                                      platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  // The size is tested before the buffer is allocated, so an oversized file costs no memory. An
  // empty file succeeds without a read.
  if (!file || !file->Size(&size) || size > limit) return false;
  bytes->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  return size == 0 || (file->Read(&(*bytes)[0], bytes->size(), &got) && got == bytes->size());
}

uint64_t UnixTimeNow() {
  const platform::CalendarTime t = platform::GetEnv()->UtcTime();
  const int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  const int64_t seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

bool ParseExpiry(const std::string& text, uint64_t now, uint64_t* expires) {
  // Relative form: "+90m" splits into unit 'm' and number "90", giving now + 5400.
  if (text.size() >= 2 && text[0] == '+') {
    const char unit = text.back();
    const std::string number = text.substr(1, text.size() - 2);
    uint64_t scale = 0;
    switch (unit) {
      case 's': scale = 1; break;
      case 'm': scale = 60; break;
      case 'h': scale = 3600; break;
      case 'd': scale = 86400; break;
      default: return false;
    }
    if (!AllDigits(number)) return false;
    const uint64_t n = std::strtoull(number.c_str(), nullptr, 10);
    // Dividing first keeps now + n * scale from wrapping past 64 bits; scale is not zero here,
    // since unknown units have returned.
    if (n > (UINT64_MAX - now) / scale) return false;
    *expires = now + n * scale;
    return true;
  }
  if (text.size() >= 2 && text[0] == '@') {
    if (!AllDigits(text.substr(1))) return false;
    *expires = std::strtoull(text.c_str() + 1, nullptr, 10);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  int n = 0;
  // %n is not counted in sscanf's result, so n == 10 separately proves that the whole text was
  // used: "2024-05-1x" stops at 9 and is refused. A date alone means midnight UTC, as h, mi and s
  // stay 0.
  if (text.size() == 10 && std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && n == 10) {
  } else if (text.size() == 20 && std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 7 &&
             tail == 'Z') {
  } else {
    return false;
  }
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  *expires = static_cast<uint64_t>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                                   h * 3600 + mi * 60 + s);
  return true;
}

std::string FormatUnixTime(uint64_t seconds) {
  const int64_t days = static_cast<int64_t>(seconds / 86400);
  const uint64_t rest = seconds % 86400;
  // Civil date from days (the inverse of DaysFromCivil).
  const int64_t z = days + 719468;
  // Day 59 gives z = 719527, era 4, doe 135139, yoe 370, doy 0 and mp 0, which is 1970-03-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, hence the added 1.
  return platform::StringPrintf("%04lld-%02u-%02u %02u:%02u:%02u UTC", static_cast<long long>(y + (m <= 2)), m, d,
                                static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                                static_cast<unsigned>(rest % 60));
}

bool WriteKeyPair(const std::string& secretPath, const std::string& publicPath, PublicKey* publicKey,
                  std::string* error) {
  platform::Env* env = platform::GetEnv();
  // Both paths are checked before a key is generated, so a refusal leaves nothing behind.
  if (env->GetPathKind(secretPath) != platform::PathKind::kNone) {
    return Fail(error, platform::DisplayPath(secretPath) + ": exists already; a key file is never replaced");
  }
  if (env->GetPathKind(publicPath) != platform::PathKind::kNone) {
    return Fail(error, platform::DisplayPath(publicPath) + ": exists already; a key file is never replaced");
  }
  SecretKey secret;
  if (!GenerateKeyPair(&secret)) return Fail(error, "the system's random source cannot be used");
  std::unique_ptr<platform::File> file =
      env->OpenFile(secretPath, platform::kWrite, platform::kShareNone, platform::Disposition::kCreateNew,
                    platform::kFlagOwnerOnly);
  if (!file) return Fail(error, platform::DisplayPath(secretPath) + ": cannot create the file");
  std::string text = SecretKeyFileText(secret);
  size_t put = 0;
  const bool written = file->Write(text.data(), text.size(), &put) && put == text.size() && file->Flush();
  // Wipes the key text before the result is tested, so the failure path is covered too.
  sodium_memzero(&text[0], text.size());
  file.reset();
  if (!written) {
    // Removes a partly written key, which would otherwise make the next attempt stop at "exists
    // already".
    env->DeleteFile(secretPath);
    return Fail(error, platform::DisplayPath(secretPath) + ": cannot write the file");
  }
  *publicKey = secret.publicKey();
  // The secret file is already complete here and stays if this write fails.
  if (!platform::ReplaceFileContents(publicPath, PublicKeyText(*publicKey) + "\n")) {
    return Fail(error, platform::DisplayPath(publicPath) + ": cannot write the file");
  }
  return true;
}

bool ReadSecretKey(const std::string& path, SecretKey* secret, std::string* error) {
  std::string text;
  if (!ReadSmallFile(path, 4096, &text)) {
    return Fail(error, platform::DisplayPath(path) + ": cannot read the secret key file");
  }
  const bool ok = ParseSecretKeyFile(text, secret);
  // Wiped whether or not parsing succeeded; an empty file leaves nothing to wipe.
  if (!text.empty()) sodium_memzero(&text[0], text.size());
  if (!ok) return Fail(error, platform::DisplayPath(path) + ": not a secret key file made by cpktool keygen");
  return true;
}

bool SignFile(const std::string& documentPath, const SigningOptions& options, SignatureHeader* header,
              std::string* error) {
  if (!InitSignatures()) return Fail(error, "the signature library cannot start");
  SecretKey secret;
  if (!ReadSecretKey(options.secretKeyPath, &secret, error)) return false;
  std::string document;
  if (!ReadSmallFile(documentPath, kMaxSignedDocumentBytes, &document)) return Fail(error, platform::DisplayPath(documentPath) + ": cannot read the file");
  const std::string signaturePath = documentPath + ".sig";
  const uint64_t now = UnixTimeNow();
  SignatureHeader h;
  h.kind = options.kind;
  h.issued = now;
  // An expiry of 0 counts as not set and takes the default period from now.
  h.expires = options.expires != 0 ? options.expires : now + kDefaultValiditySeconds;
  // A counter given by the caller is used as it is, without a look at the old signature.
  if (options.counter != 0) {
    h.counter = options.counter;
  } else {
    h.counter = now;
    std::string previous;
    SignatureHeader old;
    // Keeps the counter rising when the clock has not moved on: with now 1000, an old counter of
    // 1000 gives 1001, while 400 leaves 1000. An old file that is absent, of another size or
    // undecodable is ignored, and the UINT64_MAX test prevents a wrap to 0.
    if (ReadSmallFile(signaturePath, kSignatureFileBytes, &previous) && previous.size() == kSignatureFileBytes &&
        DecodeSignatureHeader(previous.substr(0, kSignatureHeaderBytes), &old) && old.counter >= h.counter &&
        old.counter != UINT64_MAX) {
      h.counter = old.counter + 1;
    }
  }
  const std::string signature = SignDocument(document, h, secret);
  if (!platform::ReplaceFileContents(signaturePath, signature)) {
    return Fail(error, platform::DisplayPath(signaturePath) + ": cannot write the file");
  }
  // Decoded from the signature bytes, so the caller sees what the file holds.
  DecodeSignatureHeader(signature.substr(0, kSignatureHeaderBytes), &h);
  if (header) *header = h;
  return true;
}
