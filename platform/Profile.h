// Profile (INI) files with the lookup and write rules of the Windows profile functions, on every
// target: the settings file "launcher\launcher.ini", the patch information document and the
// installation's other INI texts.
//
// Reading: a line "[name]" opens a section (the name is what stands between '[' and the last ']',
// trimmed; lines before the first header form a section named ""), a line "key=value" gives a
// value, and a line without '=' is a key without a value, which reads as empty. Section and key
// names match without regard to ASCII case, trimmed; the first section of a name and the first
// key of a name in it win. A missing file, section or key reads as the empty string. White space
// (blank, tab, line-break characters, vertical tab, form feed and control-Z) is trimmed from
// names and values, a NUL ends a name or value, a value enclosed in a pair of the same quote
// (' or ") loses them, and the value is cut to the reader's buffer: a buffer of N characters
// (UTF-16 units, as the wide-character functions count) holds N - 1 of them.
//
// Writing replaces the key's line by its name as it stands, '=' and the value (keeping the line's
// own line end), or adds "key=value" after the last non-blank line of the first section of that
// name, or adds the section at the end of the file, or makes the file. New lines end in CR LF.
// Names and the value are written without their leading white space. Every other line keeps its
// bytes and its line end. The file keeps its encoding.
//
// Encodings read: UTF-16LE or UTF-16BE with a byte-order mark, UTF-8 with a byte-order mark, and
// without a mark either UTF-8 (when the bytes are valid UTF-8 and not plain ASCII) or the system's
// ANSI code page. A new file (or an empty one) is written as plain ASCII when the text is ASCII,
// otherwise as UTF-16LE with a byte-order mark, which both profile interfaces of Windows read back
// without loss.
//
// All text in and out is UTF-8. Files larger than kMaxProfileBytes read as empty and are never
// rewritten. The file functions serialise on one process-wide lock, so concurrent writers of one
// process never lose each other's keys; processes are not coordinated (as with Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// <windows.h> names the win.ini function WriteProfileString with a macro; files that include it
// first still reach the function below.
#ifdef WriteProfileString
#undef WriteProfileString
#endif

namespace platform {

// The buffer every reader of the suite uses unless a key says otherwise (511 characters).
constexpr size_t kProfileBufferChars = 512;
// Larger files are not profile files this system would write; they read as empty.
constexpr uint64_t kMaxProfileBytes = 16u << 20;

enum class ProfileEncoding {
  kAnsi,     // no byte-order mark; the system's single-byte (ANSI) code page, or plain ASCII
  kUtf8,     // no byte-order mark; valid UTF-8 holding non-ASCII text
  kUtf8Bom,  // EF BB BF
  kUtf16Le,  // FF FE
  kUtf16Be,  // FE FF
};

// One profile document held in memory: the file's bytes and where its lines are. Not
// thread-safe; the file functions below give each call its own instance.
class Profile {
 public:
  // An empty document (a file that does not exist yet).
  Profile();
  // The document whose file holds these bytes. Any bytes are accepted.
  explicit Profile(std::string bytes);

  // The value of key in section cut to bufferChars - 1 UTF-16 units (never half of a surrogate
  // pair), or "" when either is missing or bufferChars is 0 or 1.
  std::string GetString(const std::string& section, const std::string& key,
                        size_t bufferChars = kProfileBufferChars) const;
  // True when the section holds a "key=value" line for key.
  bool HasKey(const std::string& section, const std::string& key) const;
  // Names of the sections in file order (duplicates included; headers without a name left out).
  std::vector<std::string> SectionNames() const;
  // Names of the keys of the first section of that name, in file order.
  std::vector<std::string> KeyNames(const std::string& section) const;

  // Sets key in section to value (see the write rules above). False, with the document
  // unchanged, when a name or the value holds a line break or NUL, the key is empty or holds
  // "=", or the section name is empty: such text could not be read back as written.
  bool SetString(const std::string& section, const std::string& key, const std::string& value);

  const std::string& bytes() const { return bytes_; }
  ProfileEncoding encoding() const { return encoding_; }

 private:
  enum class LineKind { kBlank, kSection, kKey, kText };
  struct Line {
    size_t begin = 0;       // first byte
    size_t contentEnd = 0;  // first byte of the line end (or of the next line)
    size_t end = 0;         // first byte of the next line
    size_t nameBegin = 0;   // kKey, kText: the name's bytes as they stand in the file
    size_t nameEnd = 0;
    LineKind kind = LineKind::kBlank;
    std::u16string name;    // kSection, kKey, kText (a key without '='): the name as it matches
    std::u16string value;   // kKey: trimmed value
  };

  void Parse();
  bool Wide() const { return encoding_ == ProfileEncoding::kUtf16Le || encoding_ == ProfileEncoding::kUtf16Be; }
  // The first line after the header of the first section named section ("" names the lines
  // before the first header); false when there is none.
  bool FindSection(const std::u16string& section, size_t* body) const;
  // Index of the first line for key in the section whose lines start at body, or -1.
  long FindKey(size_t body, const std::u16string& key) const;
  std::string Encode(const std::u16string& text) const;
  size_t HeaderBytes() const;

  std::string bytes_;
  ProfileEncoding encoding_ = ProfileEncoding::kAnsi;
  std::vector<Line> lines_;
  // The body line of the first section of each name, by its name with A-Z lower-cased (how
  // names match), so that finding a section does not walk every line: a document of many
  // sections is read in time that grows with its size, not with its square.
  std::unordered_map<std::u16string, size_t> sections_;
};

// The file functions. Paths are UTF-8 and may use backslashes; the file is reached through
// platform::GetEnv(). Thread-safe.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, size_t bufferChars = kProfileBufferChars);
// Key names of the first section of that name; empty when the file or section is missing.
std::vector<std::string> ReadProfileKeyNames(const std::string& path, const std::string& section);
// False when the value was not written: the file could not be read or written, is larger than
// kMaxProfileBytes, or the text is refused by Profile::SetString. The file is replaced through a
// temporary file beside it when the folder allows that, so a failed write leaves the old file.
bool WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value);
// The whole file, or false when it is missing, unreadable or too large.
bool ReadProfileFile(const std::string& path, Profile* profile);

}  // namespace platform
