// Compression recipes.
#include "img/compress.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "img/detect.h"
#include "img/exec.h"
#include "img/png_meta.h"
#include "platform/fs.h"
#include "util/path.h"

namespace img {
namespace {

// Builds the command line for each external encoder and decides which outcomes count as success.
// The plain recipes hand on what Execute returns, while those that must look at the exit code call
// RunTool and turn the run into a result themselves. CompressPng chains two programs over one
// output file, so its steps depend on their order. MissingTools checks the same program names
// against the tool folder without running anything.
bool contains(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

// Forgiven messages forgive chatter, never failure: only a program that exited
// with 0 may have its standard-error text pass. The text includes file paths,
// so a folder named "bytes" must not turn a failed encoder into a success.
util::Result<std::string> forgiveChatter(ToolRun run, std::initializer_list<std::string_view> needles) {
  if (!run.error.Ok() && run.exitCode == 0) {
    for (auto n : needles) {
      if (contains(run.error.Message(), n)) {
        // One matching needle is enough. The error is cleared and run.err becomes the value, so
        // callers see an ordinary success.
        run.error = {};
        return {std::move(run.err), {}};
      }
    }
  }
  return AsResult(std::move(run));
}

}  // namespace

// Hands on Execute's result as it is: the handling of exit code 99 belongs to CompressPng alone,
// so a caller of this function has to deal with that case itself.
util::Result<std::string> Pngquant(const std::string& binDir, const std::string& input, const std::string& output,
                                   const RunLimits& limits) {
  return Execute(binDir, "pngquant-mod", {input, "--output=" + output, "--quality=10-98", "-f"}, limits);
}

// The path is both source and destination, so the file must already exist and its old contents are
// replaced.
util::Result<std::string> Advpng(const std::string& binDir, const std::string& path, const RunLimits& limits) {
  return Execute(binDir, "advpng", {"-z", "-3", path}, limits);
}

util::Result<std::string> Advdef(const std::string& binDir, const std::string& path, const RunLimits& limits) {
  return Execute(binDir, "advdef", {"-z", "-3", path}, limits);
}

util::Result<std::string> CompressPng(const std::string& binDir, const std::string& input, const std::string& output,
                                      const RunLimits& limits) {
  // Decided before the quantiser runs: in place it overwrites the very file
  // whose chunks decide the recompressor. Only the chunk headers are read.
  auto colour = PNGFileExistColorProfile(input);
  if (!colour.err.Ok()) return {std::string(), colour.err};
  ToolRun quantised = RunTool(binDir, "pngquant-mod", {input, "--output=" + output, "--quality=10-98", "-f"}, limits);
  // 99: the quality could not be met and nothing was written; the lossless
  // pass then works on the image as it is.
  if (quantised.exitCode == 99 && contains(quantised.error.Message(), "status 99")) {
    // In place, the untouched input already is the output. With separate paths the recompressor
    // would find no new file there, so the original is copied over first.
    if (output != input) {
      auto original = util::ReadFile(input);
      if (!original.err.Ok()) return {std::string(), original.err};
      if (auto err = util::WriteFile(output, original.value, 0600); !err.Ok()) return {std::string(), err};
    }
  } else if (!quantised.error.Ok()) {
    return AsResult(std::move(quantised));
  }
  // Both programs rewrite output in place, which is why it has to hold either the quantised image
  // or the copy by now. The choice uses the answer taken from the input before quantising.
  if (colour.value) return Advdef(binDir, output, limits);
  return Advpng(binDir, output, limits);
}

util::Result<std::string> Cjpeg(const std::string& binDir, const std::string& input, const std::string& output,
                                const RunLimits& limits) {
  // No output path is passed: the JPEG arrives as the result's value and is held in memory until
  // the run is known to have succeeded.
  auto res =
      Execute(binDir, "cjpeg-mod", {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", input},
              limits);
  if (!res.err.Ok()) return res;
  // On a failed write the encoded bytes are still returned beside the error, so a non-empty value
  // does not prove that output was written.
  if (auto err = util::ReplaceFileContents(output, res.value); !err.Ok()) return {std::move(res.value), err};
  return res;
}

util::Result<std::string> Gifsicle(const std::string& binDir, const std::string& input, const std::string& output,
                                   const RunLimits& limits) {
  // Uses RunTool because forgiveChatter needs the exit code to tell a warning from a failure.
  return forgiveChatter(RunTool(binDir, "gifsicle", {"-O5", "--lossy=30", "-o", output, input}, limits),
                        {"too many colors", "huge GIF, conserving memory"});
}

util::Result<std::string> CompressWebp(const std::string& binDir, const std::string& input, const std::string& output,
                                       bool lossless, const RunLimits& limits) {
  // The content decides, not the file name, so a PNG named "a.jpg" is still handled as a PNG.
  const std::string format = DetectFileFormat(input);
  std::string program;
  std::vector<std::string> args;
  if (format == "gif") {
    program = "gif2webp";
    // The two encoders have opposite defaults: gif2webp is lossless unless told otherwise, cwebp
    // lossy. Each gets a flag only to leave its default.
    if (!lossless) args.push_back("-lossy");
  } else if (format == "jpg" || format == "png") {
    program = "cwebp";
    if (lossless) args.push_back("-lossless");
  } else {
    return {std::string(), util::Error::New("unsupported format for webp compressions")};
  }
  // The "--" ends the options, so an input whose name starts with a dash is still read as a file.
  args.insert(args.end(), {"-o", output, "--", input});
  // The encoders report the written size ("... bytes") on standard error.
  return forgiveChatter(RunTool(binDir, program, args, limits), {"bytes"});
}

// Kept by hand: a name here must match the one its recipe passes, and adding a program means
// changing the array size here and in the header.
const ToolUse kTools[7] = {
    {"pngquant-mod", "PNG images cannot be compressed"},
    {"advpng", "PNG images cannot be compressed"},
    {"advdef", "PNG images cannot be compressed"},
    {"cjpeg-mod", "JPEG images cannot be compressed"},
    {"gifsicle", "GIF images cannot be compressed"},
    {"cwebp", "PNG and JPEG images cannot be converted to WebP"},
    {"gif2webp", "GIF images cannot be converted to WebP"},
};

std::vector<std::string> MissingTools(const std::string& binDir) {
  std::vector<std::string> lines;
  if (auto dir = util::Stat(binDir); !dir.err.Ok() || !dir.value.isDir) {
    lines.push_back("tool folder " + binDir + " not found: images cannot be compressed; give it with -binDir");
    return lines;
  }
  for (const auto& t : kTools) {
    const std::string exe = util::path::Join(binDir, std::string(t.program) + ".exe");
    auto st = util::Stat(exe);
    // Only a regular file counts, so a folder that happens to be called "advpng.exe" is reported
    // as missing.
    if (st.err.Ok() && st.value.isRegular) continue;
    lines.push_back(std::string(t.program) + ".exe not found in the tool folder " + binDir + ": " + t.needed);
  }
  return lines;
}

}  // namespace img
