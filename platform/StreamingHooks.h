// The value the settings hand to the streaming subsystem, process-wide and thread-safe (the
// version prefix of the streaming packages goes to streaming::SetVersionPrefix directly):
//
// - The rate limit of the streaming download, in bytes per one-second window. It holds 5000
//   until the engine first sets it (ApplySpeedLimit in engine/Settings.h). The streaming rate
//   window reads StreamingRateLimit() at the start of each window, so a change made by the game
//   setup dialog applies from the next window on; it may also install an observer to hear of
//   changes at once.
//
// The engine sets the value and the streaming classes below it read it, so it lives in the layer
// both include; the names stay the engine's, as everyone spells them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace engine {

constexpr uint32_t kDefaultStreamingRateLimit = 5000;

uint32_t StreamingRateLimit();
void SetStreamingRateLimit(uint32_t bytesPerWindow);
// Called on the setting thread after every SetStreamingRateLimit; empty to remove. The observer
// must not call SetStreamingRateLimit.
void SetStreamingRateObserver(std::function<void(uint32_t bytesPerWindow)> observer);

// Back to the start values (5000, no observer), for tests.
void ResetStreamingHooksForTesting();

}  // namespace engine
