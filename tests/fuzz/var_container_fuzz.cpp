// The string table and the game's configuration file are XML read with TinyXML. Feeds arbitrary
// bytes to var_container and checks:
// - that the nesting measure never reads less than the depth TinyXML itself reaches (its parser
//   recurses per level, so an under-measure would let a deep file exhaust the stack);
// - that a table that loaded prints and loads back to the same entries.
#include <tinyxml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Prompter.h"
#include "platform/Text.h"
#include "text/XmlNesting.h"
#include "text/var_container.h"

namespace {
class AnswerYes : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt&) override { return platform::Answer::kYes; }
};

// Depth of the element tree TinyXML built, without recursion.
int TreeDepth(const TiXmlNode* top) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack;
  for (const TiXmlNode* n = top->FirstChild(); n; n = n->NextSibling()) stack.emplace_back(n, 1);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->ToElement()) continue;
    if (depth > deepest) deepest = depth;
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) stack.emplace_back(c, depth + 1);
  }
  return deepest;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static AnswerYes prompter;
  static bool ready = [] {
    platform::SetPrompter(&prompter);
    return true;
  }();
  (void)ready;
  std::string text(reinterpret_cast<const char*>(data), size);

  if (platform::IsValidUtf8(text) && text.find('\0') == std::string::npos) {
    const int measured = XmlNestingDepth(text);
    if (measured <= 2000) {  // shallow enough to hand to TinyXML here
      TiXmlDocument document;
      document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
      if (TreeDepth(&document) > measured) __builtin_trap();
    }
  }

  var_container table;
  if (!table.LoadFromXmlText(text)) return 0;
  const std::string printed = table.PrintXml();
  if (!platform::IsValidUtf8(printed)) __builtin_trap();
  // Every "attribute name" entry comes back with its value. (Short keys that hold a blank are
  // written as if they were attribute keys, so the reloaded table may hold more.)
  var_container again;
  const bool reloaded = again.LoadFromXmlText(printed);
  const std::map<std::string, std::string> second = again.Snapshot();
  for (const auto& e : table.Entries()) {
    if (e.first.find(' ') == std::string::npos) continue;
    if (e.first.size() > 65535 || e.second.size() > 65535) continue;  // not kept by design
    auto it = second.find(e.first);
    if (!reloaded || it == second.end() || it->second != e.second) __builtin_trap();
  }
  return 0;
}
