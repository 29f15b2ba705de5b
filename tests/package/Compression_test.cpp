/*
 * Runs RunCompression on in-memory requests and checks the status, produced length, bytes and
 * prompts it leaves behind. Inputs are generated from fixed seeds, compressed by Compress, then
 * handed over by LzoRequest together with a Buffer whose fill pattern exposes stray writes. The
 * tests cover exact and oversized outputs, outputs that are too small, damaged streams, and
 * requests that should leave the output alone. Tests that can prompt create a ScriptedPrompter
 * first, so the answer is ready before decompression fails.
 */
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package/FileUtil.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::RandomBytes;
using testing_support::ScriptedPrompter;

std::string Compress(const std::string& data) {
  EnsureLzoReady();
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  // LZO1X-1 can expand incompressible input and does not check the output bound, so the buffer
  // must hold the worst case: 1600 bytes of data get 1600 + 100 + 67 = 1767.
  std::string out(data.size() + data.size() / 16 + 64 + 3, '\0');
  lzo_uint outLength = out.size();
  EXPECT_EQ(lzo1x_1_compress(reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                             reinterpret_cast<uint8_t*>(&out[0]), &outLength, work.data()),
            LZO_E_OK);
  // Without the trim, leftover zero bytes would follow the end marker and count as part of the
  // stream.
  out.resize(outLength);
  return out;
}

// Text-like data: words from a small vocabulary, as configuration and script items hold.
std::string Words(size_t n, uint32_t seed) {
  static const char* kWords[] = {"monster", "skill", "level", "map", "npc", "quest", "item", "=", "\r\n", " "};
  const std::string noise = RandomBytes(n, seed);
  std::string out;
  // Each word adds at least one byte, so n noise bytes suffice, and n = 0 never reaches the
  // modulo. The cast keeps a negative char from indexing before the array.
  for (size_t i = 0; out.size() < n; ++i) out += kWords[static_cast<uint8_t>(noise[i % n]) % 10];
  out.resize(n);
  return out;
}

struct Buffer {
  // capacity usable bytes followed by a guard region that must stay untouched.
  Buffer(size_t capacity, size_t guard) : bytes(capacity + guard, 0xA5), capacity(capacity) {}
  // With a guard of 0 this is true whatever was written. A stray byte equal to 0xA5 also goes
  // unnoticed.
  bool GuardIntact() const {
    for (size_t i = capacity; i < bytes.size(); ++i) if (bytes[i] != 0xA5) return false;
    return true;
  }
  std::vector<uint8_t> bytes;
  size_t capacity;
};

// The request borrows both buffers, so stored and out must outlive it. outputLength is left for
// the caller or RunCompression to set.
CompressionRequest LzoRequest(const std::string& stored, Buffer* out) {
  CompressionRequest r;
  r.method = 2;
  r.direction = 0;
  r.input = reinterpret_cast<const uint8_t*>(stored.data());
  r.inputSize = static_cast<uint32_t>(stored.size());
  r.inputLength = static_cast<uint32_t>(stored.size());
  r.output = out->bytes.data();
  // Passes the usable capacity, not bytes.size(), so the guard stays hidden from the decompressor.
  r.outputCapacity = static_cast<uint32_t>(out->capacity);
  r.ok = 0;
  return r;
}

std::vector<std::pair<const char*, std::string>> Inputs() {
  return {
      {"empty", std::string()},
      {"one byte", "x"},
      {"short", "hello, package"},
      {"random", RandomBytes(100000, 1)},
      {"zeros", std::string(1 << 20, '\0')},
      {"text", Words(300000, 2)},
      {"large mixed", Words(3 << 20, 3) + RandomBytes(1 << 20, 4) + std::string(1 << 20, 'z')},
  };
}

TEST(Compression, LzoRoundTripTable) {
  ScriptedPrompter prompter;
  for (const auto& input : Inputs()) {
    const std::string stored = Compress(input.second);
    // The capacity is exactly the original size, so even one extra byte would land in the guard.
    Buffer out(input.second.size(), 256);
    CompressionRequest r = LzoRequest(stored, &out);
    EnsureLzoReady();
    RunCompression(&r);
    ASSERT_EQ(r.ok, 1) << input.first;
    ASSERT_EQ(r.outputLength, input.second.size()) << input.first;
    EXPECT_TRUE(std::equal(input.second.begin(), input.second.end(), out.bytes.begin(),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }))
        << input.first;
    EXPECT_TRUE(out.GuardIntact()) << input.first;
  }
  EXPECT_TRUE(prompter.prompts().empty());
}

TEST(Compression, LzoLargerBufferReportsProducedLength) {
  const std::string data = Words(5000, 9);
  const std::string stored = Compress(data);
  Buffer out(data.size() + 1000, 0);
  CompressionRequest r = LzoRequest(stored, &out);
  RunCompression(&r);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.outputLength, data.size());
}

TEST(Compression, LzoStreamLongerThanCapacityFailsWithoutOverrun) {
  for (const auto& input : Inputs()) {
    // Empty data fits a capacity of 0, and size() - 1 would wrap around.
    if (input.second.empty()) continue;
    const std::string stored = Compress(input.second);
    // The whole rest of the real output size is guard, so any write past capacity shows.
    for (size_t capacity : {size_t(0), input.second.size() / 2, input.second.size() - 1}) {
      ScriptedPrompter prompter;
      prompter.Expect(platform::Answer::kYes);
      // Capacity and guard always add up to the data size plus 64: 14 bytes of input at capacity 7
      // get a guard of 71.
      Buffer out(capacity, input.second.size() - capacity + 64);
      CompressionRequest r = LzoRequest(stored, &out);
      RunCompression(&r);
      EXPECT_EQ(r.ok, 0) << input.first << " " << capacity;
      EXPECT_TRUE(out.GuardIntact()) << input.first << " " << capacity;
      auto prompts = prompter.prompts();
      ASSERT_EQ(prompts.size(), 1u);
      // rfind from position 0 is a prefix test. -5 is LZO's output overrun code, so failing for
      // another reason does not pass.
      EXPECT_EQ(prompts[0].text.rfind("MiniLzo decompression failed: -5\n", 0), 0u) << prompts[0].text;
      EXPECT_EQ(prompts[0].caption, " Message:");
    }
  }
}

TEST(Compression, CorruptStreamsFail) {
  const std::string data = Words(200000, 5) + RandomBytes(20000, 6);
  const std::string stored = Compress(data);
  // Trailing garbage has to fail too, although the stream before it is complete.
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"truncated", stored.substr(0, stored.size() / 2)},
      {"end marker cut", stored.substr(0, stored.size() - 1)},
      {"trailing garbage", stored + "xyz"},
      {"garbage", RandomBytes(5000, 8)},
      {"only zeros", std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    ScriptedPrompter prompter;
    prompter.Expect(platform::Answer::kYes);
    Buffer out(data.size(), 4096);
    CompressionRequest r = LzoRequest(c.bytes, &out);
    RunCompression(&r);
    EXPECT_EQ(r.ok, 0) << c.name;
    EXPECT_TRUE(out.GuardIntact()) << c.name;
    auto prompts = prompter.prompts();
    ASSERT_EQ(prompts.size(), 1u) << c.name;
    // Only the minus sign is fixed, since the LZO error code depends on the damage.
    EXPECT_EQ(prompts[0].text.rfind("MiniLzo decompression failed: -", 0), 0u) << prompts[0].text;
  }
}

TEST(Compression, FlippedBytesNeverWritePastCapacity) {
  // A damaged stream may still decode to something; it must never write outside the buffer.
  const std::string data = Words(50000, 10);
  const std::string stored = Compress(data);
  ScriptedPrompter prompter;
  // How many of the 200 streams fail is not known beforehand, so a default answer replaces counted
  // expectations.
  prompter.SetDefault(platform::Answer::kYes);
  const std::string noise = RandomBytes(400, 11);
  for (size_t i = 0; i < 200; ++i) {
    std::string damaged = stored;
    const size_t at = (static_cast<uint8_t>(noise[2 * i]) * 257u + static_cast<uint8_t>(noise[2 * i + 1]) * 13u) % damaged.size();
    // Flips one bit, cycling through the bit positions: i = 10 flips bit 2.
    damaged[at] = static_cast<char>(damaged[at] ^ (1 << (i % 8)));
    Buffer out(data.size(), data.size());
    CompressionRequest r = LzoRequest(damaged, &out);
    RunCompression(&r);
    EXPECT_TRUE(out.GuardIntact()) << at;
    // Success proves neither the right content nor the full length, so only the upper bound is
    // checked.
    if (r.ok) {
      EXPECT_LE(r.outputLength, data.size());
    }
  }
}

TEST(Compression, StoredItemsAreUsedInPlace) {
  ScriptedPrompter prompter;
  const std::string stored = "stored bytes";
  Buffer out(64, 0);
  CompressionRequest r = LzoRequest(stored, &out);
  r.method = 1;
  RunCompression(&r);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.outputLength, stored.size());
  // The output must keep its fill over all 64 bytes, as a stored item reports its length without
  // being copied there.
  EXPECT_TRUE(out.GuardIntact() && std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
}

TEST(Compression, OtherMethodsAndDirectionsDoNothing) {
  ScriptedPrompter prompter;  // no prompt expected
  const std::string stored = Compress("payload payload payload");
  struct Case { uint32_t method, direction; } cases[] = {{0, 0}, {3, 0}, {255, 0}, {2, 1}};
  for (const auto& c : cases) {
    Buffer out(64, 0);
    CompressionRequest r = LzoRequest(stored, &out);
    r.method = c.method;
    r.direction = c.direction;
    // An arbitrary marker: finding 77 afterwards shows that the field was not written.
    r.outputLength = 77;
    RunCompression(&r);
    EXPECT_EQ(r.ok, 0) << c.method;
    EXPECT_EQ(r.outputLength, 77u) << c.method;
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
  }
}

}  // namespace
