// cjpeg-mod, the JPEG re-encoder of the tool folder: the program run through
// the tool runner, and its conversion, quantisation and scan search directly.
#include "img/exec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quantise.h"
#include "scans.h"
#include "transcode.h"

#include "img/test_images.h"
#include "support/temp_dir.h"

namespace img {
namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testimg::JpegMarker;

// RunRecipe appends the input path to these seven arguments as the eighth. The settings built by
// recipe() further down repeat the same quality, table and sampling for the in-process tests, so a
// change to one has to be made in the other by hand.
const std::vector<std::string> kRecipeArgs = {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3"};

// Runs the built program as a separate process and judges it by its output, exit status and error
// text. The plain TEST groups later on call the conversion code in-process and do not depend on
// the built program being there.
class CjpegModTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a build without the program
  // reports skipped tests, not failures.
  void SetUp() override {
    if (!testing_support::Exists(std::string(KERNO_BINARY_DIR) + "/tools/cjpeg-mod.exe")) {
      GTEST_SKIP() << "the tool folder has no cjpeg-mod.exe";
    }
    binDir_ = std::string(KERNO_BINARY_DIR) + "/tools";
  }

  // The JPEG comes back in the result's value. A failed run shows in err, whose text reads "exit
  // status N|" followed by what the program wrote to stderr. The LogCapture lives until the
  // function returns, so it spans the whole run.
  util::Result<std::string> Run(std::vector<std::string> args) {
    LogCapture quiet;
    return Execute(binDir_, "cjpeg-mod", args, RunLimits{});
  }
  // Works on a copy, because the shared list is const and must stay free of input paths.
  util::Result<std::string> RunRecipe(const std::string& input) {
    auto args = kRecipeArgs;
    args.push_back(input);
    return Run(args);
  }

  TempDir dir_;
  std::string binDir_;  // the tool folder the runs are given
};

TEST_F(CjpegModTest, ReencodesSmallerWithSameSize) {
  struct Case {
    const char* label;
    int width, height, comps;
  };
  // 37 x 61 leaves partial 8 x 8 blocks at the right and bottom (37 = 4 * 8 + 5, 61 = 7 * 8 + 5),
  // and one pixel is the smallest picture there is. The padding such blocks need must not show in
  // the written dimensions.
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
    // Just the one-pixel case falls below this limit, as 37 x 61 is already 2257. There headers
    // and tables make up nearly the whole file, so its size says nothing about the compression.
    if (c.width * c.height > 1000) {
      EXPECT_LT(res.value.size(), input.size());
    }
  }
}

// The expected entries follow libjpeg's scaling: from quality 50 up the percentage is 200 - 2 *
// quality, so 67 gives 66, and an entry becomes (entry * 66 + 50) / 100 in whole numbers. For 418
// that is 27638 / 100 = 276.
TEST_F(CjpegModTest, UsesTable3ScaledWithoutClamp) {
  auto res = RunRecipe(dir_.Write("in.jpg", testimg::Jpeg(64, 64, 3, 90)));
  ASSERT_TRUE(res.err.Ok()) << res.err.Message();
  auto out = testimg::DecodeJpeg(res.value);
  ASSERT_EQ(out.quant0.size(), 64u);
  // Quality 67 scales by 66%: 16 -> 11, 418 -> 276 (kept above 255).
  EXPECT_EQ(out.quant0[0], 11);
  EXPECT_EQ(out.quant0[7], 56);   // 85 * 0.66
  // A value over 255 does not fit an 8-bit table entry, so this one fails if the table is ever cut
  // to the baseline limit.
  EXPECT_EQ(out.quant0[63], 276);
  // Luma and chroma share the one table: a single DQT of 64 16-bit entries
  // (precision 1, table 0) and every component of the frame names table 0.
  const std::string& f = res.value;
  std::vector<std::string> dqt;
  std::string sof;
  // Walks the marker segments from just behind the two-byte SOI. Each has 0xFF, a marker byte and
  // a big-endian length that counts its own two bytes, so the payload is len - 2 bytes from i + 4
  // and the next segment starts at i + 2 + len. The walk ends at the first SOS (0xDA), because
  // entropy-coded data follows it and has no such structure. The casts matter where char is
  // signed: 0xDA would otherwise compare as a negative number.
  for (size_t i = 2; i + 4 <= f.size() && static_cast<uint8_t>(f[i + 1]) != 0xDA;) {
    const size_t len = static_cast<uint8_t>(f[i + 2]) * 256u + static_cast<uint8_t>(f[i + 3]);
    const auto marker = static_cast<uint8_t>(f[i + 1]);
    if (marker == 0xDB) dqt.push_back(f.substr(i + 4, len - 2));
    // 0xC2 is the progressive frame header; for a baseline file sof would stay empty and the size
    // assertion below would fail.
    if (marker == 0xC2) sof = f.substr(i + 4, len - 2);
    i += 2 + len;
  }
  ASSERT_EQ(dqt.size(), 1u);
  EXPECT_EQ(dqt[0].size(), 1u + 128u);
  EXPECT_EQ(dqt[0][0], '\x10');
  // Six bytes of precision, height, width and component count, then three for each component: id,
  // sampling factors, table number. The table numbers checked below are therefore bytes 8, 11 and
  // 14.
  ASSERT_EQ(sof.size(), 6u + 3u * 3u);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(sof[6 + 3 * c + 2], '\0') << "component " << c;
}

TEST_F(CjpegModTest, KeepsMetadataDropsOwnHeaders) {
  // The explicit lengths keep the zero bytes inside these signatures; a string built from the bare
  // literal would end at the first one.
  const std::string exif = std::string("Exif\0\0", 6) + "II*\0 orientation and dates";
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  // The ICC profile is split over two numbered segments, part 1 of 2 and part 2 of 2. Both must
  // come through whole and in this order, or a reader cannot join the profile again.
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
    // The output carries a JFIF header of its own, checked above through out.jfif, so it is left
    // out of the list of segments that came from the input.
    if (m.code == JPEG_APP0 && m.data.rfind(std::string("JFIF\0", 5), 0) == 0) continue;
    kept.push_back(std::to_string(m.code) + ":" + m.data);
  }
  // The comparison covers marker code, content and order at once. The Adobe segment is the single
  // one of the six inputs that is missing here.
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
  // Asserted, not just expected, because the next line reads the first marker. The Exif segment
  // has to be that first one, with nothing written ahead of it.
  ASSERT_FALSE(out.markers.empty());
  EXPECT_EQ(out.markers[0].data, exif);
}

// The shuffled run even puts the input path ahead of the switches. Comparing whole files also
// demands that two runs with equal settings give identical bytes.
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
  // One broken rule per row: no input, a switch without an input, an unknown switch, two inputs, a
  // switch lacking its value, then values that are out of range, not a number or incomplete.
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
    // rfind with position 0 is a starts-with test. Exit status 2 is for wrong usage; input that
    // cannot be read or decoded gives status 1, as the next test checks.
    EXPECT_EQ(res.err.Message().rfind("exit status 2|cjpeg-mod: ", 0), 0u) << res.err.Message();
    EXPECT_NE(res.err.Message().find("usage: cjpeg-mod"), std::string::npos);
  }
}

TEST_F(CjpegModTest, RefusesDamagedOrForeignInput) {
  std::string good = testimg::Jpeg(160, 120, 3, 90);
  std::string corrupt = good;
  // Overwrites 40 bytes from the midpoint and leaves the headers at the front whole, so the damage
  // has to be noticed while decoding. The range stays inside the string as long as the file has at
  // least 80 bytes.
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
    // The slash binds tighter than the plus signs, so dir_ / "bad.jpg" is a finished path before
    // it is joined to the text. The message must name the file that failed.
    EXPECT_EQ(res.err.Message().rfind("exit status 1|cjpeg-mod: " + dir_ / "bad.jpg" + ": ", 0), 0u)
        << res.err.Message();
  }
  auto missing = RunRecipe(dir_ / "missing.jpg");
  EXPECT_EQ(missing.err.Message(),
            "exit status 1|cjpeg-mod: can't open " + dir_ / "missing.jpg" + ": No such file or directory\n");
}

// A picture with what photos have and the pattern lacks: smooth shading,
// edges of every direction and fine noise.
std::vector<uint8_t> photo(int w, int h, int comps) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * comps);
  // The fixed seed gives the same noise on every run, so a size comparison cannot pass on one run
  // and fail on the next.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double r = std::hypot(x - w * 0.4, y - h * 0.6);
      // The sine product moves between -60 and 60 around 120, and a disc of radius 0.3 h adds 50
      // with a sharp rim, so base lies between 60 and 230.
      double base = 120 + 60 * std::sin(x * 0.05) * std::cos(y * 0.04) + (r < h * 0.3 ? 50 : 0);
      for (int c = 0; c < comps; ++c) {
        double v = base + 25 * c * std::sin((x + y) * 0.02 * (c + 1)) + noise(rng);
        // The clamp is needed: the third component can add up to 50 to a base of 230, and noise
        // comes on top. Without it the cast would wrap bright samples round to dark ones. The
        // limits are long because std::lround returns long and std::clamp wants one type.
        px[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return px;
}

// The in-process counterpart of kRecipeArgs. Fields not set here keep their defaults, and the
// tests below switch single features off from there.
cjpeg::Settings recipe() {
  cjpeg::Settings s;
  s.quality = 67;
  s.quantTable = 3;
  s.hSamp = s.vSamp = 1;
  return s;
}

// fmemopen reads straight from the string's memory, so the string must outlive the stream; the
// stream is closed before the return. The const_cast serves the parameter type, since mode "rb"
// does not write. gtest's ASSERT macros need a void function, hence EXPECT plus an explicit return
// of an empty string.
std::string transcode(const std::string& jpeg, const cjpeg::Settings& settings) {
  std::FILE* f = fmemopen(const_cast<char*>(jpeg.data()), jpeg.size(), "rb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return "";
  std::vector<uint8_t> out;
  std::string error;
  bool ok = cjpeg::Transcode(f, settings, &out, &error);
  std::fclose(f);
  EXPECT_TRUE(ok) << error;
  return std::string(out.begin(), out.end());
}

struct Fixture {
  const char* label;
  std::string jpeg;
};

// Width, height and component count are given twice in a row, to photo and to JpegOf, and have to
// agree, because the pixel buffer carries no dimensions of its own.
std::vector<Fixture> photoFixtures() {
  return {{"colour photo", testimg::JpegOf(photo(320, 240, 3), 320, 240, 3, 95)},
          {"grey photo", testimg::JpegOf(photo(200, 152, 1), 200, 152, 1, 92)},
          {"odd size", testimg::JpegOf(photo(97, 61, 3), 97, 61, 3, 90)},
          {"pattern", testimg::Jpeg(256, 128, 3, 95)}};
}

TEST(CjpegModConversion, TrellisNeverLargerThanRounding) {
  for (const auto& f : photoFixtures()) {
    SCOPED_TRACE(f.label);
    for (bool search : {false, true}) {
      cjpeg::Settings plain = recipe(), trellis = recipe();
      plain.trellis = false;
      // Both sides get the same scan setting, so a difference in size can come from the trellis
      // alone. The test has force only while recipe() leaves the trellis on.
      plain.searchScans = trellis.searchScans = search;
      std::string a = transcode(f.jpeg, plain), b = transcode(f.jpeg, trellis);
      EXPECT_LE(b.size(), a.size()) << (search ? "searched scans" : "standard scans");
      EXPECT_TRUE(testimg::DecodeJpeg(b).size.ok);
    }
  }
}

TEST(CjpegModConversion, ScanSearchNeverLargerThanStandardScript) {
  for (const auto& f : photoFixtures()) {
    SCOPED_TRACE(f.label);
    cjpeg::Settings standard = recipe();
    standard.searchScans = false;
    std::string a = transcode(f.jpeg, standard), b = transcode(f.jpeg, recipe());
    EXPECT_LE(b.size(), a.size());
    auto out = testimg::DecodeJpeg(b);
    ASSERT_TRUE(out.size.ok);
    EXPECT_TRUE(out.progressive);
    EXPECT_EQ(out.warnings, 0);
  }
}

// Flat pictures are where a wrong DC path or a lost block shows at once.
TEST(CjpegModConversion, ConstantColourAndOnePixelStayTheirColour) {
  struct Case {
    const char* label;
    int w, h, comps;
    std::vector<uint8_t> colour;
  };
  // 33 x 17 and 123 x 45 again end in partial blocks, where wrong padding would bleed into the
  // visible edge of a flat colour.
  const Case cases[] = {{"mid grey", 64, 48, 1, {128}},    {"black", 33, 17, 3, {0, 0, 0}},
                        {"white", 40, 40, 3, {255, 255, 255}}, {"orange", 123, 45, 3, {240, 140, 20}},
                        {"one pixel", 1, 1, 3, {20, 200, 90}},  {"one grey pixel", 1, 1, 1, {77}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> px;
    for (int i = 0; i < c.w * c.h; ++i) px.insert(px.end(), c.colour.begin(), c.colour.end());
    auto out = testimg::DecodeJpeg(transcode(testimg::JpegOf(px, c.w, c.h, c.comps, 95), recipe()));
    ASSERT_TRUE(out.size.ok);
    EXPECT_EQ(out.size.width, c.w);
    EXPECT_EQ(out.size.height, c.h);
    ASSERT_EQ(out.pixels.size(), px.size());
    int worst = 0;
    for (size_t i = 0; i < px.size(); ++i) worst = std::max(worst, std::abs(int(out.pixels[i]) - int(px[i])));
    // Six levels leave room for quantisation and colour conversion. With a DC step of 11, one
    // whole step moves a flat block by 11 / 8, about 1.4 levels; the same slip in both luma and
    // blue chroma shifts blue by about 1.4 + 1.77 * 1.4 = 3.8.
    EXPECT_LE(worst, 6);
  }
}

// Random and extreme blocks at the finest and a coarse table: every chosen
// level lies between zero and the rounded value (the search only gives up
// magnitude), keeps the sign, and stays inside what the code can carry.
TEST(CjpegModQuantise, LevelsStayBetweenZeroAndTheRoundedValue) {
  std::mt19937 rng(3);
  cjpeg::Plane plane;
  plane.width = 64, plane.height = 64;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t v;
      if (y < 16) v = static_cast<uint8_t>(rng());                  // noise
      else if (y < 32) v = ((x ^ y) & 1) ? 255 : 0;                  // the strongest checkerboard
      else if (y < 48) v = static_cast<uint8_t>(x * 4);             // a ramp
      else v = (x / 8 + y / 8) % 2 ? 255 : 0;                       // flat blocks at both extremes
      plane.samples.push_back(v);
    }
  }
  cjpeg::Blocks dct = cjpeg::ForwardDct(plane, 8, 8);
  for (int step : {1, 11, 200}) {
    SCOPED_TRACE(step);
    // Both quantisers replace the coefficients in place through in.dct, so each gets its own copy
    // and dct keeps the exact values to compare with.
    cjpeg::Blocks plain = dct, trellis = dct;
    cjpeg::QuantInput in;
    for (auto& q : in.quant) q = static_cast<uint16_t>(step);
    // The DC step differs from the others (1, 5 and 100 for the three rounds), so using the wrong
    // entry for DC would show. The max keeps step 1 from turning into a zero divisor.
    in.quant[0] = static_cast<uint16_t>(std::max(1, step / 2));
    in.dct = &plain;
    cjpeg::QuantisePlain({in});
    in.dct = &trellis;
    cjpeg::QuantiseTrellis({in}, cjpeg::TrellisOptions{0.5, 0.3});
    for (size_t i = 0; i < dct.Count() * 64; ++i) {
      int k = static_cast<int>(i % 64);
      int p = plain.Block(i / 64)[i % 64], t = trellis.Block(i / 64)[i % 64];
      // The transform's output is larger than the true coefficient by the factor kDctScale, so the
      // exact level is the value divided by both step and scale.
      double exact = double(dct.Block(i / 64)[i % 64]) / (in.quant[k] * cjpeg::kDctScale);
      if (k == 0) {
        // DC is measured against the exact quotient and may move either way by up to one step; the
        // rule of giving up magnitude holds for the other 63 coefficients.
        EXPECT_LE(std::abs(t - exact), 1.0) << "DC of block " << i / 64;
        EXPECT_LE(std::abs(t), cjpeg::kMaxDc);
      } else {
        EXPECT_LE(std::abs(t), std::abs(p)) << "block " << i / 64 << " coefficient " << k;
        // Where the rounded level is zero, the check above already forces t to zero, so the sign
        // is compared just for real levels.
        EXPECT_TRUE(t == 0 || (t > 0) == (p > 0)) << "block " << i / 64 << " coefficient " << k;
        EXPECT_LE(std::abs(p), cjpeg::kMaxAc);
      }
    }
  }
}

// Two blocks side by side (16 × 8 samples), each made by its own function.
cjpeg::MaskingField maskingOf(const std::function<int(int, int)>& left, const std::function<int(int, int)>& right) {
  std::vector<uint8_t> samples;
  for (int y = 0; y < 8; ++y) {
    // The right-hand function gets x - 8, so both functions see block coordinates from 0 to 7.
    for (int x = 0; x < 16; ++x) samples.push_back(static_cast<uint8_t>(x < 8 ? left(x, y) : right(x - 8, y)));
  }
  cjpeg::MaskingField field;
  field.Allocate(2, 1);
  cjpeg::MaskingStrip(samples.data(), 16, 8, 0, &field);
  return field;
}

TEST(CjpegModQuantise, MaskingSeesTheFlattestQuarterAndTheMeanSample) {
  auto flat = [](int, int) { return 100; };
  auto checker = [](int x, int y) { return (x + y) % 2 ? 255 : 0; };
  // The contrast limit of 40 for this block allows for its seam. Away from the top and bottom
  // rows, a flat sample at x = 3 has three neighbours of 100 and one of 0 or 255; their mean is 75
  // or 138.75, so it differs by 38.75 at most.
  auto halfChecker = [&](int x, int y) { return x < 4 ? 100 : checker(x, y); };
  auto dark = [](int x, int y) { return 20 + (x + y) % 2; };
  struct Case {
    const char* label;
    std::function<int(int, int)> block;
    float minContrast, maxContrast, brightness;
  };
  const Case cases[] = {
      {"flat", flat, 0, 0, 100},
      // Each sample 255 from its four neighbours' mean, the edges of the pair included.
      {"checkerboard", checker, 200, 255, 127.5f},
      // The flat half's quarters decide, whatever the busy half holds.
      {"flat left half", halfChecker, 0, 40, (100 * 32 + 127.5f * 32) / 64},
      {"dark and faintly busy", dark, 0.5f, 1, 20.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The same function fills both blocks. The checkerboard runs on unbroken across the seam,
    // because a block is an even number of samples wide.
    cjpeg::MaskingField m = maskingOf(c.block, c.block);
    EXPECT_GE(m.contrast[0], c.minContrast);
    EXPECT_LE(m.contrast[0], c.maxContrast);
    EXPECT_NEAR(m.brightness[0], c.brightness, 0.01);
  }
  // A busy block beside a flat one is taken halfway to the flat one's contrast;
  // the flat one keeps its own.
  cjpeg::MaskingField m = maskingOf(flat, checker);
  // Saved first, because SpreadContrast changes the field in place.
  const float busy = m.contrast[1];
  cjpeg::SpreadContrast(&m);
  EXPECT_FLOAT_EQ(m.contrast[1], 0.5f * (busy + m.contrast[0]));
  EXPECT_EQ(m.contrast[0], 0.0f);
}

// The same noisy block twice in one component: what the masking says of each
// decides which keeps more of its detail, and a component whose bits cost
// more, or whose fine detail's error counts less, keeps less of it.
TEST(CjpegModQuantise, MaskingAndComponentScaleTradeErrorForBits) {
  std::mt19937 rng(5);
  cjpeg::Plane plane;
  plane.width = 16, plane.height = 8;
  std::vector<uint8_t> block(64);
  for (auto& v : block) v = static_cast<uint8_t>(100 + rng() % 60);
  for (int y = 0; y < 8; ++y) {
    // x % 8 repeats the block, so both halves have identical coefficients, and a difference after
    // quantising must come from the masking field.
    for (int x = 0; x < 16; ++x) plane.samples.push_back(block[size_t(y) * 8 + x % 8]);
  }
  const cjpeg::Blocks dct = cjpeg::ForwardDct(plane, 2, 1);
  // Squared error in steps and non-zero levels of each block after the trellis.
  struct Outcome {
    double error[2] = {0, 0};
    int levels[2] = {0, 0};
    int fineLevels = 0;  // of the first block, at u + v >= 6
  };
  auto isFine = [](int k) { return k % 8 + k / 8 >= 6; };
  auto quantise = [&](const cjpeg::MaskingField* field, cjpeg::TrellisOptions options, float lambdaScale,
                      float fineWeight = 1) {
    cjpeg::Blocks q = dct;
    cjpeg::QuantInput in;
    for (auto& s : in.quant) s = 12;
    // The coefficients are in row order, so k % 8 and k / 8 are the two frequencies u and v, and
    // the weight applies where their sum reaches 6.
    for (int k = 0; k < 64; ++k) in.errorWeight[k] = isFine(k) ? fineWeight : 1.0f;
    in.dct = &q;
    in.masking = field;
    in.lambdaScale = lambdaScale;
    cjpeg::QuantiseTrellis({in}, options);
    Outcome o;
    for (int b = 0; b < 2; ++b) {
      // Starts at 1 to leave DC out. The error is summed without errorWeight, so runs with
      // different weights can be compared directly.
      for (int k = 1; k < 64; ++k) {
        const double exact = dct.Block(size_t(b))[k] / (12.0 * cjpeg::kDctScale);
        o.error[b] += (exact - q.Block(size_t(b))[k]) * (exact - q.Block(size_t(b))[k]);
        o.levels[b] += q.Block(size_t(b))[k] != 0;
        if (b == 0 && isFine(k)) o.fineLevels += q.Block(size_t(b))[k] != 0;
      }
    }
    return o;
  };
  cjpeg::MaskingField field;
  field.Allocate(2, 1);
  struct Case {
    const char* label;
    float contrast[2], brightness[2];
    double masking, brightnessMasking;
  };
  // Each row varies one property and holds the other equal with its strength at zero. The first
  // block is the flat one, then the dark one, and must end with less error and more non-zero
  // levels.
  const Case cases[] = {{"flat beside busy", {0, 30}, {128, 128}, 1, 0},
                        {"dark beside bright", {5, 5}, {30, 230}, 0, 2}};
  const cjpeg::TrellisOptions base{0.1, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    field.contrast = {c.contrast[0], c.contrast[1]};
    field.brightness = {c.brightness[0], c.brightness[1]};
    cjpeg::TrellisOptions options = base;
    options.masking = c.masking;
    options.brightnessMasking = c.brightnessMasking;
    Outcome o = quantise(&field, options, 1);
    EXPECT_LT(o.error[0], o.error[1]);
    EXPECT_GT(o.levels[0], o.levels[1]);
  }
  // Without masking both blocks come out alike; dearer bits keep fewer levels.
  Outcome plain = quantise(nullptr, base, 1), dear = quantise(nullptr, base, 6);
  EXPECT_EQ(plain.levels[0], plain.levels[1]);
  EXPECT_LT(dear.levels[0], plain.levels[0]);
  EXPECT_GT(dear.error[0], plain.error[0]);
  Outcome coarse = quantise(nullptr, base, 1, 0.1f);
  EXPECT_GT(plain.fineLevels, 0);
  EXPECT_LT(coarse.fineLevels, plain.fineLevels);
  EXPECT_GT(coarse.error[0], plain.error[0]);
}

TEST(CjpegModQuantise, HuffmanLengthsFormAPrefixCodeOfAtMost16Bits) {
  struct Case {
    const char* label;
    std::vector<uint32_t> freq;  // of symbols 0, 1, 2, ...
  };
  // Fibonacci counts are the worst case for code length: an unlimited Huffman code for 40 of them
  // reaches 39 bits. Their sum, 267914295, still fits 32 bits.
  std::vector<uint32_t> fibonacci = {1, 1};
  while (fibonacci.size() < 40) fibonacci.push_back(fibonacci[fibonacci.size() - 1] + fibonacci[fibonacci.size() - 2]);
  const Case cases[] = {{"one symbol", {5}},
                        {"two symbols", {1, 1000}},
                        {"uniform 256", std::vector<uint32_t>(256, 3)},
                        {"fibonacci (wants codes far past 16 bits)", fibonacci}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Symbols beyond the case's list keep a count of zero and must get length zero, meaning no
    // code at all.
    uint32_t freq[256] = {};
    for (size_t i = 0; i < c.freq.size(); ++i) freq[i] = c.freq[i];
    uint8_t len[256];
    cjpeg::HuffmanLengths(freq, len);
    // Adds 2^-length over the coded symbols; lengths can form a prefix code when the sum is at
    // most 1. Staying below 1 is stricter: 256 codes of 8 bits sum to exactly 1, so the uniform
    // case needs some longer ones. The sum is exact in a double.
    double kraft = 0;
    for (int s = 0; s < 256; ++s) {
      EXPECT_EQ(len[s] == 0, freq[s] == 0) << "symbol " << s;
      EXPECT_LE(len[s], 16);
      if (len[s]) kraft += std::ldexp(1.0, -len[s]);
    }
    EXPECT_LT(kraft, 1.0);  // the all-ones code word stays free
  }
}

}  // namespace
}  // namespace img
