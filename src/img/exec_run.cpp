// A tool run's portable part: what stops a run, where the
// program and its working folder are, and how its end becomes the result.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "img/exec.h"
#include "img/exec_child.h"
#include "platform/fs.h"
#include "util/log.h"
#include "util/path.h"

namespace img {

const util::Error ErrorToolTimeout = util::Error::New("killed: time limit exceeded");
const util::Error ErrorToolCancelled = util::Error::New("killed: cancelled");

namespace {

std::atomic<bool> gStopAll{false};

}  // namespace

namespace child {

util::Error StopReason(const RunLimits& limits) {
  if (limits.cancel && limits.cancel->load()) return ErrorToolCancelled;
  if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) return ErrorToolTimeout;
  if (gStopAll.load()) return ErrorToolCancelled;
  return {};
}

bool StoppingAll() { return gStopAll.load(); }

}  // namespace child

void StopAllTools() { gStopAll.store(true); }

ToolRun RunTool(const std::string& binDir, const std::string& name, const std::vector<std::string>& args,
                const RunLimits& limits) {
  const std::string exe = util::path::Join(binDir, name + ".exe");
  // A relative BinDir is taken from the service's working directory; the
  // program's own working directory is BinDir.
  const std::string dir = util::path::Clean(util::Absolute(binDir));
  const std::string absExe = util::path::Join(dir, name + ".exe");

  ToolRun run;
  util::Error failure;
  for (const auto& a : args) {
    // The system call would see a shorter argument than the one we checked.
    if (a.find('\0') != std::string::npos) failure = util::Error::Errno("spawn", exe, EINVAL);
  }
  if (failure.Ok()) {
    child::Outcome o = child::Run(absExe, dir, args, run.out, run.err, limits);
    if (!o.started.Ok()) {
      failure = o.started;
    } else if (!o.MayWait()) {
      failure = o.drained;
    } else if (!o.waited.Ok()) {
      failure = o.waited;
    } else if (o.Killed()) {
      failure = o.drained;
    } else if (o.exited && o.exitCode == 0) {
      run.exitCode = 0;
      if (run.err.empty()) return run;
      failure = util::Error::New(run.err);
    } else {
      if (o.exited) run.exitCode = o.exitCode;
      std::string m = o.status;
      if (!run.err.empty()) m += "|" + run.err;
      failure = util::Error::New(std::move(m));
    }
  }
  util::log::Error("[cmd] " + exe + ": " + failure.Message(), {{"std", run.out}, {"err", run.err}});
  run.error = failure;
  return run;
}

util::Result<std::string> Execute(const std::string& binDir, const std::string& name,
                                  const std::vector<std::string>& args, const RunLimits& limits) {
  return AsResult(RunTool(binDir, name, args, limits));
}

}  // namespace img
