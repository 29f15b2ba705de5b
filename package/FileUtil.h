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

bool Md5File(const std::string& path, Md5Context* ctx, uint8_t digest[16]);
bool Md5String(const char* text, Md5Context* ctx, uint8_t digest[16]);
bool Md5Buffer(const void* data, size_t length, Md5Context* ctx, uint8_t digest[16]);
void DigestToHex(const uint8_t digest[16], std::string* hex);

bool FileExists(const std::string& path);
bool PathExistsA(const std::string& path);
uint32_t GetFileLength(const std::string& path);
bool ReadExact(platform::File* file, void* buffer, size_t n);
// Reads the whole file into buffer, which the caller sized with GetFileLength.
bool ReadWholeFile(const std::string& path, void* buffer);
// Writes n bytes; on a short write waits for free space and writes again at retryPosition
// (-1: no retry).
bool WriteWithSpaceRetry(platform::File* file, const void* buffer, size_t n, int64_t retryPosition);
bool EnsureFreeSpace(uint64_t bytesNeeded);
uint64_t GetFreeDiskSpace();
bool DeleteTree(const std::string& path);

// RFC 4648 Base64 with padding.
std::string Base64Encode(const void* data, size_t length);
// False on characters outside the alphabet or bad padding.
bool Base64Decode(const std::string& text, std::string* bytes);
