// The two values the settings hand to the streaming subsystem, kept here until that subsystem
// takes them over. Both are process-wide and thread-safe.
//
// - The rate limit of the streaming download, in bytes per one-second window. It holds 5000
//   until the engine first sets it (ApplySpeedLimit in engine/Settings.h). The streaming rate
//   window reads StreamingRateLimit() at the start of each window, so a change made by the game
//   setup dialog applies from the next window on; it may also install an observer to hear of
//   changes at once.
// - The version prefix of the background fetch manager: the streaming packages' version text
//   (the settings' VPackageVersion), set by LoadSettings in streaming mode before the fetch
//   manager starts.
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

std::string FetchVersionPrefix();
void SetFetchVersionPrefix(const std::string& version);

// Back to the start values (5000, no prefix, no observer), for tests.
void ResetStreamingHooksForTesting();

}  // namespace engine
