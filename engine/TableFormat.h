// Texts of the launcher's string table used as formats for engine messages. The table is a file
// of the installation, so a text is used as a format only when its conversions are exactly the
// arguments given; any other text is shown followed by the arguments.
#pragma once

#include <string>
#include <vector>

namespace engine {

// Fills the "%s" conversions of `format` with `args` in order ("%%" gives "%"). When the format's
// conversions are not exactly one "%s" per argument, the result is the format with "%%" reduced,
// followed by ": " and the arguments separated by blanks.
std::string FillTextFormat(const std::string& format, const std::vector<std::string>& args);

// FillTextFormat on the launcher table's text for `key` (the key itself when the table has none).
std::string TableMessage(const std::string& key, const std::vector<std::string>& args = {});

// ShowErrorPrompt with TableMessage(key, args). systemError: a system call failed just before,
// and the thread's last error is shown with the message; otherwise no stale error text is shown.
void ShowTableError(const std::string& key, const std::vector<std::string>& args = {}, bool systemError = false);

}  // namespace engine
