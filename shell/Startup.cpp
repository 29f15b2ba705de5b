#include "shell/Startup.h"

#include "platform/Env.h"
#include "text/ErrorPrompt.h"

namespace shell {

std::string ArgumentText(const std::string& commandLine) {
  size_t i = 0;
  const size_t n = commandLine.size();
  if (i < n && commandLine[i] == '"') {
    ++i;
    while (i < n && commandLine[i] != '"') ++i;
    if (i < n) ++i;
  } else {
    while (i < n && static_cast<unsigned char>(commandLine[i]) > ' ') ++i;
  }
  while (i < n && static_cast<unsigned char>(commandLine[i]) <= ' ') ++i;
  return commandLine.substr(i);
}

std::vector<std::string> SplitStartArguments(const std::string& arguments) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= arguments.size()) {
    size_t comma = arguments.find(',', start);
    if (comma == std::string::npos) comma = arguments.size();
    if (comma > start) tokens.push_back(arguments.substr(start, comma - start));
    start = comma + 1;
  }
  return tokens;
}

uint32_t ParseProcessId(const std::string& token) {
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;  // no process has such an id
  }
  return static_cast<uint32_t>(value);
}

StartPlan PlanStart(const std::vector<std::string>& tokens) {
  StartPlan plan;
  plan.parameters.hidden = false;
  plan.parameters.HiddenStartDelay = kDefaultHiddenStartDelayMs;
  if (tokens.size() == 2) {
    plan.mode = StartMode::kReplacement;
    plan.target = tokens[0];
    plan.processId = ParseProcessId(tokens[1]);
  } else if (tokens.size() == 1 && tokens[0] == "-s") {
    plan.mode = StartMode::kHidden;
    plan.parameters.hidden = true;
  } else if (tokens.size() == 1) {
    plan.mode = StartMode::kHiddenAfterProcess;
    plan.processId = ParseProcessId(tokens[0]);
    plan.parameters.hidden = true;
    plan.parameters.HiddenStartDelay = kAfterProcessHiddenStartDelayMs;
  }
  return plan;
}

void WaitForProcessToEnd(uint32_t processId) {
  platform::Env* env = platform::GetEnv();
  if (processId == 0 || processId == env->CurrentProcessId()) return;
  env->WaitForProcess(processId, -1);
}

bool ReplaceProgram(const std::string& source, const std::string& target, uint32_t oldProcessId) {
  platform::Env* env = platform::GetEnv();
  WaitForProcessToEnd(oldProcessId);
  // The new program is copied beside the old one first and then moved over it, so that a copy
  // cut short (a full disk, a killed process) never leaves a broken launcher behind. The old file
  // may stay locked for a moment after its process is gone (a virus scanner, the system's image
  // cache), so a failed step is retried; one that keeps failing (a file that can never be
  // written) is put to the player instead of being retried silently forever.
  const std::string staging = target + ".new";
  bool staged = false;
  uint64_t periodStart = env->TickMs();
  for (;;) {
    if (!staged) staged = env->CopyFile(source, staging);
    if (staged && env->MoveFile(staging, target)) break;
    const uint32_t error = platform::LastError();
    if (env->TickMs() - periodStart >= kReplacePatienceMs) {
      // No ends the process inside the prompt, so the staging copy goes first.
      env->DeleteFile(staging);
      staged = false;
      platform::SetLastError(error);
      ShowErrorPrompt("The launcher program %s could not be replaced.\r\n", target.c_str());
      periodStart = env->TickMs();
    }
    env->SleepMs(kReplaceRetryMs);
  }
  // The replaced program is started as a program, not handed to the shell's file associations,
  // and with this process's own rights, which are those of the launcher that asked for the
  // replacement. It starts in visible mode.
  return env->StartProcess(target, std::string(), std::string(), nullptr);
}

bool RunReplacement(const StartPlan& plan) {
  return ReplaceProgram(platform::GetEnv()->ModulePath(), plan.target, plan.processId);
}

StartOutcome ProcessStartArguments(const std::string& arguments, StartParameters* parameters) {
  const StartPlan plan = PlanStart(SplitStartArguments(arguments));
  if (plan.mode == StartMode::kReplacement) {
    RunReplacement(plan);
    return StartOutcome::kEnd;
  }
  if (plan.mode == StartMode::kHiddenAfterProcess) WaitForProcessToEnd(plan.processId);
  *parameters = plan.parameters;
  return StartOutcome::kContinue;
}

}  // namespace shell
