// Decompression, digests and small file helpers shared by the package store, patch application,
// the downloader and the virtual packages. All functions keep their state in locals or in records
// the caller owns, so they may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Env.h"

// One decompression request, filled by the caller and completed by RunCompression.
struct CompressionRequest {
  uint32_t method = 0;        // 1 stored, 2 LZO1X
  uint32_t direction = 0;     // 0 = decompress (the only direction used)
  const uint8_t* input = nullptr;
  uint8_t* output = nullptr;
  uint32_t inputSize = 0;
  uint32_t outputCapacity = 0;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;  // set by RunCompression
  int ok = 0;                 // set to 1 on success; the caller clears it before the call
};

// Standard MD5 context (RFC 1321).
struct Md5Context {
  uint32_t state[4];
  uint64_t bitCount;
  uint8_t buffer[64];
};
void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
void Md5Final(Md5Context* ctx, uint8_t digest[16]);

// First call initialises the LZO library ("Lzo init failed" prompt on failure).
void EnsureLzoReady();
// Stored: outputLength = inputLength, nothing copied. LZO: decompresses into output, never past
// outputCapacity ("MiniLzo decompression failed: %d\n" prompt on error). Other methods: nothing.
void RunCompression(CompressionRequest* request);

// Digest of the whole file, read through read-only mapped views of at most 128 MiB (cut down to a
// multiple of the allocation granularity). Fails for a missing or empty file. Starts a fresh
// context, as Md5String and Md5Buffer do.
bool Md5File(const std::string& path, Md5Context* ctx, uint8_t digest[16]);
// The view size Md5File uses: (0x8000000 / g) * g for the allocation granularity g.
uint64_t Md5FileViewBytes();
// Md5File with a given view size (at least 1), so that tests can cross many view boundaries
// with small files.
bool Md5FileInViews(const std::string& path, uint64_t viewBytes, Md5Context* ctx, uint8_t digest[16]);
// Digest of the string's bytes without the terminator; false only for a null pointer.
bool Md5String(const char* text, Md5Context* ctx, uint8_t digest[16]);
bool Md5Buffer(const void* data, size_t length, Md5Context* ctx, uint8_t digest[16]);
// 32 lower-case hexadecimal digits, two per byte in byte order.
void DigestToHex(const uint8_t digest[16], std::string* hex);

// True if the path names an existing file that is not a directory.
bool FileExists(const std::string& path);
// True if anything (file or directory) of that name exists.
bool PathExistsA(const std::string& path);
// The file's size (low 32 bits); 0 if it cannot be opened.
uint32_t GetFileLength(const std::string& path);
// Reads exactly n bytes at the current position; a short read prompts "CE_CANNOT_READ_DISC_FILE".
bool ReadExact(platform::File* file, void* buffer, size_t n);
// Reads the whole file into buffer, which holds capacity bytes (the caller sizes it with
// GetFileLength). A file that no longer fits (it grew, or is 4 GiB or more) is a read failure,
// never an overrun. Failures prompt "Couldn't open file : %s", "Couldn't get file size : %s" or
// "Couldn't read file : %s" with the path.
bool ReadWholeFile(const std::string& path, void* buffer, size_t capacity);
// The same into a string sized to the file.
bool ReadWholeFile(const std::string& path, std::string* bytes);
// Writes n bytes at the current position. On a short write, when retryPosition is not -1, waits
// for free disk space (EnsureFreeSpace) and writes the n bytes again at retryPosition, until they
// are all written or the user cancels. False for any write that did not put all n bytes.
bool WriteWithSpaceRetry(platform::File* file, const void* buffer, size_t n, int64_t retryPosition);
// True once the current directory's volume has bytesNeeded free bytes; until then shows the
// "警告" Retry/Cancel warning through the prompter. False if the user cancels.
bool EnsureFreeSpace(uint64_t bytesNeeded);
// Free bytes available to the caller on the current directory's volume (0 if unknown).
uint64_t GetFreeDiskSpace();
// Deletes a file, or a directory with everything below it. Entries whose names begin with a dot
// are left in place (so a directory holding one stays). Failures are not reported; always true.
bool DeleteTree(const std::string& path);

// RFC 4648 Base64 with padding.
std::string Base64Encode(const void* data, size_t length);
// False on characters outside the alphabet or bad padding.
bool Base64Decode(const std::string& text, std::string* bytes);
