// Checks of downloaded program code before it is run. A program file is held open so that nobody
// can write, rename or delete it from the moment its signature is checked until it has been
// started; it is started only when its Authenticode signature is intact and was made with a
// certificate the launcher trusts: the certificate that signed the running launcher itself, or
// one of a list the deployment names in advance (so that a renewed certificate can be announced
// before the first launcher signed with it is published).
//
// Certificates are named by their SHA-256 thumbprint: the digest of the certificate's encoded
// bytes, written as 64 lower-case hexadecimal digits.
//
// Only the Windows build verifies and starts programs. The native build has no launcher program
// to replace, so every check there refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace platform {

// Parses a ";"-separated list of thumbprints. Blanks around a piece and ':' or blanks between the
// digits are ignored, letters may be upper case. Pieces that are not 64 hexadecimal digits are
// dropped, so a mistyped entry can never match a certificate.
std::vector<std::string> ParseThumbprintList(const std::string& text);

// Checks that the Authenticode signature is the last thing in a PE image: the certificate table
// named by the image's headers holds exactly one PKCS#7 signature entry, the table ends exactly at
// the end of the file, and nothing but zero bytes of 8-byte alignment follow the signature's
// encoding. The image hash that the signature covers leaves the table out, and not every verifier
// hashes what follows it, so anything hidden there would travel with a valid signature. Reads through `file` only; never reads
// outside it whatever its content. On refusal *why says what is wrong.
bool SignatureIsLastInImage(File* file, std::string* why);

// One program file held open for reading, shared with readers only: while the object lives nobody
// can write to the file, rename it or delete it. Not thread-safe.
class SignedProgram {
 public:
  virtual ~SignedProgram() = default;
  // Verifies the held file's Authenticode signature and its placement (SignatureIsLastInImage).
  // On success *thumbprint is the SHA-256 thumbprint of the signer's certificate. Does not decide
  // whether that signer is trusted.
  virtual bool Verify(std::string* thumbprint, std::string* why) = 0;
  // Starts the held program. commandLine is the new process's whole command line as Windows
  // passes it (the program path itself goes separately, so commandLine may leave the program name
  // empty); the process runs in workingDirectory (empty: this process's current directory) and
  // inherits no handles. *pid receives its id when not null.
  virtual bool Start(const std::string& commandLine, const std::string& workingDirectory, uint32_t* pid,
                     std::string* why) = 0;
};

// Opens `path` as a SignedProgram. Returns null (with *why) when it cannot be opened, or, in the
// native build, always.
std::unique_ptr<SignedProgram> OpenSignedProgram(const std::string& path, std::string* why);

// The thumbprint of the certificate that signed the running program, "" when it is unsigned or its
// signature does not verify. Computed once per process.
std::string OwnSignerThumbprint();

// The self-update's entry point: holds `program` open, verifies it, and starts it only when its
// signer is the running program's own signer or one of `extraSigners` (thumbprints as
// ParseThumbprintList gives them). The file stays held until the start has happened. Returns
// false when the program was refused or could not be started; *why says which and why.
bool StartVerifiedProgram(const std::string& program, const std::string& commandLine,
                          const std::string& workingDirectory, const std::vector<std::string>& extraSigners,
                          uint32_t* pid, std::string* why);

}  // namespace platform
