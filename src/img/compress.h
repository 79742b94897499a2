// Compression recipes: fixed runs of the external programs in the tool folder
// for each format. Every recipe returns the bytes of the last program run (for
// Cjpeg, the JPEG written) and an error; callers use only the error.
// Recipes keep no state and may run in several threads at once; every program
// a recipe runs ends early as `limits` say (see Execute).
#pragma once

#include <string>
#include <vector>

#include "img/exec.h"
#include "util/error.h"

namespace img {

// pngquant-mod INPUT --output=OUTPUT --quality=10-98 -f; Execute's result unchanged.
util::Result<std::string> Pngquant(const std::string& binDir, const std::string& input, const std::string& output,
                                   const RunLimits& limits);
// advpng -z -3 PATH (recompresses the file in place); Execute's result unchanged.
util::Result<std::string> Advpng(const std::string& binDir, const std::string& path, const RunLimits& limits);
// advdef -z -3 PATH (recompresses the file in place); Execute's result unchanged.
util::Result<std::string> Advdef(const std::string& binDir, const std::string& path, const RunLimits& limits);

// The PNG recipe. Reads the whole input first (a read error is returned and
// nothing runs), so the choice below is made on the input as it was even when
// the quantiser then writes over it. Runs Pngquant; an error is returned
// unless it exited with 99 ("status 99": quality not met, nothing written),
// in which case OUTPUT becomes a copy of the input (when they differ). Then
// runs Advdef on OUTPUT when the original input carries an sRGB, gAMA or iCCP
// chunk, Advpng otherwise, and returns that program's result.
util::Result<std::string> CompressPng(const std::string& binDir, const std::string& input, const std::string& output,
                                      const RunLimits& limits);

// The JPEG recipe: cjpeg-mod -optimize -quality 67 -sample 1x1 -quant-table 3
// INPUT, whose standard output is the new JPEG. Any Execute error is returned
// and OUTPUT is not touched. Otherwise the bytes are written to a new file in
// OUTPUT's folder and renamed over OUTPUT, so OUTPUT is never left half
// written (it may equal INPUT). An existing OUTPUT's permission bits carry
// over; a new one gets 0666 before the umask. A write error is returned.
util::Result<std::string> Cjpeg(const std::string& binDir, const std::string& input, const std::string& output,
                                const RunLimits& limits);

// The GIF recipe: gifsicle -O5 --lossy=30 -o OUTPUT INPUT. A clean exit whose
// standard error contains "too many colors" or "huge GIF, conserving memory"
// counts as success; any other error (every non-zero exit) is returned.
util::Result<std::string> Gifsicle(const std::string& binDir, const std::string& input, const std::string& output,
                                   const RunLimits& limits);

// Converts a PNG, JPEG or GIF (told by content) to WebP at OUTPUT:
//   png/jpg: cwebp [-lossless when lossless] -o OUTPUT -- INPUT
//   gif:     gif2webp [-lossy when !lossless] -o OUTPUT -- INPUT
// Any other content gives "unsupported format for webp compressions" and
// runs nothing. A clean exit whose standard error contains "bytes" counts as
// success; a non-zero exit is always a failure.
util::Result<std::string> CompressWebp(const std::string& binDir, const std::string& input, const std::string& output,
                                       bool lossless, const RunLimits& limits);

// The programs the recipes run, each with what cannot be compressed without it.
struct ToolUse {
  const char* program;  // the file in the tool folder is PROGRAM.exe
  const char* needed;   // what fails without it
};
extern const ToolUse kTools[7];
// One warning line per program missing from the tool folder (none when all are
// there); a tool folder that is not there at all is one line for it alone.
std::vector<std::string> MissingTools(const std::string& binDir);

}  // namespace img
