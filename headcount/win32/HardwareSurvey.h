// The survey of the machine on Windows: the five WMI queries, the system version and the video
// memory that DirectDraw reports.
#pragma once

#include "platform/win32/Win32.h"

#include <oaidl.h>

#include <string>

#include "headcount/HardwareReport.h"

namespace headcount {

// GetVersionExA, or a stand-in of the same shape for tests.
using GetVersionFunction = BOOL(WINAPI*)(OSVERSIONINFOA*);
// Asks with the extended structure (156 bytes) first and with the basic one (148 bytes) when
// that is refused; `known` false when both are refused.
OsVersion QueryOsVersion(GetVersionFunction getVersion);

// A property value as the report carries it: wide strings in the ANSI code page, VT_INT signed
// and VT_UINT unsigned decimal, narrow strings unchanged, anything else "undefine type"; then
// trimmed of blanks at both ends. Never cut.
std::string VariantText(const VARIANT& value);

// Runs the five queries through WMI on a thread where COM is initialised for multithreaded use.
// Leaves every value absent when the connection to "ROOT\CIMV2" cannot be made.
void SurveyWmi(HardwareSurvey* survey);

// The video memory field from DirectDraw (COM initialised on this thread).
std::string SurveyVideoMemory();

// The whole survey: COM (multithreaded) and process security set up here, then the system
// name, the video memory and the WMI values.
HardwareSurvey RunSurvey();

}  // namespace headcount
