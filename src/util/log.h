// The process-wide leveled logger. Every line is written whole under one lock:
//   ESC[<colour>m<LABEL right-aligned in 6>ESC[0m[<secs, 4 digits>] <message padded to 25>
//   then " ESC[<colour>m<field>ESC[0m=<value>" for each field in ascending name order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::log {

enum class Level { Debug = 0, Info, Warn, Error, Fatal };

using Fields = std::vector<std::pair<std::string, std::string>>;

// Restarts the elapsed-seconds clock shown in each line.
void Init();
void SetLevel(Level level);
Level GetLevel();

// Formats one line (with its trailing line feed) without writing it.
std::string FormatLine(Level level, int64_t elapsedSeconds, std::string_view message, Fields fields = {});

// Writes a message at the level when the logger's level lets it through.
void Write(Level level, std::string_view message, Fields fields = {});
inline void Debug(std::string_view m, Fields f = {}) { Write(Level::Debug, m, std::move(f)); }
inline void Info(std::string_view m, Fields f = {}) { Write(Level::Info, m, std::move(f)); }
inline void Warn(std::string_view m, Fields f = {}) { Write(Level::Warn, m, std::move(f)); }
inline void Error(std::string_view m, Fields f = {}) { Write(Level::Error, m, std::move(f)); }

// Writes text that is already formatted (the HTTP request lines) under the same
// lock as log lines, so the two never interleave.
void WriteRaw(std::string_view text);

// Sends every line to `sink` instead of standard output (tests); nullptr restores stdout.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace util::log
