// A thread-safe dictionary of texts filled from, and written back to, a small XML file: the
// launcher's string table, and the game's configuration file in the setup dialog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class var_container {
 public:
  var_container();
  ~var_container();
  var_container(const var_container&) = delete;
  var_container& operator=(const var_container&) = delete;

  // Adds the items of the file's "root" element (keys "attribute name" and, for "value", the
  // name alone). True when the file was read and its root has at least one child element.
  // Does not clear existing entries. Not to be run concurrently with SaveToXml on one table.
  bool LoadFromXml(const std::string& path);
  // Writes every key that holds a blank back as attributes of "item" elements. True when the path
  // was accepted (contains ".xml"), even if the file could not be written.
  bool SaveToXml(const std::string& path);

  // The stored value, or nullptr (after a prompt) when the key is missing. The pointer stays valid
  // until the key is removed or replaced or the table is destroyed. Thread-safe.
  const std::string* Lookup(const std::string& key);
  // Lookup, then the leading integer after trimming blanks; 0 for a missing key or no digits.
  int32_t LookupInt(const std::string& key);
  // False (after a prompt) when the key is already present; the old value stays.
  bool Add(const std::string& key, const std::string& value);
  bool Remove(const std::string& key);
  // Remove, then Add of the decimal text; returns what Remove returned.
  bool SetInt(const std::string& key, int32_t value);

  // Number of entries (for tests and tools).
  size_t size();
  // Copy of all entries in key order (for tests and tools).
  std::map<std::string, std::string> Snapshot();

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
