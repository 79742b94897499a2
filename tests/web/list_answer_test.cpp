/*
 * Pins the exact bytes of the JSON image list, first from plain entries, then from live task
 * images, and last through the shared answer that is handed out again while nothing shown has
 * changed. The shared answer is compared with a fresh ImageListAnswer after each change, so it
 * relies on the encoding the earlier tests fix.
 */
#include "web/list_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "task/image_model.h"

namespace web {
namespace {

TEST(EncodeImageList, ExactBytes) {
  struct Case {
    const char* label;
    std::vector<ImageEntry> entries;
    const char* want;
  };
  // The flag alone decides whether compressedSize appears: 99 is left out while the flag is false,
  // and 0 is written while it is true. The size 5000000000 does not fit in 32 bits, so it shows
  // that sizes are not narrowed on the way.
  const Case cases[] = {
      {"empty list is an empty array", {}, R"({"files":[]})"},
      {"not compressed", {{"7", "/p/a.png", 12, false, 0}}, R"({"files":[{"id":"7","originalSize":12,"path":"/p/a.png"}]})"},
      {"compressed size only while compressed",
       {{"8", "/p/b.png", 1200, true, 500}, {"9", "/p/c.png", 3, false, 99}},
       R"({"files":[{"compressedSize":500,"id":"8","originalSize":1200,"path":"/p/b.png"},)"
       R"({"id":"9","originalSize":3,"path":"/p/c.png"}]})"},
      {"large sizes, escaped path",
       {{"10", "D:\\\"x\"<1>.png", 5000000000LL, true, 0}},
       R"({"files":[{"compressedSize":0,"id":"10","originalSize":5000000000,"path":"D:\\\"x\"\u003c1\u003e.png"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeImageList(c.entries), c.want) << c.label;
}

TEST(ImageListAnswer, ReadsEachRecordInOrder) {
  auto a = task::NewTaskImage("/p/z.png", 100);
  auto b = task::NewTaskImage("/p/a.png", 200);
  {
    // The braces end the lock before the answer is built from the same images further down.
    std::scoped_lock lock(*a);
    a->IsCompressed = true;
    a->CompressedSize = 40;
  }
  {
    std::scoped_lock lock(*b);
    b->CompressedSize = 77;  // left from nothing: not compressed, so not shown
  }
  // The IDs are given out by NewTaskImage, so the expected text takes them from the images.
  // /p/z.png stands before /p/a.png, so an answer sorted by path would fail.
  const std::string want = R"({"files":[{"compressedSize":40,"id":")" + a->ID +
                           R"(","originalSize":100,"path":"/p/z.png"},{"id":")" + b->ID +
                           R"(","originalSize":200,"path":"/p/a.png"}]})";
  EXPECT_EQ(ImageListAnswer({a, b}), want);
  EXPECT_EQ(ImageListAnswer({}), R"({"files":[]})");
}

}  // namespace
// The list kept for readers must never show an image as it was: each change
// of what an entry shows, and each image added or gone, gives a new answer
// equal to one written afresh, and an answer still being sent is never
// written over.
TEST(SharedImageListAnswer, FollowsEveryChangeAndKeepsWhatIsBeingSent) {
  auto a = task::NewTaskImage("/p/a.png", 100);
  auto b = task::NewTaskImage("/p/b.png", 200);
  auto c = task::NewTaskImage("/p/c.png", 300);
  std::vector<task::ImagePtr> images{a, b};
  auto first = SharedImageListAnswer(images);
  EXPECT_EQ(*first, ImageListAnswer(images));
  EXPECT_EQ(SharedImageListAnswer(images), first) << "nothing changed: the same answer";
  // A copy of the text, because comparing *first with itself at the end could not reveal that it
  // had been overwritten.
  const std::string firstText = *first;

  // The steps build on each other, so their order matters: "size" moves 40 to 41 on an image
  // already compressed, and "gone" erases a, leaving b and c for the last step.
  const struct Step {
    const char* label;
    std::function<void()> change;
  } steps[] = {
      {"compressed", [&] { std::scoped_lock l(*a); a->IsCompressed = true; a->CompressedSize = 40; }},
      {"size", [&] { std::scoped_lock l(*a); a->CompressedSize = 41; }},
      {"error", [&] { std::scoped_lock l(*b); b->LastError = "format not supported"; }},
      {"error text", [&] { std::scoped_lock l(*b); b->LastError = "other"; }},
      {"written elsewhere", [&] {
         std::scoped_lock l(*a);
         a->option = std::make_shared<const task::Option>(task::Option{"/out", "", false});
       }},
      {"added", [&] { images.push_back(c); }},
      {"gone", [&] { images.erase(images.begin()); }},
      {"error gone", [&] { std::scoped_lock l(*b); b->LastError.clear(); }},
  };
  std::string last = firstText;
  for (const auto& step : steps) {
    step.change();
    auto now = SharedImageListAnswer(images);
    EXPECT_EQ(*now, ImageListAnswer(images)) << step.label;
    // Guards the check above: a step that altered nothing visible would let a stale answer pass as
    // equal to the fresh one.
    EXPECT_NE(*now, last) << step.label;
    last = *now;
  }
  EXPECT_EQ(*first, firstText) << "an answer still held was written over";
}

}  // namespace web
