// The streaming server commands of cpktool, kept beside the package commands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cpktool {

bool IsServeCommand(const std::vector<std::string>& args);
// Runs "serve-tree"; returns the exit status (0 success, 1 failure, 2 usage error).
int RunServeCommand(const std::vector<std::string>& args, FILE* out, FILE* err);

}  // namespace cpktool
