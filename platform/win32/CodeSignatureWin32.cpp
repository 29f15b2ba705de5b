// Authenticode checks with WinVerifyTrust. The trust decision is the signer certificate's SHA-256
// thumbprint: WinVerifyTrust proves that the file is unchanged since it was signed and names the
// signer; the thumbprint says whether that signer is the launcher's publisher. The chain to a
// root authority is not what decides (a publisher may sign with a certificate of its own making,
// and some systems accept any self-signed root for this action), so a signature whose only fault
// is an unknown root is verified like a trusted one and then judged by its thumbprint.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/CodeSignature.h"
#include "platform/Env.h"
#include "platform/Text.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& utf8) {
  const std::u16string w = Utf8ToUtf16(utf8);
  return std::wstring(w.begin(), w.end());
}

std::string HexCode(LONG code) { return StringPrintf("0x%08lX", static_cast<unsigned long>(code)); }

// The held handle seen as a File, for the layout check.
class HandleReader : public File {
 public:
  explicit HandleReader(HANDLE handle) : handle_(handle) {}
  bool Read(void*, size_t, size_t*) override { return false; }
  bool Write(const void*, size_t, size_t*) override { return false; }
  bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
    *got = 0;
    while (*got < n) {
      OVERLAPPED at = {};
      const uint64_t position = offset + *got;
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 20));
      DWORD read = 0;
      if (!ReadFile(handle_, static_cast<char*>(buffer) + *got, chunk, &read, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF;
      }
      if (read == 0) break;
      *got += read;
    }
    return true;
  }
  bool WriteAt(uint64_t, const void*, size_t, size_t*) override { return false; }
  bool Seek(uint64_t) override { return false; }
  bool Tell(uint64_t*) override { return false; }
  bool SetEnd() override { return false; }
  bool Size(uint64_t* size) override {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(handle_, &s)) return false;
    *size = static_cast<uint64_t>(s.QuadPart);
    return true;
  }
  bool Flush() override { return false; }
  std::unique_ptr<FileMapping> MapReadOnly() override { return nullptr; }

 private:
  HANDLE handle_;
};

class Win32SignedProgram : public SignedProgram {
 public:
  Win32SignedProgram(HANDLE file, std::wstring path) : file_(file), path_(std::move(path)) {}
  ~Win32SignedProgram() override { CloseHandle(file_); }

  bool Verify(std::string* thumbprint, std::string* why) override {
    HandleReader reader(file_);
    if (!SignatureIsLastInImage(&reader, why)) return false;

    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path_.c_str();
    fileInfo.hFile = file_;  // the check reads the held file, not whatever the path names later
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // No network: revocation lists are not fetched while the launcher updates itself.
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    bool ok = false;
    if (status == ERROR_SUCCESS || status == CERT_E_UNTRUSTEDROOT) {
      ok = SignerThumbprint(data.hWVTStateData, thumbprint, why);
    } else if (status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN ||
               status == TRUST_E_PROVIDER_UNKNOWN) {
      *why = "the program is not signed (" + HexCode(status) + ")";
    } else if (status == TRUST_E_BAD_DIGEST) {
      *why = "the program was changed after it was signed (" + HexCode(status) + ")";
    } else {
      *why = "the program's signature does not verify (" + HexCode(status) + ")";
    }

    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return ok;
  }

  bool Start(const std::string& commandLine, const std::string& workingDirectory, uint32_t* pid,
             std::string* why) override {
    std::wstring line = Wide(commandLine);
    std::vector<wchar_t> mutableLine(line.begin(), line.end());
    mutableLine.push_back(L'\0');
    const std::wstring directory = Wide(workingDirectory);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // The file is still held here: the system opens the image it has just been verified as.
    if (!CreateProcessW(path_.c_str(), mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
      const DWORD error = GetLastError();
      *why = "the program cannot be started: " + SystemErrorText(error);
      SetLastError(error);
      return false;
    }
    if (pid) *pid = process.dwProcessId;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
  }

 private:
  static bool SignerThumbprint(HANDLE state, std::string* thumbprint, std::string* why) {
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!cert || !cert->pCert) {
      *why = "the program's signer certificate cannot be found";
      return false;
    }
    // The certificate's SHA-256 property is missing on older systems; hash its encoding instead.
    BYTE hash[32];
    DWORD hashSize = sizeof hash;
    if (!CryptHashCertificate(0, CALG_SHA_256, 0, cert->pCert->pbCertEncoded, cert->pCert->cbCertEncoded, hash,
                              &hashSize) ||
        hashSize != sizeof hash) {
      *why = "the signer certificate's thumbprint cannot be computed: " + SystemErrorText(GetLastError());
      return false;
    }
    thumbprint->clear();
    for (BYTE b : hash) *thumbprint += StringPrintf("%02x", b);
    return true;
  }

  HANDLE file_;
  std::wstring path_;
};

}  // namespace

std::unique_ptr<SignedProgram> OpenSignedProgram(const std::string& path, std::string* why) {
  std::wstring wide = Wide(path);
  // Readers only: nobody may write, rename or delete the file while it is held.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (why) *why = "the program cannot be opened: " + SystemErrorText(error);
    SetLastError(error);
    return nullptr;
  }
  // CreateProcessW takes the path; make it the full one the handle was opened with.
  DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (needed != 0) {
    std::wstring full(needed, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (got != 0 && got < needed) {
      full.resize(got);
      wide = full;
    }
  }
  return std::make_unique<Win32SignedProgram>(file, wide);
}

std::string OwnSignerThumbprint() {
  static std::once_flag once;
  static std::string own;
  std::call_once(once, [] {
    std::string why;
    if (auto self = OpenSignedProgram(GetEnv()->ModulePath(), &why)) {
      std::string thumbprint;
      if (self->Verify(&thumbprint, &why)) own = thumbprint;
    }
  });
  return own;
}

}  // namespace platform
