// The process-wide streaming flag: on when the installation runs as a streaming installation
// (its large packages are virtual packages filled from the package server while the player may
// already play). Decided once at start by LoadSettings; read by the engine, the main window,
// patch application and the streaming subsystem. Thread-safe.
#pragma once

namespace engine {

bool IsStreamingMode();
// Called by LoadSettings (and by tests that need a given mode).
void SetStreamingMode(bool on);

}  // namespace engine
