/*
 * Holds one process-wide atomic flag, off until SetStreamingMode turns it on.
 */
#include "engine/StreamingMode.h"

#include <atomic>

namespace engine {

namespace {
std::atomic<bool> g_streaming{false};
}  // namespace

bool IsStreamingMode() { return g_streaming.load(); }
void SetStreamingMode(bool on) { g_streaming.store(on); }

}  // namespace engine
