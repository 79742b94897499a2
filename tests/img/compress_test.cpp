/*
 * Checks the functions that compress PNG, JPEG, GIF and WebP by running external programs, in two
 * ways. The first group puts shell scripts in place of the programs: each script logs its
 * arguments and then runs a body chosen by the test, so command lines, call order and the
 * treatment of exit status and stderr can be compared exactly. The log grows with each call, so
 * tests that loop over cases and count calls clear it before every case. The second group runs the
 * real programs on generated images, checks the dimensions of the results, and is skipped where a
 * program is absent.
 */
#include "img/compress.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "img/test_images.h"
#include "support/temp_dir.h"
#include "platform/fs.h"

namespace img {
namespace {

using testimg::BE32;
using testimg::Chunk;
using testing_support::Exists;
using testing_support::LogCapture;
using testing_support::ReadAll;
using testing_support::TempDir;

// Sorted because readdir promises no order. A folder that cannot be opened gives an empty list.
// The tests use it to show that no temporary file stays behind next to an output.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
// stat fails, the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A fake tool folder whose programs append "NAME [arg]..." to calls.log (in
// the tool folder, their working directory) and then run a per-test body.
class RecipeTest : public ::testing::Test {
 protected:
  // Every program starts out as a script with an empty body, which logs its call, prints nothing
  // and exits with 0. A test then replaces just the ones whose behaviour it is about.
  void SetUp() override {
    binDir_ = bin_.path();
    for (const char* name : {"pngquant-mod", "advpng", "advdef", "cjpeg-mod", "gifsicle", "cwebp", "gif2webp"}) {
      Fake(name, "");
    }
  }

  // The call is logged before the body runs, so a body that exits with an error is still counted.
  // The log has its own redirection, which leaves stdout and stderr to the body alone. Each
  // argument is printed in brackets, so one with spaces can be told from two. Calling this again
  // for the same name replaces the script.
  void Fake(const std::string& name, const std::string& body) {
    bin_.WriteScript(name + ".exe", "{ printf '%s' '" + name +
                                        "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> calls.log\n" +
                                        body);
  }
  // A missing log means that nothing ran and gives an empty list. Text after the last newline is
  // not returned, which loses nothing because the scripts end each entry with one.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    std::string all = Exists(bin_ / "calls.log") ? ReadAll(bin_ / "calls.log") : "";
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start, nl - start));
    }
    return lines;
  }
  // The result of unlink is ignored, since there is no log yet before the first call.
  void ClearCalls() const { ::unlink((bin_ / "calls.log").c_str()); }

  TempDir bin_;
  TempDir work_;
  LogCapture log_;
  std::string binDir_;  // the tool folder the runs are given
};

TEST_F(RecipeTest, ArgumentLists) {
  // The spaces and quotes would break any command line put together as shell text; they must
  // arrive as part of one argument. The file itself does not exist, which does not matter to
  // scripts that never open it.
  const std::string in = work_ / "my pics/in 'a'.img";
  const std::string out = work_ / "out dir/out \"b\".img";
  // CompressWebp picks its program by the content of the input, so these three exist on disk. A
  // JPEG start of four bytes and a bare GIF signature are enough for that choice.
  const std::string png = work_.Write("p.png", testimg::Png(2, 2));
  const std::string jpg = work_.Write("j.jpg", std::string("\xFF\xD8\xFF\xE0", 4));
  const std::string gif = work_.Write("g.gif", "GIF89a");
  struct Case {
    const char* label;
    std::function<util::Error()> run;
    std::string want;
  };
  // Each row holds a function, not a result, so the call happens inside the loop after the log is
  // cleared. cjpeg-mod gets no output path because its JPEG arrives on stdout and Cjpeg writes the
  // file.
  const Case cases[] = {
      {"Pngquant", [&] { return Pngquant(binDir_, in, out, RunLimits{}).err; },
       "pngquant-mod [" + in + "] [--output=" + out + "] [--quality=10-98] [-f]"},
      {"Advpng", [&] { return Advpng(binDir_, out, RunLimits{}).err; }, "advpng [-z] [-3] [" + out + "]"},
      {"Advdef", [&] { return Advdef(binDir_, out, RunLimits{}).err; }, "advdef [-z] [-3] [" + out + "]"},
      {"Gifsicle", [&] { return Gifsicle(binDir_, in, out, RunLimits{}).err; },
       "gifsicle [-O5] [--lossy=30] [-o] [" + out + "] [" + in + "]"},
      {"Cjpeg", [&] { return Cjpeg(binDir_, in, work_ / "c.jpg", RunLimits{}).err; },
       "cjpeg-mod [-optimize] [-quality] [67] [-sample] [1x1] [-quant-table] [3] [" + in + "]"},
      {"webp lossy from png", [&] { return CompressWebp(binDir_, png, out, false, RunLimits{}).err; },
       "cwebp [-o] [" + out + "] [--] [" + png + "]"},
      {"webp lossless from png", [&] { return CompressWebp(binDir_, png, out, true, RunLimits{}).err; },
       "cwebp [-lossless] [-o] [" + out + "] [--] [" + png + "]"},
      {"webp lossy from jpeg", [&] { return CompressWebp(binDir_, jpg, out, false, RunLimits{}).err; },
       "cwebp [-o] [" + out + "] [--] [" + jpg + "]"},
      {"webp lossless from jpeg", [&] { return CompressWebp(binDir_, jpg, out, true, RunLimits{}).err; },
       "cwebp [-lossless] [-o] [" + out + "] [--] [" + jpg + "]"},
      {"webp lossy from gif", [&] { return CompressWebp(binDir_, gif, out, false, RunLimits{}).err; },
       "gif2webp [-lossy] [-o] [" + out + "] [--] [" + gif + "]"},
      {"webp lossless from gif", [&] { return CompressWebp(binDir_, gif, out, true, RunLimits{}).err; },
       "gif2webp [-o] [" + out + "] [--] [" + gif + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearCalls();
    EXPECT_TRUE(c.run().Ok());
    // Comparing with a one-element list also fails if a second program is run.
    EXPECT_EQ(Calls(), std::vector<std::string>{c.want});
  }
}

TEST_F(RecipeTest, CompressPngChoosesRecompressorByInputChunks) {
  struct Case {
    const char* label;
    std::string png;
    const char* finisher;
  };
  // An iCCP, sRGB or gAMA chunk leads to advdef, while cHRM alone still leads to advpng. The gAMA
  // chunk behind the image data shows that the search may not stop at IDAT.
  const Case cases[] = {
      {"plain", testimg::Png(3, 3), "advpng"},
      {"iCCP", testimg::Png(3, 3, Chunk("iCCP", std::string("p\0\0x", 4))), "advdef"},
      {"sRGB", testimg::Png(3, 3, Chunk("sRGB", std::string(1, '\0'))), "advdef"},
      {"gAMA after IDAT", testimg::Png(3, 3, "", Chunk("gAMA", BE32(45455))), "advdef"},
      {"cHRM only", testimg::Png(3, 3, Chunk("cHRM", std::string(32, '\0'))), "advpng"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearCalls();
    const std::string in = work_.Write("in.png", c.png);
    const std::string out = work_ / "out/out.png";
    auto res = CompressPng(binDir_, in, out, RunLimits{});
    EXPECT_TRUE(res.err.Ok()) << res.err.Message();
    // The order counts: the quantiser reads the input and writes the output, then the second
    // program works on that output in place.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "pngquant-mod [" + in + "] [--output=" + out + "] [--quality=10-98] [-f]",
                           std::string(c.finisher) + " [-z] [-3] [" + out + "]"}));
  }
}

TEST_F(RecipeTest, CompressPngDecidesOnInputAsItWasBeforeQuantiser) {
  // In place the quantiser writes over its own input; the choice must follow
  // the original chunks, not what the quantiser left.
  const std::string plain = work_.Write("plain.png", testimg::Png(3, 3));
  const std::string gama = work_.Write("gama.png", testimg::Png(3, 3, Chunk("gAMA", BE32(45455))));
  struct Case {
    const char* label;
    std::string original;
    std::string overwriteWith;
    const char* finisher;
  };
  // Both directions are tried. A choice made after the quantiser had run would name the wrong
  // program in each row.
  const Case cases[] = {{"colour info overwritten by plain", gama, plain, "advdef"},
                        {"plain overwritten by colour info", plain, gama, "advpng"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearCalls();
    const std::string image = work_.Write("image.png", ReadAll(c.original));
    // The second argument is --output=PATH, and the shell expansion strips the prefix to leave the
    // path. The fake therefore overwrites the image just as an in-place quantiser would.
    Fake("pngquant-mod", "cat '" + c.overwriteWith + "' > \"${2#--output=}\"");
    auto res = CompressPng(binDir_, image, image, RunLimits{});
    EXPECT_TRUE(res.err.Ok()) << res.err.Message();
    EXPECT_EQ(ReadAll(image), ReadAll(c.overwriteWith));
    // Asserted because the next line indexes the second call.
    ASSERT_EQ(Calls().size(), 2u);
    EXPECT_EQ(Calls()[1], std::string(c.finisher) + " [-z] [-3] [" + image + "]");
  }
}

TEST_F(RecipeTest, CompressPngQuantiserOutcomes) {
  struct Case {
    const char* label;
    std::string quantiser;
    std::string finisher;
    std::string wantErr;
    size_t wantCalls;
  };
  // An error reads "exit status N", then a bar and the stderr text if there is any; with exit 0
  // the text stands alone. Status 99 is forgiven by the real exit status, not by words in the
  // output, and the second program still runs. One expected call means that the chain stopped at
  // the quantiser.
  const Case cases[] = {
      {"status 99 is forgiven", "exit 99", "", "", 2},
      {"status 99 with text is forgiven", "echo 'quality too low' >&2; exit 99", "", "", 2},
      {"status 99 only as text is not", "echo 'exit status 99' >&2; exit 3", "", "exit status 3|exit status 99\n", 1},
      {"status 98 stops", "exit 98", "", "exit status 98", 1},
      {"other failure stops", "echo 'cannot read' >&2; exit 15", "", "exit status 15|cannot read\n", 1},
      {"warning with exit 0 stops", "echo 'odd chunk' >&2", "", "odd chunk\n", 1},
      {"recompressor failure is returned", "", "echo broken >&2; exit 1", "exit status 1|broken\n", 2},
      {"recompressor after status 99 failing", "exit 99", "exit 2", "exit status 2", 2},
  };
  // A plain PNG always takes the advpng branch, so that is the only second program the loop has to
  // fake.
  const std::string in = work_.Write("in.png", testimg::Png(3, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ClearCalls();
    Fake("pngquant-mod", c.quantiser);
    Fake("advpng", c.finisher);
    auto res = CompressPng(binDir_, in, work_ / "out.png", RunLimits{});
    EXPECT_EQ(res.err.Message(), c.wantErr);
    EXPECT_EQ(Calls().size(), c.wantCalls);
  }
}

TEST_F(RecipeTest, CompressPngUnreadableInputRunsNothing) {
  auto res = CompressPng(binDir_, work_ / "missing.png", work_ / "out.png", RunLimits{});
  // The expected text is the file reader's own error, which must come back unchanged and before
  // any program has started.
  EXPECT_EQ(res.err.Message(), util::ReadFile(work_ / "missing.png").err.Message());
  EXPECT_FALSE(res.err.Ok());
  EXPECT_TRUE(Calls().empty());
}

TEST_F(RecipeTest, CjpegWritesProgramOutput) {
  Fake("cjpeg-mod", "printf 'NEW JPEG BYTES'");
  const std::string out = work_ / "photos/new.jpg";
  // Also creates the photos folder, which the new-file case needs, since Cjpeg does not make
  // missing folders. Mode 0640 differs from what a new file gets under a usual umask, so lost
  // permissions would show.
  work_.Write("photos/old.jpg", "old", 0640);
  struct Case {
    const char* label;
    std::string output;
    mode_t wantMode;
  };
  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the new file should get 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const Case cases[] = {
      {"new file", out, static_cast<mode_t>(0666 & ~mask)},
      {"existing file keeps its permissions", work_ / "photos/old.jpg", 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = Cjpeg(binDir_, work_ / "photos/in.jpg", c.output, RunLimits{});
    ASSERT_TRUE(res.err.Ok()) << res.err.Message();
    EXPECT_EQ(res.value, "NEW JPEG BYTES");
    EXPECT_EQ(ReadAll(c.output), "NEW JPEG BYTES");
    EXPECT_EQ(modeOf(c.output), c.wantMode);
  }
  // Nothing but the two outputs may remain, so a temporary file left behind would fail here.
  EXPECT_EQ(listDir(work_ / "photos"), (std::vector<std::string>{"new.jpg", "old.jpg"}));
}

TEST_F(RecipeTest, CjpegInPlaceAndThroughALink) {
  // The eighth argument is the input path, after seven recipe arguments. The body reads the file
  // while the program runs, so the text "original" survives only if the output is not emptied
  // before the program has finished.
  Fake("cjpeg-mod", "printf 'from '; cat \"$8\"");
  const std::string image = work_.Write("image.jpg", "original");
  auto res = Cjpeg(binDir_, image, image, RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  EXPECT_EQ(ReadAll(image), "from original");

  const std::string link = work_ / "link.jpg";
  ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);
  res = Cjpeg(binDir_, link, link, RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  struct stat st {};
  // lstat looks at the link itself. Replacing the link by a regular file would fail here; the new
  // bytes must go to its target, which by now has been through two runs.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadAll(image), "from from original");
}

TEST_F(RecipeTest, CjpegFailureLeavesOutputAlone) {
  struct Case {
    const char* label;
    std::string body;
    std::string wantErr;
  };
  // Both bodies print output before they fail. Text on stderr counts as a failure even with exit
  // 0, and the partial JPEG must not reach the image.
  const Case cases[] = {
      {"warning on stderr", "printf 'JPEG'; printf 'Corrupt JPEG data\\n' >&2", "Corrupt JPEG data\n"},
      {"non-zero exit", "printf 'JPEG'; exit 1", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake("cjpeg-mod", c.body);
    // A folder of its own lets the listing below demand that the image is the single file in it.
    const std::string image = work_.Write("dir/image.jpg", "original");
    auto res = Cjpeg(binDir_, image, image, RunLimits{});
    EXPECT_EQ(res.err.Message(), c.wantErr);
    EXPECT_EQ(ReadAll(image), "original");
    EXPECT_EQ(listDir(work_ / "dir"), std::vector<std::string>{"image.jpg"});
  }
}

TEST_F(RecipeTest, CjpegWriteFailureIsReturned) {
  Fake("cjpeg-mod", "printf 'JPEG'");
  auto res = Cjpeg(binDir_, work_ / "in.jpg", work_ / "no/such/folder/out.jpg", RunLimits{});
  EXPECT_FALSE(res.err.Ok());
  // Looks for the folder and not the full output path, so the message may name any file inside
  // that folder.
  EXPECT_NE(res.err.Message().find(work_ / "no/such/folder/"), std::string::npos) << res.err.Message();
  EXPECT_NE(res.err.Message().find("No such file or directory"), std::string::npos);
}

TEST_F(RecipeTest, GifsicleForgivingRule) {
  struct Case {
    const char* label;
    std::string body;
    std::string wantErr;
  };
  // Forgiveness needs both exit 0 and one of the known messages in its exact spelling and case;
  // other text on stderr comes back as the error even when the program succeeded.
  const Case cases[] = {
      {"silent success", "", ""},
      {"too many colors", "echo 'gifsicle: warning: too many colors, using local colormaps' >&2", ""},
      // Chatter is forgiven, failure never: the text may hold the file's path.
      {"too many colors with failure", "echo 'too many colors' >&2; exit 1", "exit status 1|too many colors\n"},
      {"huge GIF", "echo 'gifsicle: huge GIF, conserving memory (processing may take a while)' >&2", ""},
      {"other colour spelling", "echo 'too many colours' >&2", "too many colours\n"},
      {"other case", "echo 'Too Many Colors' >&2", "Too Many Colors\n"},
      {"plain failure", "exit 1", "exit status 1"},
      {"other warning", "echo 'gifsicle: read error' >&2; exit 1", "exit status 1|gifsicle: read error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake("gifsicle", c.body);
    EXPECT_EQ(Gifsicle(binDir_, work_ / "in.gif", work_ / "out.gif", RunLimits{}).err.Message(), c.wantErr);
  }
}

TEST_F(RecipeTest, CompressWebpForgivingRule) {
  const std::string png = work_.Write("in.png", testimg::Png(2, 2));
  struct Case {
    const char* label;
    std::string body;
    std::string wantErr;
  };
  // The size report goes to stderr on a successful run and must not count as an error. The same
  // word in a failure, whether in the message or in a folder name, must not hide that failure.
  const Case cases[] = {
      {"silent success", "", ""},
      {"size report", "printf 'Saving file out.webp\\nOutput: 1234 bytes Y-U-V-All-PSNR\\n' >&2", ""},
      {"bytes in a failure", "echo 'wrote 0 bytes' >&2; exit 1", "exit status 1|wrote 0 bytes\n"},
      {"failure in a folder named bytes", "echo 'Error! Cannot save /home/u/bytes/a.webp' >&2; exit 255",
       "exit status 255|Error! Cannot save /home/u/bytes/a.webp\n"},
      {"other failure", "echo 'Error! Could not process file' >&2; exit 255",
       "exit status 255|Error! Could not process file\n"},
      {"silent failure", "exit 1", "exit status 1"},
      {"upper case", "echo 'BYTES' >&2", "BYTES\n"},
  };
  // A PNG input leads to cwebp, so gif2webp needs no body here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake("cwebp", c.body);
    EXPECT_EQ(CompressWebp(binDir_, png, work_ / "out.webp", false, RunLimits{}).err.Message(), c.wantErr);
  }
}

TEST_F(RecipeTest, CompressWebpUnsupportedInputRunsNothing) {
  // The content decides and not the name: a file called .png with two bytes of the signature is
  // refused. A missing file gives the same message, unlike CompressPng, which returns the read
  // error.
  const std::string cases[] = {work_.Write("in.bmp", "BM\x36\x01rest"), work_.Write("in.txt", "hello"),
                               work_.Write("short.png", "\x89P"), work_ / "missing.png"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    auto res = CompressWebp(binDir_, path, work_ / "out.webp", true, RunLimits{});
    EXPECT_EQ(res.err.Message(), "unsupported format for webp compressions");
  }
  // One check after the loop is enough, because the log is not cleared in between and must be
  // empty for all four inputs.
  EXPECT_TRUE(Calls().empty());
}

// The real programs of the tool folder on generated images.
class RealToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binDir_ = std::string(KERNO_BINARY_DIR) + "/tools";
  }
  // X_OK demands that the file exists and may be executed, so a program without the execute bit
  // counts as absent.
  bool Have(std::initializer_list<const char*> names) const {
    for (const char* n : names) {
      if (::access((binDir_ + "/" + n + ".exe").c_str(), X_OK) != 0) return false;
    }
    return true;
  }

  TempDir work_;
  LogCapture log_;
  std::string binDir_;  // the tool folder the runs are given
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be used directly in the test body to end the test.
#define REQUIRE_TOOLS(...)                                                          \
  if (!Have({__VA_ARGS__})) {                                                       \
    GTEST_SKIP() << "the tool folder lacks one of: " #__VA_ARGS__;                  \
  }

TEST_F(RealToolTest, CompressPng) {
  REQUIRE_TOOLS("pngquant-mod", "advpng", "advdef");
  struct Case {
    const char* label;
    std::string png;
    bool inPlace;
  };
  const Case cases[] = {
      {"plain, in place", testimg::Png(64, 48), true},
      {"gAMA, in place", testimg::Png(64, 48, Chunk("gAMA", BE32(45455))), true},
      {"plain, other folder", testimg::Png(33, 17), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = work_.Write("in.png", c.png);
    // In place, input and output are one path, so the quantiser overwrites the file it has read.
    const std::string out = c.inPlace ? in : work_ / "out.png";
    auto res = CompressPng(binDir_, in, out, RunLimits{});
    ASSERT_TRUE(res.err.Ok()) << res.err.Message();
    auto size = testimg::PngSize(ReadAll(out));
    EXPECT_TRUE(size.ok);
    // Taken from the bytes in memory, since the input file has been overwritten in the in-place
    // cases.
    auto want = testimg::PngSize(c.png);
    EXPECT_EQ(size.width, want.width);
    EXPECT_EQ(size.height, want.height);
  }
}

TEST_F(RealToolTest, Cjpeg) {
  REQUIRE_TOOLS("cjpeg-mod");
  const std::string input = testimg::Jpeg(320, 200, 3, 95);
  const std::string image = work_.Write("photo.jpg", input);
  auto res = Cjpeg(binDir_, image, image, RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  const std::string out = ReadAll(image);
  // The bytes handed back and the bytes on disk must be the same, so a caller can use the result
  // without reading the file again.
  EXPECT_EQ(out, res.value);
  auto decoded = testimg::DecodeJpeg(out);
  EXPECT_TRUE(decoded.size.ok);
  EXPECT_EQ(decoded.size.width, 320);
  EXPECT_EQ(decoded.size.height, 200);
  EXPECT_LT(out.size(), input.size());
}

TEST_F(RealToolTest, Gifsicle) {
  REQUIRE_TOOLS("gifsicle");
  const std::string in = work_.Write("in.gif", testimg::Gif(64, 40, 2));
  ASSERT_TRUE(testimg::GifSize(ReadAll(in)).ok);
  auto res = Gifsicle(binDir_, in, work_ / "out.gif", RunLimits{});
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  // The comparison includes the ok flag, so output that cannot be parsed as a GIF fails too.
  EXPECT_EQ(testimg::GifSize(ReadAll(work_ / "out.gif")), (testimg::Size{64, 40, true}));
}

TEST_F(RealToolTest, CompressWebp) {
  REQUIRE_TOOLS("cwebp", "gif2webp");
  struct Case {
    const char* label;
    std::string name;
    std::string bytes;
    bool lossless;
    testimg::Size want;
  };
  // Each input format is run lossy and lossless. The expected size is written out here, so it does
  // not depend on parsing the input.
  const Case cases[] = {
      {"png lossy", "in.png", testimg::Png(40, 30), false, {40, 30, true}},
      {"png lossless", "in.png", testimg::Png(40, 30), true, {40, 30, true}},
      {"jpeg lossy", "in.jpg", testimg::Jpeg(48, 20, 3, 90), false, {48, 20, true}},
      {"jpeg lossless", "in.jpg", testimg::Jpeg(48, 20, 3, 90), true, {48, 20, true}},
      {"gif lossy", "in.gif", testimg::Gif(24, 36), false, {24, 36, true}},
      {"gif lossless", "in.gif", testimg::Gif(24, 36, 3), true, {24, 36, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string in = work_.Write(c.name, c.bytes);
    // The lossy and lossless rows of a format share this name, for example in.png.webp, so the
    // second run also has to replace an existing output.
    const std::string out = in + ".webp";
    auto res = CompressWebp(binDir_, in, out, c.lossless, RunLimits{});
    ASSERT_TRUE(res.err.Ok()) << res.err.Message();
    EXPECT_EQ(testimg::WebpSize(ReadAll(out)), c.want);
  }
}

}  // namespace
}  // namespace img
