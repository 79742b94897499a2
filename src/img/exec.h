// Runs one external program from the tool folder and turns its outcome into
// result bytes and an error whose message callers search for fixed phrases.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace img {

// Runs BinDir/NAME.exe (BinDir = conf::CFG.BinDir) with `args`, each handed
// over as one argument, unchanged, with no shell in between. The program runs
// with BinDir as its working directory, the service's environment, standard
// input reading from /dev/null, and no descriptors of the service other than
// its own standard streams. Its standard output and standard error are each
// captured whole (drained together, so a program filling both never blocks),
// and the call waits for it to end without any time limit.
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
util::Result<std::string> Execute(const std::string& name, const std::vector<std::string>& args);

}  // namespace img
