#include "platform/Profile.h"

#include <mutex>

#include "platform/Env.h"
#include "platform/ReplaceFile.h"
#include "platform/Text.h"

namespace platform {

namespace {

// Serialises the file functions of this process: a write is a read, a change and a rewrite, and
// two writers of one file must not lose each other's keys.
std::mutex g_profileMutex;

// The white space that the profile functions trim from names and values.
bool IsProfileSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x1A;
}

std::u16string TrimLeft(const std::u16string& s) {
  size_t b = 0;
  while (b < s.size() && IsProfileSpace(s[b])) ++b;
  return s.substr(b);
}

std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsProfileSpace(s[b])) ++b;
  while (e > b && IsProfileSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Names and values behave as C strings in the profile functions: a NUL ends them.
std::u16string CutAtNul(std::u16string s) {
  const size_t nul = s.find(char16_t(0));
  if (nul != std::u16string::npos) s.resize(nul);
  return s;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

std::u16string FoldName(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return s;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) if (c >= 0x80) return false;
  return true;
}

// The name a caller passes, as it is matched.
std::u16string QueryName(const std::string& utf8) { return CutAtNul(Trim(Utf8ToUtf16(utf8))); }

}  // namespace

Profile::Profile() { Parse(); }

Profile::Profile(std::string bytes) : bytes_(std::move(bytes)) { Parse(); }

size_t Profile::HeaderBytes() const {
  switch (encoding_) {
    case ProfileEncoding::kUtf8Bom: return 3;
    case ProfileEncoding::kUtf16Le:
    case ProfileEncoding::kUtf16Be: return 2;
    default: return 0;
  }
}

void Profile::Parse() {
  lines_.clear();
  sections_.clear();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
  const size_t n = bytes_.size();
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) encoding_ = ProfileEncoding::kUtf8Bom;
  else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) encoding_ = ProfileEncoding::kUtf16Le;
  else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) encoding_ = ProfileEncoding::kUtf16Be;
  else if (!IsAscii(bytes_) && IsValidUtf8(bytes_)) encoding_ = ProfileEncoding::kUtf8;
  else encoding_ = ProfileEncoding::kAnsi;

  const size_t width = Wide() ? 2 : 1;
  const bool bigEndian = encoding_ == ProfileEncoding::kUtf16Be;
  // Half a character at the end of a UTF-16 file reads as a unit completed with a zero byte,
  // as the system reads it.
  auto byteAt = [&](size_t i) -> unsigned { return i < n ? b[i] : 0u; };
  auto unitAt = [&](size_t offset) -> char16_t {
    if (width == 1) return b[offset];
    return bigEndian ? static_cast<char16_t>((byteAt(offset) << 8) | byteAt(offset + 1))
                     : static_cast<char16_t>(byteAt(offset) | (byteAt(offset + 1) << 8));
  };

  size_t pos = HeaderBytes();
  while (pos < n) {
    Line line;
    line.begin = pos;
    while (pos < n) {
      const char16_t c = unitAt(pos);
      if (c == u'\r' || c == u'\n') break;
      pos += width;
    }
    // (A half character at the end makes the offsets one past the last byte; writes complete it
    // before they use them.)
    line.contentEnd = pos;
    if (pos < n) {
      const char16_t c = unitAt(pos);
      pos += width;
      if (c == u'\r' && pos < n && unitAt(pos) == u'\n') pos += width;
    }
    line.end = pos;

    // The line's units in the file: white space, brackets and '=' are ASCII and never part of a
    // multi-byte character, so their places are found on the raw units.
    size_t first = line.begin, last = line.contentEnd;
    while (first < last && IsProfileSpace(unitAt(first))) first += width;
    while (last > first && IsProfileSpace(unitAt(last - width))) last -= width;
    std::u16string text;
    if (width == 2) {
      text.reserve((line.contentEnd - line.begin) / 2 + 1);
      for (size_t i = line.begin; i < line.contentEnd; i += 2) text.push_back(unitAt(i));
    } else {
      const std::string raw = bytes_.substr(line.begin, line.contentEnd - line.begin);
      text = Utf8ToUtf16(encoding_ == ProfileEncoding::kAnsi ? AnsiToUtf8(raw) : raw);
    }
    const std::u16string t = Trim(text);
    const size_t close = t.rfind(u']');
    if (t.empty()) {
      line.kind = LineKind::kBlank;
    } else if (t[0] == u'[' && close != std::u16string::npos && close > 0) {
      line.kind = LineKind::kSection;
      line.name = CutAtNul(Trim(t.substr(1, close - 1)));
    } else {
      const size_t eq = t.find(u'=');
      line.kind = eq == std::u16string::npos ? LineKind::kText : LineKind::kKey;
      line.name = CutAtNul(Trim(t.substr(0, eq)));
      if (eq != std::u16string::npos) line.value = CutAtNul(Trim(t.substr(eq + 1)));
      line.nameBegin = first;
      line.nameEnd = last;
      if (eq != std::u16string::npos) {
        size_t i = first;
        while (i < last && unitAt(i) != u'=') i += width;
        while (i > first && IsProfileSpace(unitAt(i - width))) i -= width;
        line.nameEnd = i;
      }
    }
    lines_.push_back(std::move(line));
  }
  sections_.clear();
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == LineKind::kSection) sections_.emplace(FoldName(lines_[i].name), i + 1);  // first wins
  }
}

bool Profile::FindSection(const std::u16string& section, size_t* body) const {
  // Lines before the first header form a section without a name.
  if (section.empty()) {
    *body = 0;
    return true;
  }
  const auto it = sections_.find(FoldName(section));
  if (it == sections_.end()) return false;
  *body = it->second;
  return true;
}

long Profile::FindKey(size_t body, const std::u16string& key) const {
  for (size_t i = body; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.kind == LineKind::kSection) break;
    // A line without '=' is a key without a value: it is found, and reads as empty.
    if ((line.kind == LineKind::kKey || line.kind == LineKind::kText) && EqualNoCase(line.name, key)) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

std::string Profile::GetString(const std::string& section, const std::string& key, size_t bufferChars) const {
  if (bufferChars <= 1) return std::string();
  size_t body = 0;
  if (!FindSection(QueryName(section), &body)) return std::string();
  const long k = FindKey(body, QueryName(key));
  if (k < 0) return std::string();
  std::u16string value = lines_[static_cast<size_t>(k)].value;
  // A value enclosed in a pair of the same quote loses the pair.
  if (value.size() >= 2 && (value[0] == u'\'' || value[0] == u'"') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > bufferChars - 1) {
    value.resize(bufferChars - 1);
    if (!value.empty() && value.back() >= 0xD800 && value.back() <= 0xDBFF) value.pop_back();
  }
  return Utf16ToUtf8(value);
}

bool Profile::HasKey(const std::string& section, const std::string& key) const {
  size_t body = 0;
  return FindSection(QueryName(section), &body) && FindKey(body, QueryName(key)) >= 0;
}

std::vector<std::string> Profile::SectionNames() const {
  std::vector<std::string> names;
  for (const Line& line : lines_) {
    // A header without a name is not listed (its keys are reached as those before any header).
    if (line.kind == LineKind::kSection && !line.name.empty()) names.push_back(Utf16ToUtf8(line.name));
  }
  return names;
}

std::vector<std::string> Profile::KeyNames(const std::string& section) const {
  std::vector<std::string> names;
  size_t body = 0;
  if (!FindSection(QueryName(section), &body)) return names;
  for (size_t i = body; i < lines_.size() && lines_[i].kind != LineKind::kSection; ++i) {
    if (lines_[i].kind == LineKind::kKey) names.push_back(Utf16ToUtf8(lines_[i].name));
  }
  return names;
}

std::string Profile::Encode(const std::u16string& text) const {
  std::string out;
  switch (encoding_) {
    case ProfileEncoding::kUtf16Le:
    case ProfileEncoding::kUtf16Be:
      out.reserve(text.size() * 2);
      for (char16_t c : text) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
        if (encoding_ == ProfileEncoding::kUtf16Le) { out += lo; out += hi; }
        else { out += hi; out += lo; }
      }
      return out;
    case ProfileEncoding::kUtf8:
    case ProfileEncoding::kUtf8Bom:
      return Utf16ToUtf8(text);
    case ProfileEncoding::kAnsi:
      return Utf8ToAnsi(Utf16ToUtf8(text));
  }
  return out;
}

bool Profile::SetString(const std::string& section, const std::string& key, const std::string& value) {
  auto hasBreak = [](const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; };
  if (hasBreak(section) || hasBreak(key) || hasBreak(value)) return false;
  // Names and the value are written without their leading white space; names match trimmed.
  const std::u16string s16 = TrimLeft(Utf8ToUtf16(section));
  const std::u16string k16 = TrimLeft(Utf8ToUtf16(key));
  const std::u16string v16 = TrimLeft(Utf8ToUtf16(value));
  if (Trim(s16).empty() || Trim(k16).empty() || k16.find(u'=') != std::u16string::npos) return false;
  // A key that would read back as a section header.
  if (k16[0] == u'[' && k16.rfind(u']') != std::u16string::npos && k16.rfind(u']') > 0) return false;

  const std::u16string kCrLf = u"\r\n";
  if (Wide() && (bytes_.size() - HeaderBytes()) % 2 != 0) {
    bytes_.push_back('\0');  // complete the half character at the end, as it is read
    Parse();
  }
  if (lines_.empty()) {
    const std::u16string text = u"[" + s16 + u"]" + kCrLf + k16 + u"=" + v16 + kCrLf;
    if (HeaderBytes() != 0) {
      bytes_ += Encode(text);  // a file holding only its byte-order mark keeps its encoding
    } else if (IsAscii(Utf16ToUtf8(text))) {
      bytes_ = Utf16ToUtf8(text);  // a new or empty file: plain ASCII when the text allows it
    } else {
      encoding_ = ProfileEncoding::kUtf16Le;  // else UTF-16LE with a mark: no loss on any system
      bytes_ = "\xFF\xFE" + Encode(text);
    }
    Parse();
    return true;
  }

  size_t body = 0;
  if (FindSection(Trim(s16), &body)) {
    const long k = FindKey(body, Trim(k16));
    if (k >= 0) {
      // The key's line becomes its name as it stands in the file, '=' and the value; the line
      // keeps its line end.
      const Line& line = lines_[static_cast<size_t>(k)];
      bytes_ = bytes_.substr(0, line.begin) + bytes_.substr(line.nameBegin, line.nameEnd - line.nameBegin) +
               Encode(u"=" + v16) + bytes_.substr(line.contentEnd);
      Parse();
      return true;
    }
    // Add after the section's last non-blank line (its header when it has none).
    size_t last = body - 1;
    for (size_t i = body; i < lines_.size() && lines_[i].kind != LineKind::kSection; ++i) {
      if (lines_[i].kind != LineKind::kBlank) last = i;
    }
    const Line& after = lines_[last];
    std::u16string insert;
    if (after.end == after.contentEnd) insert += kCrLf;  // the file's last line had no line end
    insert += k16 + u"=" + v16 + kCrLf;
    bytes_.insert(after.end, Encode(insert));
    Parse();
    return true;
  }

  // A new section at the end of the file.
  std::u16string append;
  const Line& lastLine = lines_.back();
  if (lastLine.end == lastLine.contentEnd && lastLine.contentEnd > lastLine.begin) append += kCrLf;
  append += u"[" + s16 + u"]" + kCrLf + k16 + u"=" + v16 + kCrLf;
  bytes_ += Encode(append);
  Parse();
  return true;
}

// --- files -----------------------------------------------------------------------------------

namespace {

enum class ReadResult { kOk, kMissing, kFailed };

ReadResult ReadWhole(const std::string& path, std::string* bytes) {
  Env* env = GetEnv();
  auto file = env->OpenFile(path, kRead, kShareRead | kShareWrite | kShareDelete, Disposition::kOpenExisting);
  if (!file) return env->GetPathKind(path) == PathKind::kNone ? ReadResult::kMissing : ReadResult::kFailed;
  uint64_t size = 0;
  if (!file->Size(&size) || size > kMaxProfileBytes) return ReadResult::kFailed;
  bytes->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (size != 0 && (!file->Read(&(*bytes)[0], bytes->size(), &got) || got != bytes->size())) return ReadResult::kFailed;
  return ReadResult::kOk;
}

}  // namespace

bool ReadProfileFile(const std::string& path, Profile* profile) {
  std::string bytes;
  if (ReadWhole(path, &bytes) != ReadResult::kOk) return false;
  *profile = Profile(std::move(bytes));
  return true;
}

std::string ReadProfileString(const std::string& path, const std::string& section, const std::string& key,
                              size_t bufferChars) {
  std::lock_guard<std::mutex> lock(g_profileMutex);
  Profile profile;
  if (!ReadProfileFile(path, &profile)) return std::string();
  return profile.GetString(section, key, bufferChars);
}

std::vector<std::string> ReadProfileKeyNames(const std::string& path, const std::string& section) {
  std::lock_guard<std::mutex> lock(g_profileMutex);
  Profile profile;
  if (!ReadProfileFile(path, &profile)) return {};
  return profile.KeyNames(section);
}

bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value) {
  std::lock_guard<std::mutex> lock(g_profileMutex);
  std::string bytes;
  const ReadResult read = ReadWhole(path, &bytes);
  if (read == ReadResult::kFailed) return false;
  Profile profile(std::move(bytes));
  if (!profile.SetString(section, key, value)) return false;
  return ReplaceFileContents(path, profile.bytes());
}

}  // namespace platform
