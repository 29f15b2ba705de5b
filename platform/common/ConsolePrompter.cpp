/*
 * Puts prompts to a person on a terminal. Ask prints the caption and the text as reworked by
 * ForTerminal, then repeats a menu built from Choices until a line starts with the first letter of
 * one of the answers. Without anyone to ask, or when the input ends, DeclineAnswer supplies the
 * answer, so the caller is not left waiting.
 */
#include "platform/ConsolePrompter.h"

#include <cctype>
#include <string>
#include <vector>

namespace platform {

namespace {

std::vector<Answer> Choices(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOk: return {Answer::kOk};
    case Buttons::kOkCancel: return {Answer::kOk, Answer::kCancel};
    case Buttons::kYesNo: return {Answer::kYes, Answer::kNo};
    case Buttons::kYesNoCancel: return {Answer::kYes, Answer::kNo, Answer::kCancel};
    case Buttons::kRetryCancel: return {Answer::kRetry, Answer::kCancel};
    case Buttons::kAbortRetryIgnore: return {Answer::kAbort, Answer::kRetry, Answer::kIgnore};
  }
  return {Answer::kOk};
}

// Message boxes break lines with CR LF; a terminal wants LF alone. The error prompt's labels for a
// dialog ("SystemCode:2 Info:...", the short-read code) read as words.
std::string ForTerminal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  const std::string kShortRead = "CE_CANNOT_READ_DISC_FILE";
  if (out.compare(0, kShortRead.size(), kShortRead) == 0) out.replace(0, kShortRead.size(), "cannot read the file");
  const size_t code = out.find("SystemCode:");
  // A missing "SystemCode:" carries npos over to info, so the one test below covers both labels.
  const size_t info = code == std::string::npos ? code : out.find(" Info:", code);
  if (info != std::string::npos) {
    // "SystemCode:2 Info:text" has code 0 and info 12: the number is the 1 character from 11, the
    // rest starts at 18, and the result is "system error 2: text".
    out = out.substr(0, code) + "system error " + out.substr(code + 11, info - code - 11) + ": " + out.substr(info + 6);
  }
  return out;
}

}  // namespace

ConsolePrompter::ConsolePrompter(bool interactive, FILE* in, FILE* out)
    : interactive_(interactive), in_(in), out_(out) {}

Answer ConsolePrompter::Ask(const Prompt& prompt) {
  // Held until the answer is in, so prompts from several threads cannot mix their text or take
  // each other's input.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<Answer> choices = Choices(prompt.buttons);
  std::fprintf(out_, "\n[%s] %s\n", prompt.caption.c_str(), ForTerminal(prompt.text).c_str());
  if (!interactive_ || in_ == nullptr) {
    const Answer answer = DeclineAnswer(prompt.buttons);
    std::fprintf(out_, "  -> %s (no one to answer)\n", AnswerName(answer));
    std::fflush(out_);
    return answer;
  }
  for (;;) {
    std::string menu;
    // The first letter of each name is its key, so the names within one button set must be
    // non-empty and start with different letters.
    for (Answer a : choices) {
      if (!menu.empty()) menu += " / ";
      menu += "(";
      menu += AnswerName(a)[0];
      menu += ")";
      menu += AnswerName(a) + 1;
    }
    std::fprintf(out_, "  %s? ", menu.c_str());
    std::fflush(out_);
    char line[64];
    if (!std::fgets(line, sizeof line, in_)) {
      const Answer answer = DeclineAnswer(prompt.buttons);
      std::fprintf(out_, "%s\n", AnswerName(answer));
      return answer;
    }
    // The cast keeps tolower defined for bytes above 127. An empty line yields the newline,
    // matches nothing and brings the menu back.
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    for (Answer a : choices) {
      if (std::tolower(static_cast<unsigned char>(AnswerName(a)[0])) == first) return a;
    }
  }
}

}  // namespace platform
