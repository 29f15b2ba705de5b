// The streaming rate limit the settings hand to the streaming subsystem (kept in one place, in
// the layer the streaming classes below the engine can include too).
#pragma once

#include "platform/StreamingHooks.h"
