// cpktool serve-tree: the package server's tree for streaming installations (the program is a thin
// shell; the command runs here so that tests on every target can call it).
#include "tools/cpktool/ServerTreeCommand.h"

#include <cinttypes>

#include "package/PackageCipher.h"
#include "streaming/ServerTree.h"

namespace cpktool {

namespace {

// Runs serve-tree with an optional package key that may stand before or after the command word.
// IsServeCommand looks past leading --key pairs to find the command, and RunServeCommand then
// scans the whole list from the start, dropping the command word where it meets it. The key is
// applied after all arguments are parsed and before streaming::PrepareServerTree runs. Its report
// is then printed to out, while errors go to err with status 2 for usage and 1 for a failed
// preparation.
void Usage(FILE* err) {
  std::fprintf(err,
               "usage: cpktool serve-tree RELEASE OUT [--version V] [--client PATH] [--reslist DIR] [--key HEX]\n"
               "  RELEASE  the game's release folder (packages under data\\)\n"
               "  OUT      the folder an HTTP server serves to streaming installations\n"
               "  --version V     version prefix of the package names (default 1)\n"
               "  --client PATH   where the client bundle goes, relative to OUT (default client/client.cpk)\n"
               "  --reslist DIR   UTF-8 lists: maplist.txt and one <map>.txt per map\n"
               "  --key HEX       package key (16 hexadecimal digits) instead of the build's\n");
}

}  // namespace

bool IsServeCommand(const std::vector<std::string>& args) {
  // Each leading --key is skipped together with its value: for --key, HEX, serve-tree, i goes from
  // 0 to 2 and finds the command there. A --key without a value stops the loop and is compared as
  // the command itself, which gives false.
  size_t i = 0;
  while (i + 1 < args.size() && args[i] == "--key") i += 2;
  return i < args.size() && args[i] == "serve-tree";
}

int RunServeCommand(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::vector<std::string> positional;
  streaming::ServerTreeOptions options;
  std::string key;
  bool seenCommand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only the first serve-tree is taken as the command; a later one counts as a folder name, so a
    // folder may be called that.
    if (!seenCommand && a == "serve-tree") {
      seenCommand = true;
      continue;
    }
    // Advancing i here keeps an option's value out of the command, option and folder tests above
    // and below.
    auto value = [&](std::string* target) {
      if (i + 1 >= args.size()) return false;
      *target = args[++i];
      return true;
    };
    if (a == "--version") {
      if (!value(&options.version)) return Usage(err), 2;
    } else if (a == "--client") {
      if (!value(&options.client)) return Usage(err), 2;
    } else if (a == "--reslist") {
      if (!value(&options.reslistDir)) return Usage(err), 2;
    } else if (a == "--key") {
      if (!value(&key)) return Usage(err), 2;
    } else if (a == "-h" || a == "--help") {
      Usage(out);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(err, "cpktool: unknown option %s\n", a.c_str());
      Usage(err);
      return 2;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    Usage(err);
    return 2;
  }
  // Must come before PrepareServerTree so that the key is in place when packages are handled.
  // Without --key the call is skipped and the current key stays.
  if (!key.empty() && !SetPackageKeyHex(key)) {
    std::fprintf(err, "cpktool: --key needs 16 hexadecimal digits\n");
    return 2;
  }
  streaming::ServerTreeReport report;
  std::string error;
  if (!streaming::PrepareServerTree(positional[0], positional[1], options, &report, &error)) {
    std::fprintf(err, "cpktool: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& p : report.packages) std::fprintf(out, "package %s\n", p.c_str());
  for (const std::string& p : report.bundled) std::fprintf(out, "table bundle entry %s\n", p.c_str());
  for (const std::string& m : report.maps) std::fprintf(out, "map %s\n", m.c_str());
  std::fprintf(out, "client bundle %s\n", options.client.c_str());
  std::fprintf(out, "%" PRIu64 " bytes of packages served\n", report.bytes);
  return 0;
}

}  // namespace cpktool
