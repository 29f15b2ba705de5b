// The main of every test program: prompts nobody scripted fail the test instead of blocking, and
// "the program ends at once" unwinds the test instead of ending the program.
#include <gtest/gtest.h>

#include "platform/Prompter.h"
#include "tests/support/TestSupport.h"

namespace {
class UnexpectedPrompter : public platform::Prompter {
 public:
  platform::Answer Ask(const platform::Prompt& prompt) override {
    ADD_FAILURE() << "unexpected prompt: [" << prompt.caption << "] " << prompt.text;
    return platform::DeclineAnswer(prompt.buttons);
  }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static UnexpectedPrompter prompter;
  platform::SetPrompter(&prompter);
  platform::SetEndProcessHookForTesting([](int code) { throw testing_support::ProcessEnded(code); });
  return RUN_ALL_TESTS();
}
