// Runs one external program from the tool folder and turns its outcome into
// result bytes and an error whose message callers search for fixed phrases.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace img {

// What ends a program run early, handed to every run by its caller (whatever
// thread the run happens on): a deadline after which it is killed, and a flag
// that kills it at once when set (restore or removal of the image being
// compressed). The flag must outlive the run. Default: no limit.
struct RunLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: no time limit
  const std::atomic<bool>* cancel = nullptr;                      // none: not cancellable
};

// Kills every running program and refuses new runs from now on; for shutdown.
void StopAllTools();

// Forks a small watcher process that outlives nothing: when the service ends in
// any way (a crash, SIGKILL), it kills the process groups of the programs that
// were running, helpers they started included (the kernel's parent-death
// signal reaches only the programs themselves). Call once, first thing in
// main, before any thread exists. Without it runs still work.
void StartToolReaper();

// The texts of a run that was stopped from outside; callers tell them apart by identity.
extern const util::Error ErrorToolTimeout;    // "killed: time limit exceeded"
extern const util::Error ErrorToolCancelled;  // "killed: cancelled"

// The outcome of one run, for recipes that need the exit code beside the text.
struct ToolRun {
  std::string out;      // captured standard output
  std::string err;      // captured standard error
  int exitCode = -1;    // the exit code; -1 when killed or never started
  util::Error error;    // as Execute's error (below); Ok only for exit 0 with empty stderr
};

// As Execute, with the exit code kept.
ToolRun RunTool(const std::string& binDir, const std::string& name, const std::vector<std::string>& args,
                const RunLimits& limits);
// A run in Execute's shape: stdout on success; a clean exit with chatter on
// stderr hands that text back beside the error; any other failure no bytes.
inline util::Result<std::string> AsResult(ToolRun run) {
  if (run.error.Ok()) return {std::move(run.out), {}};
  if (run.exitCode == 0) return {std::move(run.err), run.error};
  return {std::string(), run.error};
}

// Runs BinDir/NAME.exe (BinDir = `binDir`, the tool folder) with `args`, each handed
// over as one argument, unchanged, with no shell in between. The program runs
// with BinDir as its working directory, the service's environment, standard
// input reading from /dev/null, and no descriptors of the service other than
// its own standard streams. Its standard output and standard error are each
// captured whole (drained together, so a program filling both never blocks).
// The program leads a process group of its own, and the kernel kills it when
// the thread that started it (and so the service) dies. The run ends early,
// the whole group killed, when the deadline of `limits` passes
// (ErrorToolTimeout), its cancel flag is set or StopAllTools was called
// (ErrorToolCancelled).
//
// A relative BinDir is taken relative to the service's working directory at
// the time of the call (so the default "src" means ./src), both for finding
// the program and for the program's working directory.
//
// Result, first matching row:
//   exit 0, empty stderr     -> stdout bytes, no error
//   exit 0, stderr written   -> stderr bytes, error whose message is the stderr text
//   exit N != 0, stderr      -> no bytes, error "exit status N|<stderr text>"
//   exit N != 0, no stderr   -> no bytes, error "exit status N"
//   killed by a signal       -> as the two rows above with "signal: <name>" (e.g.
//                               "signal: killed") in place of "exit status N"
//   cannot start or wait     -> no bytes, "spawn PATH: <reason>" / "wait PATH: <reason>"
// Every error way out writes one error-level log line
// "[cmd] <BinDir/NAME.exe>: <error message>" with the fields "std" (captured
// stdout) and "err" (captured stderr). Files the program wrote are left as
// they are. Safe to call from several threads at once; takes no lock.
util::Result<std::string> Execute(const std::string& binDir, const std::string& name,
                                  const std::vector<std::string>& args, const RunLimits& limits);

}  // namespace img
