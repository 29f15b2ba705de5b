// The signing commands of cpktool: keygen, sign, check-signature.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cpktool {

// True when the command line's command is one of the signing commands.
bool IsSignCommand(const std::vector<std::string>& args);
// Runs it; the exit status (0 done, 1 failed, 2 usage error).
int RunSignCommand(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace cpktool
