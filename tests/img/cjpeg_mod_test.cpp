// cjpeg-mod, the JPEG re-encoder of the tool folder, run through the tool runner.
#include "img/exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfg/cfg.h"
#include "img/test_images.h"
#include "support/temp_dir.h"

namespace img {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testimg::JpegMarker;

const std::vector<std::string> kRecipeArgs = {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3"};

class CjpegModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::Exists(std::string(KERNO_BINARY_DIR) + "/tools/cjpeg-mod.exe")) {
      GTEST_SKIP() << "the tool folder has no cjpeg-mod.exe";
    }
    saved_ = conf::CFG.BinDir;
    conf::CFG.BinDir = std::string(KERNO_BINARY_DIR) + "/tools";
  }
  void TearDown() override { conf::CFG.BinDir = saved_; }

  util::Result<std::string> Run(std::vector<std::string> args) {
    LogCapture quiet;
    return Execute("cjpeg-mod", args);
  }
  util::Result<std::string> RunRecipe(const std::string& input) {
    auto args = kRecipeArgs;
    args.push_back(input);
    return Run(args);
  }

  TempDir dir_;
  std::string saved_;
};

TEST_F(CjpegModTest, ReencodesSmallerWithSameSize) {
  struct Case {
    const char* label;
    int width, height, comps;
  };
  const Case cases[] = {{"colour photo", 320, 240, 3}, {"grey photo", 200, 150, 1}, {"odd size", 37, 61, 3},
                        {"one pixel", 1, 1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string input = testimg::Jpeg(c.width, c.height, c.comps, 95);
    auto res = RunRecipe(dir_.Write("in.jpg", input));
    ASSERT_TRUE(res.err.Ok()) << res.err.Message();
    auto out = testimg::DecodeJpeg(res.value);
    ASSERT_TRUE(out.size.ok);
    EXPECT_EQ(out.size.width, c.width);
    EXPECT_EQ(out.size.height, c.height);
    EXPECT_EQ(out.components, c.comps);
    EXPECT_EQ(out.warnings, 0);
    EXPECT_TRUE(out.progressive);
    EXPECT_EQ(out.hSamp, 1);
    EXPECT_EQ(out.vSamp, 1);
    if (c.width * c.height > 1000) {
      EXPECT_LT(res.value.size(), input.size());
    }
  }
}

TEST_F(CjpegModTest, UsesTable3ScaledWithoutClamp) {
  auto res = RunRecipe(dir_.Write("in.jpg", testimg::Jpeg(64, 64, 3, 90)));
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  auto out = testimg::DecodeJpeg(res.value);
  ASSERT_EQ(out.quant0.size(), 64u);
  // Quality 67 scales by 66%: 16 -> 11, 418 -> 276 (kept above 255).
  EXPECT_EQ(out.quant0[0], 11);
  EXPECT_EQ(out.quant0[7], 56);   // 85 * 0.66
  EXPECT_EQ(out.quant0[63], 276);
}

TEST_F(CjpegModTest, KeepsMetadataDropsOwnHeaders) {
  const std::string exif = std::string("Exif\0\0", 6) + "II*\0 orientation and dates";
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  const std::string icc1 = std::string("ICC_PROFILE\0\x01\x02", 14) + std::string(60000, 'a');
  const std::string icc2 = std::string("ICC_PROFILE\0\x02\x02", 14) + std::string(1000, 'b');
  const std::string adobe("Adobe\0\x64\0\0\0\0\x01", 12);
  const std::vector<JpegMarker> markers = {{JPEG_APP0 + 1, exif}, {JPEG_APP0 + 1, xmp},  {JPEG_APP0 + 2, icc1},
                                           {JPEG_APP0 + 2, icc2}, {JPEG_APP0 + 14, adobe}, {JPEG_COM, "a comment"}};
  auto res = RunRecipe(dir_.Write("in.jpg", testimg::Jpeg(120, 80, 3, 90, markers)));
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  auto out = testimg::DecodeJpeg(res.value);
  ASSERT_TRUE(out.size.ok);
  EXPECT_TRUE(out.jfif);
  EXPECT_FALSE(out.adobe);
  std::vector<std::string> kept;
  for (const auto& m : out.markers) {
    if (m.code == JPEG_APP0 && m.data.rfind(std::string("JFIF\0", 5), 0) == 0) continue;
    kept.push_back(std::to_string(m.code) + ":" + m.data);
  }
  const std::vector<std::string> want = {std::to_string(JPEG_APP0 + 1) + ":" + exif,
                                         std::to_string(JPEG_APP0 + 1) + ":" + xmp,
                                         std::to_string(JPEG_APP0 + 2) + ":" + icc1,
                                         std::to_string(JPEG_APP0 + 2) + ":" + icc2,
                                         std::to_string(JPEG_COM) + ":a comment"};
  EXPECT_EQ(kept, want);
}

TEST_F(CjpegModTest, ExifFileGetsNoJfifHeader) {
  const std::string exif = std::string("Exif\0\0", 6) + "MM\0*";
  auto res = RunRecipe(dir_.Write("in.jpg", testimg::Jpeg(40, 40, 3, 90, {{JPEG_APP0 + 1, exif}}, false)));
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  auto out = testimg::DecodeJpeg(res.value);
  ASSERT_TRUE(out.size.ok);
  EXPECT_FALSE(out.jfif);
  ASSERT_FALSE(out.markers.empty());
  EXPECT_EQ(out.markers[0].data, exif);
}

TEST_F(CjpegModTest, SwitchesInAnyOrder) {
  std::string input = dir_.Write("in.jpg", testimg::Jpeg(50, 40, 3, 90));
  auto canonical = RunRecipe(input);
  auto shuffled = Run({input, "-quant-table", "3", "-sample", "1x1", "-quality", "67", "-optimize"});
  ASSERT_TRUE(canonical.err.Ok());
  ASSERT_TRUE(shuffled.err.Ok()) << shuffled.err.Message();
  EXPECT_EQ(shuffled.value, canonical.value);
}

TEST_F(CjpegModTest, UsageErrors) {
  std::string input = dir_.Write("in.jpg", testimg::Jpeg(8, 8, 3, 90));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-optimize"},
      {"-bogus", input},
      {"-quality", "67", input, input},
      {input, "-quality"},
      {"-quality", "0", input},
      {"-quality", "sixty", input},
      {"-quant-table", "5", input},
      {"-sample", "5x1", input},
      {"-sample", "1x", input},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto res = Run(args);
    EXPECT_EQ(res.err.Message().rfind("exit status 2|cjpeg-mod: ", 0), 0u) << res.err.Message();
    EXPECT_NE(res.err.Message().find("usage: cjpeg-mod"), std::string::npos);
  }
}

TEST_F(CjpegModTest, RefusesDamagedOrForeignInput) {
  std::string good = testimg::Jpeg(160, 120, 3, 90);
  std::string corrupt = good;
  for (size_t i = good.size() / 2; i < good.size() / 2 + 40; ++i) corrupt[i] = '\xFF';
  struct Case {
    const char* label;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"corrupt scan data", corrupt},
      {"a PNG", testimg::Png(4, 4)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = RunRecipe(dir_.Write("bad.jpg", c.bytes));
    EXPECT_EQ(res.err.Message().rfind("exit status 1|cjpeg-mod: " + dir_ / "bad.jpg" + ": ", 0), 0u)
        << res.err.Message();
  }
  auto missing = RunRecipe(dir_ / "missing.jpg");
  EXPECT_EQ(missing.err.Message(),
            "exit status 1|cjpeg-mod: can't open " + dir_ / "missing.jpg" + ": No such file or directory\n");
}

}  // namespace
}  // namespace img
