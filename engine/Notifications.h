// The message vocabulary of the engine's notifications (the list is kept in one place, beside the
// notification sink, where the downloader below the engine can include it too).
#pragma once

#include "platform/Notifications.h"
