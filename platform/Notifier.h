// The engine, the downloader and patch application report everything the player sees through one
// sink, in the message vocabulary of the engine (numbers from WM_USER + 10). The window sink turns
// each call into a posted or sent window message; the console sink draws status lines and a
// progress bar; the test sink records.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Posts a numeric notification; returns at once. Thread-safe; per-sender order is kept.
  virtual void Post(uint32_t message, uint32_t wparam, int32_t lparam) = 0;
  // Posts a text notification. The sink takes its own copy, so the caller may reuse its buffer.
  virtual void PostText(uint32_t message, const std::string& text, int32_t lparam) = 0;
  // Delivers a text notification synchronously: returns after the receiver has handled it.
  virtual void SendText(uint32_t message, const std::string& text) = 0;
};

// A sink that drops everything, for engines that run without a receiver.
class NullNotifier : public Notifier {
 public:
  void Post(uint32_t, uint32_t, int32_t) override {}
  void PostText(uint32_t, const std::string&, int32_t) override {}
  void SendText(uint32_t, const std::string&) override {}
};

}  // namespace platform
