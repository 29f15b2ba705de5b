// A thread-safe dictionary of texts filled from, and written back to, a small XML file: the
// launcher's string table, and the game's configuration file in the setup dialog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class var_container {
 public:
  var_container();
  ~var_container();
  var_container(const var_container&) = delete;
  var_container& operator=(const var_container&) = delete;

  // Adds the items of the file's "root" element (keys "attribute name" and, for "value", the
  // name alone). True when the file was read and its root has at least one child element.
  // Does not clear existing entries; each entry is added under the lock on its own (duplicates
  // are prompted for by Add). False for a path without ".xml", a file that cannot be read, is
  // larger than 64 MiB, is not valid UTF-8 after an optional byte-order mark, holds a NUL, nests
  // elements deeper than 256 levels or does not parse. An item name, attribute name or value
  // longer than 65535 UTF-8 bytes or UTF-16 units is not supported: that entry is skipped (with
  // its short key) and the load goes on. Load and save of one table wait for each other.
  bool LoadFromXml(const std::string& path);
  // Writes every key that holds a blank back as attributes of "item" elements (UTF-8, no
  // byte-order mark, four blanks of indentation, CR LF line ends on every target). Entries whose
  // texts are too long (see LoadFromXml) are left out. The file is replaced through a temporary
  // file beside it when the folder allows it. True when the path was accepted (contains ".xml"),
  // even if the file could not be written.
  bool SaveToXml(const std::string& path);
  // The same two steps on text in memory: LoadFromXmlText takes the file's bytes (the checks of
  // LoadFromXml after the path's); PrintXml gives the bytes SaveToXml writes.
  bool LoadFromXmlText(std::string text);
  std::string PrintXml();

  // Lookup, Add, Remove and SetInt are thread-safe: each takes the table's lock for its own work
  // and releases it before it prompts. Keys compare exactly (case-sensitive).
  //
  // The stored value, or nullptr (after the prompt "Couldn't find <key> in var_container") when
  // the key is missing. The pointer stays valid until the key is removed or replaced or the table
  // is destroyed; it is used without the lock, which is safe for a table nobody changes.
  const std::string* Lookup(const std::string& key);
  // Lookup, then the value with blanks (U+0020 only) cut from both ends, read as an optional sign
  // and decimal digits up to the first other character (saturating at the 32-bit range); 0 for a
  // missing key (after the prompt) or no digits.
  int32_t LookupInt(const std::string& key);
  // False (after the prompt "Couldn't add <key> twice to var_container") when the key is already
  // present; the old value stays.
  bool Add(const std::string& key, const std::string& value);
  // True when the key was present; no prompt when it is not.
  bool Remove(const std::string& key);
  // Remove, then Add of the decimal text; returns what Remove returned. Takes the lock twice, so
  // another thread may see the key missing in between.
  bool SetInt(const std::string& key, int32_t value);

  // Number of entries (for tests and tools).
  size_t size();
  // Copy of all entries (for tests and tools).
  std::map<std::string, std::string> Snapshot();
  // Copy of all entries in the table's own key order: UTF-16 code units, the order SaveToXml
  // writes them in.
  std::vector<std::pair<std::string, std::string>> Entries();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The launcher's process-wide string table ("launcher\launcher_table.xml"), owned by start-up.
// Null until start-up installs one.
var_container* LauncherTable();
void SetLauncherTable(var_container* table);
bool LauncherTableLoaded();
void SetLauncherTableLoaded(bool loaded);

// The text of a key of the launcher table, or "" when there is no table or no such key (a missing
// key is prompted for, as Lookup does).
std::string TableText(const std::string& key);
