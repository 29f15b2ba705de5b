// cpktool: the publisher's package tool (create, list, extract, add, delete, verify, patch,
// publish, and the signing commands keygen, sign and check-signature).
// The commands live beside this file so that tests can run them in-process.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cpktool/PackageTool.h"
#include "tools/cpktool/ServerTreeCommand.h"
#include "tools/cpktool/SignCommand.h"

int main(int argc, char** argv) {
  // The package store looks its prompt texts up in the string table; this program has its own.
  cpktool::InstallToolTexts();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (cpktool::IsSignCommand(args)) return cpktool::RunSignCommand(args, stdout, stderr);
  if (cpktool::IsServeCommand(args)) return cpktool::RunServeCommand(args, stdout, stderr);
  return cpktool::RunCommandLine(args, stdout, stderr, isatty(fileno(stderr)) != 0);
}
