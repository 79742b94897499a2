// The process-wide leveled logger.
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "util/strings.h"

namespace util::log {
namespace {

// Filters messages by level, formats them into one coloured line and hands that line to a sink or
// to standard output. Write compares the level first, then takes the lock, computes the elapsed
// seconds and emits; WriteRaw takes the same lock but skips both filter and formatting. The
// clock's start and the sink share that lock, while the level is a separate atomic.
struct State {
  std::mutex mu;
  std::function<void(std::string_view)> sink;  // guarded by mu
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();  // guarded by mu
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

// Atomic so that Write can drop a message below the level without taking the lock.
std::atomic<Level> gLevel{Level::Info};

const char* label(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
  }
  return "INFO";
}

int colour(Level l) {
  switch (l) {
    case Level::Debug: return 37;
    case Level::Info: return 34;
    case Level::Warn: return 33;
    case Level::Error:
    case Level::Fatal: return 31;
  }
  return 34;
}

// The caller must hold the lock. The sink runs under it, so a sink must not log or replace itself.
void emit(State& s, std::string_view text) {
  if (s.sink) {
    s.sink(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace

void Init() {
  std::scoped_lock lock(state().mu);
  state().start = std::chrono::steady_clock::now();
}

void SetLevel(Level level) { gLevel.store(level); }
Level GetLevel() { return gLevel.load(); }

std::string FormatLine(Level level, int64_t elapsedSeconds, std::string_view message, Fields fields) {
  char head[64];
  // Info at 7 seconds gives "  INFO" and "[0007]"; from 10000 seconds on the number simply grows
  // wider.
  std::snprintf(head, sizeof head, "\x1b[%dm%6s\x1b[0m[%04lld] ", colour(level), label(level),
                static_cast<long long>(elapsedSeconds));
  std::string line = head;
  // Messages carry paths and program output from outside: a newline or an
  // escape sequence in them must not forge a line or recolour the console.
  const std::string shown = EscapeControl(message);
  line += shown;
  // Pads by the escaped length in bytes, so that fields line up after short messages; longer ones
  // are not cut.
  if (shown.size() < 25) line.append(25 - shown.size(), ' ');
  // Stable, so fields with the same name keep the order the caller gave them.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  char on[16];
  std::snprintf(on, sizeof on, "\x1b[%dm", colour(level));
  for (const auto& [k, v] : fields) {
    line += ' ';
    line += on;
    line += k;
    line += "\x1b[0m=";
    line += EscapeControl(v);
  }
  line += '\n';
  return line;
}

void Write(Level level, std::string_view message, Fields fields) {
  if (level < gLevel.load()) return;
  State& s = state();
  std::scoped_lock lock(s.mu);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.start).count();
  emit(s, FormatLine(level, secs, message, std::move(fields)));
}

void WriteRaw(std::string_view text) {
  State& s = state();
  std::scoped_lock lock(s.mu);
  emit(s, text);
}

void SetSink(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::scoped_lock lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace util::log
