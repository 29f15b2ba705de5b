/*
 * Converts a release manifest between its text form and the ReleaseManifest structure, and builds
 * the download address of a file in the release. Parsing takes one line at a time and stops at the
 * first bad one, with the path checks applied before an entry is stored. Addresses are resolved in
 * two steps, first joined to the base and then stripped of dot segments, and ReleaseFileAddress
 * appends the escaped item path to that result.
 */
#include "engine/ReleaseManifest.h"

#include "package/ItemPath.h"
#include "platform/Text.h"

namespace engine {

namespace {

constexpr char kMagic[] = "launcher-release-manifest 1";

// Upper-case digits are refused, so digests can be compared as plain text.
bool IsDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ParseSize(const std::string& text, uint64_t* size) {
  // At most 18 digits keeps the value below 10^18, so the multiplication below cannot overflow 64
  // bits.
  if (text.empty() || text.size() > 18) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *size = v;
  return true;
}

// Splits off the first space-separated word of *rest.
std::string Word(std::string* rest) {
  // Without a space the whole text is the word and *rest becomes empty. Two spaces in a row yield
  // an empty word, which the digest and size checks then refuse.
  const size_t space = rest->find(' ');
  std::string word = rest->substr(0, space);
  *rest = space == std::string::npos ? std::string() : rest->substr(space + 1);
  return word;
}

// Removes "." and ".." segments from the path of an address, as a browser does, so that servers
// which do not are asked for the right file.
std::string WithoutDotSegments(const std::string& address) {
  const size_t scheme = address.find("://");
  const size_t pathStart = scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
  if (pathStart == std::string::npos) return address;
  // The query or fragment is set aside and put back unchanged, so dots and slashes inside it are
  // not treated as path segments.
  const size_t query = address.find_first_of("?#", pathStart);
  const std::string path = address.substr(pathStart, query == std::string::npos ? std::string::npos : query - pathStart);
  std::vector<std::string> segments;
  // The path starts with "/", so the first segment begins at 1.
  size_t at = 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string segment = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    const bool last = slash == std::string::npos;
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the path cannot climb above the host. As
      // the last segment it leaves an empty one behind to keep the closing slash: "/a/b/.."
      // becomes "/a/".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.push_back("");
    } else if (segment == ".") {
      if (last) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    at = slash + 1;
  }
  std::string out = address.substr(0, pathStart);
  for (const std::string& segment : segments) out += "/" + segment;
  return out + (query == std::string::npos ? std::string() : address.substr(query));
}

std::string ResolveAddressAsIs(const std::string& base, const std::string& relative) {
  if (relative.find("://") != std::string::npos) return relative;
  const size_t scheme = base.find("://");
  const size_t pathStart = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  if (!relative.empty() && relative[0] == '/') {
    return (pathStart == std::string::npos ? base : base.substr(0, pathStart)) + relative;
  }
  if (pathStart == std::string::npos) return base + "/" + relative;
  const size_t query = base.find_first_of("?#", pathStart);
  const std::string path = base.substr(0, query);
  return path.substr(0, path.rfind('/') + 1) + relative;
}

}  // namespace

bool InLauncherFolder(const std::string& itemPath) {
  const std::string lower = platform::AsciiLower(itemPath);
  // The separator is part of the nine compared characters, so "launcher2\x" is not taken for the
  // launcher's folder, while "Launcher\x" is.
  return lower == "launcher" || lower.compare(0, 9, "launcher\\") == 0 || lower.compare(0, 9, "launcher/") == 0;
}

// Values are written unchecked, so the caller must supply ones that ParseManifest accepts. The
// path comes last in its record because it may contain spaces.
std::string FormatManifest(const ReleaseManifest& manifest) {
  std::string text = std::string(kMagic) + "\n";
  text += "version " + manifest.version + "\n";
  text += "files " + manifest.filesUrl + "\n";
  for (const ManifestFile& f : manifest.files) {
    text += "file " + f.md5 + " " + std::to_string(f.size) + " " + f.path + "\n";
  }
  for (const std::string& p : manifest.packages) text += "package " + p + "\n";
  return text;
}

// *manifest is cleared first and filled as lines are read, so after a failure it may hold the
// entries before the bad line. The version and files records are not required: a missing one
// leaves its string empty, and a repeated one replaces the earlier value.
bool ParseManifest(const std::string& text, ReleaseManifest* manifest, std::string* error) {
  *manifest = ReleaseManifest();
  size_t start = 0;
  int number = 0;
  bool sawMagic = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto fail = [&](const std::string& why) {
      if (error) *error = platform::StringPrintf("line %d: ", number) + why;
      return false;
    };
    // The magic has to be the very first line; blank lines are skipped only after it.
    if (!sawMagic) {
      if (line != kMagic) return fail("not a release manifest");
      sawMagic = true;
      continue;
    }
    if (line.empty()) continue;
    std::string rest = line;
    const std::string kind = Word(&rest);
    if (kind == "version") {
      manifest->version = rest;
    } else if (kind == "files") {
      manifest->filesUrl = rest;
    } else if (kind == "file" || kind == "package") {
      // Both kinds share the path checks below. A package record has no digest or size, so all of
      // its remaining text is the path.
      ManifestFile file;
      if (kind == "file") {
        file.md5 = Word(&rest);
        if (!IsDigest(file.md5)) return fail("not a digest: " + file.md5);
        if (!ParseSize(Word(&rest), &file.size)) return fail("not a size");
      }
      std::string why;
      if (!IsSafeItemPath(rest, &why)) return fail("\"" + rest + "\": " + why);
      if (InLauncherFolder(rest)) return fail("\"" + rest + "\" is in the launcher's own folder");
      file.path = rest;
      if (kind == "file") manifest->files.push_back(file);
      else manifest->packages.push_back(rest);
    } else {
      return fail("unknown record \"" + kind + "\"");
    }
  }
  // Reached only for empty text, because any first line either matches the magic or has already
  // failed.
  if (!sawMagic) {
    if (error) *error = "not a release manifest (empty)";
    return false;
  }
  return true;
}

std::string ResolveAddress(const std::string& base, const std::string& relative) {
  // Dot segments are removed after joining, so a "../" in the relative part can cancel a folder of
  // the base; absolute addresses are cleaned too.
  return WithoutDotSegments(ResolveAddressAsIs(base, relative));
}

std::string ReleaseFileAddress(const std::string& manifestUrl, const ReleaseManifest& manifest,
                               const std::string& itemPath) {
  std::string base = ResolveAddress(manifestUrl, manifest.filesUrl);
  if (!base.empty() && base.back() != '/') base += '/';
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (char c : itemPath) {
    // char may be signed, and a byte above 127 would then give a negative index into kHex; as
    // unsigned, 0xE9 becomes "%E9".
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '/') escaped += '/';
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '~')
      escaped += c;
    else {
      escaped += '%';
      escaped += kHex[u >> 4];
      escaped += kHex[u & 15];
    }
  }
  return base + escaped;
}

}  // namespace engine
