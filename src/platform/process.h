// The service process's own platform matters: its command line, its user's
// folders, its stop requests and its resource limits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace util {

// The command-line arguments after the program name, in UTF-8.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The folder that holds the running program's file, however it was started
// (a shortcut, another working directory, a link to it on POSIX: the file the
// link leads to); "" when the system cannot say.
std::string ExecutableDir();

// The user's home folder: $HOME when it is an absolute path, else the user
// database's entry; %USERPROFILE% on Windows. "" when there is none.
std::string UserHomeDir();
// The user's own folder for programs' lasting state: $XDG_STATE_HOME when it
// is an absolute path, else .local/state in UserHomeDir(); %LOCALAPPDATA% on
// Windows, which only its user (and the administrators) may open. "" when
// there is none.
std::string UserStateDir();

// Keeps the stop requests (SIGTERM and SIGINT; Ctrl-C, Ctrl-Break and the
// console closing on Windows) away from every thread but one of ours. Call
// first thing in main, before any thread exists.
void BlockStopRequests();
// Calls `onStop` with the request's name ("SIGINT", "SIGTERM") on a thread of
// its own when the first stop request arrives. Call once.
void OnStopRequest(std::function<void(const char* name)> onStop);

// Raises the open-files limit as far as the system allows, where there is
// one, and returns the limit (sockets included).
size_t RaiseOpenFileLimit();

// Lowers the calling thread's scheduling priority a little, once per thread
// (later calls do nothing): bulk file work (walks, digests, copies, serving
// whole pictures) then gives way to the short requests a front end waits on
// when the processor is short. It costs nothing when the processor is free.
// It cannot be raised again without privileges: call it only on threads that
// do such work for the rest of their lives.
void LowerThreadPriority();

// Has the allocator give large blocks (a list answer runs to megabytes) back to
// the system when they are freed, rather than keep them for later. Call at start.
void KeepHeapSmall();

// `bytes` of zeroed memory whose pages are all made present at once: one system
// call instead of a fault per page, which on some virtual machines costs tens
// of microseconds each. Never given back; nullptr when there is none.
void* PresentPages(size_t bytes);
// Makes the pages of a block about to be filled present at once, for the same
// reason; where the system cannot, they fault in as they are written.
void MakePresent(void* block, size_t bytes);
// At least `*bytes` of uninitialised memory for a large work array, to be given
// back with std::free; *bytes becomes how much it is. Each 4 KiB page first
// touched costs a page fault, which on a virtual machine can cost more than
// the work done on the page: where the system has huge pages, a block of
// 256 KiB or more is rounded up to whole 2 MiB pages and asked to be backed by
// them. nullptr when there is no memory.
void* AllocateWorkArray(size_t* bytes);

}  // namespace util
