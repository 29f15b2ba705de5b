// <windows.h> for the Windows platform files and the Windows user interface.
//
// The system headers define macros named like several Env methods (CopyFile, CreateDirectory,
// DeleteFile, MoveFile, RemoveDirectory, SetCurrentDirectory). Where <windows.h> came before
// platform/Env.h, the macros would silently rename those methods in that file alone; they are
// removed here, so include this header instead of <windows.h> and call the system functions by
// their wide names (DeleteFileW, MoveFileExW, ...).
#pragma once

#include <windows.h>

#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef RemoveDirectory
#undef SetCurrentDirectory
