// Between a tool run's portable part (img/exec_run.cpp) and the platform's
// process side (img/exec.cpp, img/exec_windows.cpp). Include from img/ only.
#pragma once

#include <string>
#include <vector>

#include "img/exec.h"
#include "util/error.h"

namespace img::child {

// Why a running program must be killed now: ErrorToolCancelled once the
// run's cancel flag is set or StopAllTools was called, ErrorToolTimeout once
// its deadline has passed; else success.
util::Error StopReason(const RunLimits& limits);
// Whether StopAllTools was called: no program may start any more.
bool StoppingAll();

// How one run went.
struct Outcome {
  util::Error started;  // "spawn PATH: ..." when the program could not be started
  util::Error drained;  // what ended the reading early: a StopReason, or "poll PATH: ..."
  util::Error waited;   // "wait PATH: ..." when its end could not be learnt
  bool exited = false;  // it exited by itself (not killed by a signal), with exitCode
  int exitCode = -1;
  std::string status;   // "exit status N", "signal: killed", ...: how it ended

  // Killed from outside (StopReason).
  bool Killed() const { return drained.Is(ErrorToolTimeout) || drained.Is(ErrorToolCancelled); }
  // Started, and read to the end or killed: its end can be waited for.
  bool MayWait() const { return started.Ok() && (drained.Ok() || Killed()); }
};

// Starts the program `exe` (an absolute path) in the folder `dir` with `args`,
// reads its standard output and error into `out` and `err` until it closes
// them, killing it with all it started when StopReason(limits) says so, and
// waits for its end. Each step runs only when the one before went well; the
// wait also follows a kill.
Outcome Run(const std::string& exe, const std::string& dir, const std::vector<std::string>& args, std::string& out,
            std::string& err, const RunLimits& limits);

// Run's steps on a platform's process (Start, Drain, Wait), with `describe`
// filling exited, exitCode and status from the status Wait returns.
template <class Process, class Describe>
Outcome RunSteps(Process& process, const std::string& exe, const std::string& dir,
                 const std::vector<std::string>& args, std::string& out, std::string& err, const RunLimits& limits,
                 Describe describe) {
  Outcome o;
  o.started = process.Start(exe, dir, args);
  if (o.started.Ok()) o.drained = process.Drain(out, err, limits);
  if (!o.MayWait()) return o;
  auto waited = process.Wait();
  o.waited = waited.err;
  if (o.waited.Ok()) describe(waited.value, o);
  return o;
}

}  // namespace img::child
