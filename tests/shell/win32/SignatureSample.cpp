// The program that the signature tests sign, damage and start.
//   signature_sample                         leaves "<own path>.ran" and ends
//   signature_sample start PROGRAM [LIST]    starts PROGRAM through StartVerifiedProgram with the
//                                            ";"-separated thumbprint LIST as extra signers and
//                                            leaves "<own path>.result": "started" or the reason
//   signature_sample own                     leaves "<own path>.own": its own signer thumbprint
#include <cstring>
#include <string>

#include "platform/CodeSignature.h"
#include "platform/Env.h"

namespace {
void Leave(const std::string& path, const std::string& text) {
  auto file = platform::GetEnv()->OpenFile(path, platform::kWrite, platform::kShareRead,
                                           platform::Disposition::kCreateAlways);
  size_t put = 0;
  if (file && !text.empty()) file->Write(text.data(), text.size(), &put);
}
}  // namespace

int main(int argc, char** argv) {
  const std::string self = platform::GetEnv()->ModulePath();
  if (argc >= 3 && std::strcmp(argv[1], "start") == 0) {
    std::string why;
    const auto extra = platform::ParseThumbprintList(argc >= 4 ? argv[3] : "");
    const bool started = platform::StartVerifiedProgram(argv[2], "", "", extra, nullptr, &why);
    Leave(self + ".result", started ? "started" : "refused: " + why);
    return started ? 0 : 2;
  }
  if (argc >= 2 && std::strcmp(argv[1], "own") == 0) {
    Leave(self + ".own", platform::OwnSignerThumbprint());
    return 0;
  }
  Leave(self + ".ran", "ran");
  return 0;
}
