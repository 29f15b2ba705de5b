// The system calls of the posix Env that tests replace to make them fail the way a real system
// can (an I/O error in the middle of a folder listing), as no test fixture can make them fail on
// demand. Only tests change them, before the calls are used.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

namespace platform {
namespace posix {

struct PosixCalls {
  struct dirent* (*readdir)(DIR* dir);
  int (*stat)(const char* path, struct stat* st);
};

// The calls in use; the system's own unless a test put others in.
PosixCalls& Calls();

}  // namespace posix
}  // namespace platform
