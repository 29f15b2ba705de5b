/*
 * Checks the prompt that ShowErrorPrompt builds, what the Yes and No answers lead to, and how
 * ConsolePrompter words such a prompt on a terminal. The ShowErrorPrompt tests install a
 * ScriptedPrompter, queue an answer, set the last error and then make the call, since the last
 * error decides whether a system part is added. ConsolePrompter is called directly and writes to a
 * temporary file that the test reads back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/ConsolePrompter.h"
#include "platform/Env.h"
#include "platform/Prompter.h"
#include "text/ErrorPrompt.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_support::ProcessEnded;
using testing_support::ScriptedPrompter;

// Shows the message with the given last error and answers Yes; returns the prompt shown.
platform::Prompt ShowAndAnswerYes(const std::string& message, uint32_t lastError = 0) {
  // The prompter lives only for this call, so repeated calls in one test each see a single prompt.
  // The message is passed through "%s", which keeps percent signs in it from being read as
  // formats.
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kYes);
  platform::SetLastError(lastError);
  ShowErrorPrompt("%s", message.c_str());
  EXPECT_EQ(prompter.prompts().size(), 1u);
  return prompter.prompts().empty() ? platform::Prompt() : prompter.prompts()[0];
}

TEST(ErrorPrompt, TextCaptionAndButtonsWithoutLastError) {
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kYes);
  platform::SetLastError(0);
  ShowErrorPrompt("Couldn't open file : %s (%d)", "data\\map.cpk", 7);
  ASSERT_EQ(prompter.prompts().size(), 1u);
  const platform::Prompt p = prompter.prompts()[0];
  EXPECT_EQ(p.text, "Couldn't open file : data\\map.cpk (7)\r\nContinue?");
  EXPECT_EQ(p.caption, " Message:");
  EXPECT_EQ(p.buttons, platform::Buttons::kYesNo);
  EXPECT_EQ(p.icon, platform::Icon::kExclamation);
}

TEST(ErrorPrompt, LastErrorAddsCodeAndSystemTextVerbatim) {
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kYes);
  const uint32_t code = platform::ErrorFileNotFound();
  // Fetched before SetLastError, so that no other platform call comes between setting the code and
  // showing the prompt.
  const std::string systemText = platform::SystemErrorText(code);
  ASSERT_FALSE(systemText.empty());
  platform::SetLastError(code);
  ShowErrorPrompt("WSAStartup failed\r\n");
  ASSERT_EQ(prompter.prompts().size(), 1u);
  // The message's own line break is kept and the separator follows it, which leaves an empty line
  // before SystemCode.
  EXPECT_EQ(prompter.prompts()[0].text,
            "WSAStartup failed\r\n\r\nSystemCode:" + std::to_string(code) + " Info:" + systemText + "\r\nContinue?");
}

TEST(ErrorPrompt, NoEndsTheProcessAndYesReturns) {
  ScriptedPrompter prompter;
  prompter.Expect(platform::Answer::kNo);
  platform::SetLastError(0);
  // The No answer reaches the end-process hook, which throws here instead of ending the program.
  // The prompt is still recorded, hence two at the end.
  EXPECT_THROW(ShowErrorPrompt("FailInWriteToCPK"), ProcessEnded);
  prompter.Expect(platform::Answer::kYes);
  EXPECT_NO_THROW(ShowErrorPrompt("FailInWriteToCPK"));
  EXPECT_EQ(prompter.prompts().size(), 2u);
}

TEST(ErrorPrompt, MessagesAreCutAt1023Characters) {
  // "\r\nContinue?" is added after the cut and does not count: 2000 characters shrink to 1023,
  // while exactly 1023 pass unchanged.
  EXPECT_EQ(ShowAndAnswerYes(std::string(2000, 'x')).text, std::string(1023, 'x') + "\r\nContinue?");
  EXPECT_EQ(ShowAndAnswerYes(std::string(1023, 'y')).text, std::string(1023, 'y') + "\r\nContinue?");
  // The limit counts UTF-16 units, and a character outside the BMP is never cut in half.
  EXPECT_EQ(ShowAndAnswerYes(std::string(1022, 'z') + "\xF0\x9F\x98\x80").text, std::string(1022, 'z') + "\r\nContinue?");
  // With a last error the whole text before "Continue?" keeps to the limit (here the cut falls
  // inside the system text).
  const uint32_t code = platform::ErrorFileNotFound();
  // 1000 characters, the line break (2), "SystemCode:" (11), a one-digit code and " Info:" (6)
  // make 1020, which leaves 3 for the system text.
  const std::string text = ShowAndAnswerYes(std::string(1000, 'w'), code).text;
  const std::string expected =
      (std::string(1000, 'w') + "\r\nSystemCode:" + std::to_string(code) + " Info:" + platform::SystemErrorText(code))
          .substr(0, 1023) +
      "\r\nContinue?";
  EXPECT_EQ(text, expected);
}

}  // namespace

namespace {

TEST(ConsolePrompterTest, TerminalTextsSayInWordsWhatTheDialogLabels) {
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  platform::ConsolePrompter prompter(false, stdin, out);
  platform::Prompt prompt;
  prompt.caption = " Message:";
  prompt.buttons = platform::Buttons::kYesNo;
  prompt.text = "CE_CANNOT_READ_DISC_FILE\r\nSystemCode:5 Info:Input/output error\r\nContinue?";
  EXPECT_EQ(prompter.Ask(prompt), platform::Answer::kNo);
  // Besides going back to the start, C requires a repositioning call between writing to a stream
  // and reading from it.
  std::rewind(out);
  char buffer[512] = {0};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  std::fclose(out);
  const std::string text(buffer, n);
  EXPECT_NE(text.find("cannot read the file\nsystem error 5: Input/output error\nContinue?"), std::string::npos) << text;
  // The labels have to be replaced, not just explained: neither the raw SystemCode label nor the
  // CE_ name may remain anywhere in the output.
  EXPECT_EQ(text.find("SystemCode"), std::string::npos) << text;
  EXPECT_EQ(text.find("CE_"), std::string::npos) << text;
}

}  // namespace
