#include "text/var_container.h"

#include <tinyxml.h>

#include <atomic>
#include <climits>
#include <unordered_map>

#include "platform/Env.h"
#include "platform/ReplaceFile.h"
#include "platform/Text.h"
#include "text/ErrorPrompt.h"
#include "text/XmlNesting.h"

namespace {

// The XML library is recursive in the nesting of elements; a document nested deeper than this is
// refused before it is handed over, so that no file can exhaust the stack. The table format
// needs two levels.
constexpr int kMaxXmlDepth = 256;
// The string table and the game's configuration are small files.
constexpr uint64_t kMaxXmlBytes = 64u << 20;

// An attribute name the XML library reads back: a letter, '_' or non-ASCII character first, then
// those, digits, '-', '.' and ':'.
bool IsAttributeName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool letter = c >= 127 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

// Texts the conversion workspace cannot hold are not supported.
bool FitsWorkspace(const std::string& utf8) {
  return utf8.size() <= 65535 && platform::Utf8ToUtf16(utf8).size() <= 65535;
}

bool ReadFile(const std::string& path, std::string* bytes) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kRead, platform::kShareRead | platform::kShareWrite,
                                           platform::Disposition::kOpenExisting);
  if (!file) return false;
  uint64_t size = 0;
  if (!file->Size(&size) || size > kMaxXmlBytes) return false;
  bytes->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  return size == 0 || (file->Read(&(*bytes)[0], bytes->size(), &got) && got == bytes->size());
}

}  // namespace

struct var_container::Impl {
  struct Entry {
    std::string key;    // UTF-8, as added
    std::string value;  // UTF-8; Lookup hands out its address
  };
  std::mutex mutex;  // guards entries
  // Keys ordered by UTF-16 code units, the order the table is written in.
  std::map<std::u16string, Entry> entries;
  std::mutex fileMutex;  // serialises LoadFromXml and SaveToXml of this table
};

var_container::var_container() : impl_(new Impl) {}
var_container::~var_container() = default;

bool var_container::LoadFromXml(const std::string& path) {
  if (path.find(".xml") == std::string::npos) return false;
  std::string text;
  if (!ReadFile(path, &text)) return false;
  return LoadFromXmlText(std::move(text));
}

bool var_container::LoadFromXmlText(std::string text) {
  std::lock_guard<std::mutex> fileLock(impl_->fileMutex);
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  // The XML library reads past the end of its input on a UTF-8 sequence cut at the end, stops at
  // a NUL and recurses once per level of nesting: it only ever sees complete, NUL-free UTF-8 of
  // bounded depth.
  if (!platform::IsValidUtf8(text) || text.find('\0') != std::string::npos) return false;
  if (XmlNestingDepth(text) > kMaxXmlDepth) return false;

  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return false;
  const TiXmlElement* root = document.FirstChildElement("root");
  if (!root || !root->FirstChildElement()) return false;
  // A short key is an item's name alone, and a name may hold a blank: "a b" is then both the
  // short key of the item "a b" and the key of attribute "a" of the item "b". Saving writes such a
  // key as that attribute, and which of the two a load keeps would then depend on the order of the
  // items, so a save and a load could change its value. The attribute keys are therefore added
  // first, and a short key only where no attribute key has the same text.
  std::vector<std::pair<std::string, std::string>> shortKeys;
  for (const TiXmlElement* item = root->FirstChildElement(); item; item = item->NextSiblingElement()) {
    const char* name = item->Attribute("name");
    if (!name) continue;
    const std::string itemName = name;
    if (!FitsWorkspace(itemName)) continue;
    for (const TiXmlAttribute* a = item->FirstAttribute(); a; a = a->Next()) {
      const std::string attribute = a->Name();
      const std::string value = a->Value();
      if (!FitsWorkspace(attribute) || !FitsWorkspace(value)) continue;
      Add(attribute + " " + itemName, value);
      if (attribute == "value") shortKeys.emplace_back(itemName, value);
    }
  }
  for (const auto& entry : shortKeys) Add(entry.first, entry.second);
  return true;
}

bool var_container::SaveToXml(const std::string& path) {
  if (path.find(".xml") == std::string::npos) return false;
  const std::string text = PrintXml();
  std::lock_guard<std::mutex> fileLock(impl_->fileMutex);
  platform::ReplaceFileContents(path, text);  // a file that cannot be written is skipped silently
  return true;
}

std::string var_container::PrintXml() {
  std::lock_guard<std::mutex> fileLock(impl_->fileMutex);
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  TiXmlElement* root = new TiXmlElement("root");
  document.LinkEndChild(root);
  {
    std::unordered_map<std::string, TiXmlElement*> items;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& e : impl_->entries) {
      const std::string& key = e.second.key;
      const size_t blank = key.find(' ');
      if (blank == std::string::npos) continue;  // short keys are implied by "value" attributes
      const std::string attribute = key.substr(0, blank);
      const std::string name = key.substr(blank + 1);
      if (!FitsWorkspace(attribute) || !FitsWorkspace(name) || !FitsWorkspace(e.second.value)) continue;
      // A short key whose name holds a blank looks like an attribute key; where its first word
      // cannot be an attribute name, writing it would make the whole file unreadable.
      if (!IsAttributeName(attribute)) continue;
      // The first item whose "name" is this name; every item made here has a name of its own.
      TiXmlElement*& item = items[name];
      if (!item) {
        item = new TiXmlElement("item");
        item->SetAttribute("name", name);
        root->LinkEndChild(item);
      }
      item->SetAttribute(attribute, e.second.value);
    }
  }
  // Every target writes CR LF, as the text-mode file of the Windows build does.
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\r\n");
  document.Accept(&printer);
  return printer.Str();
}

const std::string* var_container::Lookup(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->entries.find(platform::Utf8ToUtf16(key));
    if (it != impl_->entries.end()) return &it->second.value;
  }
  ShowErrorPrompt("Couldn't find <%s> in var_container", key.c_str());
  return nullptr;
}

int32_t var_container::LookupInt(const std::string& key) {
  const std::string* value = Lookup(key);
  if (!value) return 0;
  size_t b = 0, e = value->size();
  while (b < e && (*value)[b] == ' ') ++b;
  while (e > b && (*value)[e - 1] == ' ') --e;
  bool negative = false;
  if (b < e && ((*value)[b] == '-' || (*value)[b] == '+')) negative = (*value)[b++] == '-';
  int64_t n = 0;
  for (; b < e && (*value)[b] >= '0' && (*value)[b] <= '9'; ++b) {
    n = n * 10 + ((*value)[b] - '0');
    if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;  // saturate
  }
  if (negative) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

bool var_container::Add(const std::string& key, const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->entries.emplace(platform::Utf8ToUtf16(key), Impl::Entry{key, value}).second) return true;
  }
  ShowErrorPrompt("Couldn't add <%s> twice to var_container", key.c_str());
  return false;
}

bool var_container::Remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->entries.erase(platform::Utf8ToUtf16(key)) != 0;
}

bool var_container::SetInt(const std::string& key, int32_t value) {
  const bool removed = Remove(key);
  Add(key, std::to_string(value));
  return removed;
}

size_t var_container::size() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->entries.size();
}

std::map<std::string, std::string> var_container::Snapshot() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::map<std::string, std::string> copy;
  for (const auto& e : impl_->entries) copy.emplace(e.second.key, e.second.value);
  return copy;
}

std::vector<std::pair<std::string, std::string>> var_container::Entries() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::pair<std::string, std::string>> copy;
  copy.reserve(impl_->entries.size());
  for (const auto& e : impl_->entries) copy.emplace_back(e.second.key, e.second.value);
  return copy;
}

// --- the launcher's table -----------------------------------------------------------------------

namespace {
std::atomic<var_container*> g_launcherTable{nullptr};
std::atomic<bool> g_launcherTableLoaded{false};
}  // namespace

var_container* LauncherTable() { return g_launcherTable.load(); }
void SetLauncherTable(var_container* table) { g_launcherTable.store(table); }
bool LauncherTableLoaded() { return g_launcherTableLoaded.load(); }
void SetLauncherTableLoaded(bool loaded) { g_launcherTableLoaded.store(loaded); }

std::string TableText(const std::string& key) {
  var_container* table = LauncherTable();
  if (!table) return std::string();
  const std::string* text = table->Lookup(key);
  return text ? *text : std::string();
}
