#include "platform/ReplaceFile.h"

#include "platform/Env.h"

namespace platform {

namespace {
bool WriteAll(File* file, const std::string& bytes) {
  size_t put = 0;
  return bytes.empty() || (file->Write(bytes.data(), bytes.size(), &put) && put == bytes.size());
}
}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& bytes) {
  Env* env = GetEnv();
  const std::string temp = path + ".tmp~";
  if (auto file = env->OpenFile(temp, kWrite, kShareNone, Disposition::kCreateAlways)) {
    const bool written = WriteAll(file.get(), bytes) && file->Flush();
    file.reset();
    // The rename is made durable too: what a caller writes after this (or records on the strength
    // of it) must not survive a power cut that this content does not.
    if (written && env->MoveFile(temp, path)) return SyncParentDirectory(path);
    env->DeleteFile(temp);
    if (!written) return false;  // the disk refused the bytes; the old file stays as it was
  }
  auto file = env->OpenFile(path, kWrite, kShareRead, Disposition::kOpenAlways);
  if (!file) return false;
  return file->Seek(0) && WriteAll(file.get(), bytes) && file->SetEnd() && file->Flush();
}

}  // namespace platform
