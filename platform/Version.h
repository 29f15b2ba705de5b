// The version of the suite's programs, as --version prints it.
#pragma once

namespace platform {

constexpr const char kSuiteVersion[] = "1.0.0";

}  // namespace platform
