// cpktool serve-tree: the package server's tree for streaming installations.
#include "tools/cpktool/ServeCommands.h"

#include <cinttypes>

#include "streaming/ServerTree.h"

namespace cpktool {

namespace {

// Parses the serve-tree arguments, has streaming::PrepareServerTree do the work and prints the
// report it fills. IsServeCommand accepts a command line only when its first argument is
// serve-tree, and RunServeCommand relies on that by skipping args[0] unread. A usage error returns
// 2 before PrepareServerTree is called, a failed preparation returns 1, and success or help
// returns 0. Usage takes its stream as a parameter because requested help goes to out and mistakes
// go to err.
void Usage(FILE* err) {
  std::fprintf(err,
               "usage: cpktool serve-tree RELEASE OUT [--version V] [--client PATH] [--reslist DIR]\n"
               "  RELEASE  the game's release folder (packages under data\\)\n"
               "  OUT      the folder an HTTP server serves to streaming installations\n"
               "  --version V     version prefix of the package names (default 1)\n"
               "  --client PATH   where the client bundle goes, relative to OUT (default client/client.cpk)\n"
               "  --reslist DIR   UTF-8 lists: maplist.txt and one <map>.txt per map\n");
}

}  // namespace

bool IsServeCommand(const std::vector<std::string>& args) { return !args.empty() && args[0] == "serve-tree"; }

int RunServeCommand(const std::vector<std::string>& args, FILE* out, FILE* err) {
  std::vector<std::string> positional;
  streaming::ServerTreeOptions options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option or folder. Returns false, leaving the target alone, when the option is
    // the last argument.
    auto value = [&](std::string* target) {
      if (i + 1 >= args.size()) return false;
      *target = args[++i];
      return true;
    };
    if (a == "--version") {
      // Usage returns nothing, so the comma operator prints the text first and then makes 2 the
      // returned status.
      if (!value(&options.version)) return Usage(err), 2;
    } else if (a == "--client") {
      if (!value(&options.client)) return Usage(err), 2;
    } else if (a == "--reslist") {
      if (!value(&options.reslistDir)) return Usage(err), 2;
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
