// cpktool keygen, sign and check-signature: the publisher's key pair and the detached signatures
// of published documents (package/SignedDocument.h has the format).
#include "tools/cpktool/SignCommand.h"

#include <cstdlib>

#include "package/DocumentSigning.h"
#include "platform/Env.h"
#include "platform/Text.h"

namespace cpktool {

namespace {

// Creates publisher key pairs, signs documents and checks detached signatures, one command per
// run. IsSignCommand picks out the command lines that belong here; RunSignCommand then reads all
// options in one pass, checks the kind, starts the signature library and only then branches on the
// first positional word. Options are therefore accepted in any position and checked for form even
// if the chosen command does not use them. The document's signature is found by adding .sig to its
// path, both when signing and when checking. Results go to out unless --quiet is given, and errors
// go to err.
const char kHelp[] =
    "usage: cpktool keygen NAME\n"
    "      a new publisher key pair: NAME.key (the secret key, readable by its owner only; keep it\n"
    "      off the web server) and NAME.pub (the public key for the launcher's PublisherKeys)\n"
    "usage: cpktool sign DOCUMENT --secret-key FILE [--counter N] [--expires WHEN] [--kind KIND]\n"
    "      writes DOCUMENT.sig: an Ed25519 signature over the document's bytes, a release counter\n"
    "      (default: one more than the signature already there, at least the time in seconds) and\n"
    "      an expiry (default +30d; WHEN is +N with s, m, h or d, @SECONDS, YYYY-MM-DD or\n"
    "      YYYY-MM-DDTHH:MM:SSZ in UTC). KIND: patchinfo (default), manifest or tables\n"
    "usage: cpktool check-signature DOCUMENT --public-key KEY [--kind KIND]\n"
    "      checks DOCUMENT.sig with KEY (a .pub file or the 64 hexadecimal digits; give it twice\n"
    "      during a key change) and prints what it says\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Returns the usage status so that callers can print and leave in one statement. The hint can name
// sign for every command because --help prints the same text for all of them.
int Usage(FILE* err, const std::string& message) {
  std::fprintf(err, "cpktool: %s\nTry 'cpktool %s --help' for more.\n", message.c_str(), "sign");
  return 2;
}

// Matches exact lower-case names. On false, *kind is left unset, so the caller must not read it.
bool ParseKind(const std::string& text, SignedKind* kind) {
  if (text == "patchinfo") *kind = SignedKind::kPatchInfo;
  else if (text == "manifest") *kind = SignedKind::kManifest;
  else if (text == "tables") *kind = SignedKind::kTableBundle;
  else return false;
  return true;
}

// Two lower-case digits per byte in array order, so 8 bytes give 16 characters; a byte of 10
// becomes 0a, keeping its leading zero.
std::string KeyIdText(const std::array<uint8_t, 8>& id) {
  std::string text;
  for (uint8_t b : id) text += platform::StringPrintf("%02x", b);
  return text;
}

void PrintHeader(FILE* out, const std::string& signaturePath, const SignatureHeader& h) {
  std::fprintf(out,
               "%s: %s, key %s, release counter %llu, issued %s, expires %s, %llu bytes signed\n",
               platform::DisplayPath(signaturePath).c_str(), SignedKindName(h.kind), KeyIdText(h.keyId).c_str(),
               static_cast<unsigned long long>(h.counter), FormatUnixTime(h.issued).c_str(),
               FormatUnixTime(h.expires).c_str(), static_cast<unsigned long long>(h.length));
}

}  // namespace

// The first argument that is neither empty nor an option decides, so --quiet sign is recognised.
// An option value given as a separate word before the command would be taken for the command;
// --kind=tables sign works because the value is part of the option.
bool IsSignCommand(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') continue;
    return a == "keygen" || a == "sign" || a == "check-signature";
  }
  return false;
}

int RunSignCommand(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::vector<std::string> positional;
  std::string secretKey, counterText, expiresText, kindText = "patchinfo";
  std::vector<std::string> publicKeys;
  bool quiet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name = a, v;
    bool inlineValue = false;
    const size_t equals = a.find('=');
    // Splits at the first equals sign only, so the value itself may contain more of them.
    if (equals != std::string::npos) {
      name = a.substr(0, equals);
      v = a.substr(equals + 1);
      inlineValue = true;
    }
    // An inline value wins, even an empty one; otherwise the next argument is consumed by moving
    // i. Callers test v.empty() as well, because --secret-key= succeeds here with nothing in v.
    auto value = [&]() {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    if (name == "--help" || name == "-h") {
      std::fputs(kHelp, out);
      return 0;
    } else if (name == "--quiet") {
      quiet = true;
    } else if (name == "--secret-key") {
      if (!value() || v.empty()) return Usage(err, "--secret-key needs a file");
      secretKey = v;
    } else if (name == "--public-key") {
      if (!value() || v.empty()) return Usage(err, "--public-key needs a key or a file");
      publicKeys.push_back(v);
    } else if (name == "--counter") {
      // At most 19 digits are allowed because the largest such number, 9999999999999999999, still
      // fits in 64 bits, so strtoull cannot overflow. The digit test comes first since strtoull
      // would accept signs and spaces; the zero test also rejects 000.
      if (!value() || v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::strtoull(v.c_str(), nullptr, 10) == 0) {
        return Usage(err, "--counter takes a positive whole number");
      }
      counterText = v;
    } else if (name == "--expires") {
      if (!value() || v.empty()) return Usage(err, "--expires needs a time");
      expiresText = v;
    } else if (name == "--kind") {
      if (!value()) return Usage(err, "--kind needs patchinfo, manifest or tables");
      kindText = v;
    } else {
      return Usage(err, "unknown option " + name);
    }
  }
  SignedKind kind;
  if (!ParseKind(kindText, &kind)) return Usage(err, "--kind takes patchinfo, manifest or tables");
  // Has to succeed before any of the key, signing or verifying calls below.
  if (!InitSignatures()) {
    std::fprintf(err, "cpktool: the signature library cannot start\n");
    return 1;
  }
  // With no positional argument the command is empty, matches no branch and ends in the usage
  // error at the bottom.
  const std::string command = positional.empty() ? std::string() : positional[0];
  std::string error;
  if (command == "keygen") {
    if (positional.size() != 2) return Usage(err, "keygen takes NAME");
    PublicKey key;
    // Fills key with the new public half for the output below; of the secret key only the path is
    // printed.
    if (!WriteKeyPair(positional[1] + ".key", positional[1] + ".pub", &key, &error)) {
      std::fprintf(err, "cpktool: %s\n", error.c_str());
      return 1;
    }
    if (!quiet) {
      std::fprintf(out, "secret key: %s (keep it off the web server)\npublic key: %s\nkey id: %s\n",
                   platform::DisplayPath(positional[1] + ".key").c_str(), PublicKeyText(key).c_str(),
                   KeyIdText(KeyIdOf(key)).c_str());
      std::fprintf(out, "settings line: PublisherKeys=%s\n", PublicKeyText(key).c_str());
    }
    return 0;
  }
  if (command == "sign") {
    if (positional.size() != 2) return Usage(err, "sign takes DOCUMENT");
    if (secretKey.empty()) return Usage(err, "sign needs --secret-key FILE");
    SigningOptions options;
    options.secretKeyPath = secretKey;
    options.kind = kind;
    // Set only when --counter was given; otherwise the option keeps its initial value and the
    // default described in the help applies.
    if (!counterText.empty()) options.counter = std::strtoull(counterText.c_str(), nullptr, 10);
    // The current time is passed in as the base for relative times such as +30d. A bad expiry ends
    // the run before SignFile is called.
    if (!expiresText.empty() && !ParseExpiry(expiresText, UnixTimeNow(), &options.expires)) {
      return Usage(err, "--expires takes +N with s, m, h or d, @SECONDS, YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ");
    }
    SignatureHeader header;
    if (!SignFile(positional[1], options, &header, &error)) {
      std::fprintf(err, "cpktool: %s\n", error.c_str());
      return 1;
    }
    if (!quiet) PrintHeader(out, positional[1] + ".sig", header);
    return 0;
  }
  if (command == "check-signature") {
    if (positional.size() != 2) return Usage(err, "check-signature takes DOCUMENT");
    if (publicKeys.empty()) return Usage(err, "check-signature needs --public-key KEY");
    std::vector<PublicKey> keys;
    for (const std::string& k : publicKeys) {
      PublicKey key;
      std::string text = k;
      // Each argument is tried as key text first and as a file path only if that fails. One
      // unusable key ends the check, even if another would have matched.
      if (!ParsePublicKey(text, &key)) {
        if (!ReadSmallFile(k, 4096, &text) || !ParsePublicKey(text, &key)) {
          std::fprintf(err, "cpktool: %s: neither a public key nor a public key file\n", k.c_str());
          return 1;
        }
      }
      keys.push_back(key);
    }
    std::string document, signature;
    const std::string signaturePath = positional[1] + ".sig";
    if (!ReadSmallFile(positional[1], kMaxSignedDocumentBytes, &document)) {
      std::fprintf(err, "cpktool: %s: cannot read the file\n", platform::DisplayPath(positional[1]).c_str());
      return 1;
    }
    if (!ReadSmallFile(signaturePath, 4096, &signature)) {
      std::fprintf(err, "cpktool: %s: cannot read the file\n", platform::DisplayPath(signaturePath).c_str());
      return 1;
    }
    SignatureHeader header;
    const SignatureCheck check = VerifyDocument(document, signature, kind, keys, &header);
    // The header is shown for failed checks too, since it helps explain them, but not for a
    // malformed signature, whose fields could not be relied on.
    if (check != SignatureCheck::kMalformed && !quiet) PrintHeader(out, signaturePath, header);
    if (check != SignatureCheck::kOk) {
      std::fprintf(err, "cpktool: %s\n", DescribeSignatureCheck(check, header, kind).c_str());
      return 1;
    }
    const uint64_t now = UnixTimeNow();
    // Tested after the signature has verified, so the expiry compared is a signed value. The
    // expiry second itself already counts as expired: with expires 1000 and now 1000 the check
    // fails.
    if (header.expires <= now) {
      std::fprintf(err, "cpktool: the signature expired at %s\n", FormatUnixTime(header.expires).c_str());
      return 1;
    }
    if (!quiet) std::fprintf(out, "%s: good signature\n", platform::DisplayPath(positional[1]).c_str());
    return 0;
  }
  return Usage(err, "unknown command " + command);
}

}  // namespace cpktool
