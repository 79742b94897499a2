/*
 * Checks how an event becomes text and how it reaches the clients. One payload has two renderings,
 * escaped JSON for the sockets and an unescaped map[...] form for the log. Broadcast sends the
 * first to the current members of the set and logs the second, whether or not anyone is connected.
 */
#include "web/ws_broadcast.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "web/recording_client.h"

namespace web {
namespace {

TEST(EncodeMsgTest, KindThenPayloadWithKeysInByteOrder) {
  struct Case {
    std::string kind;
    Payload payload;
    std::string json;
    std::string logged;
  };
  // Several payloads are listed with id first, yet the output starts with compressed_size or
  // error, so the keys are sorted and not kept as given. The magnitude 9007199254740993 is 2^53 +
  // 1, which a double cannot hold; a detour through floating point would change its last digit.
  const std::vector<Case> cases = {
      {"COMPRESS_START", {{"id", std::string("4")}}, R"({"kind":"COMPRESS_START","payload":{"id":"4"}})", "map[id:4]"},
      {"COMPRESS_SUCCESS",
       {{"id", std::string("4")}, {"compressed_size", int64_t{123}}},
       R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":123,"id":"4"}})",
       "map[compressed_size:123 id:4]"},
      {"COMPRESS_FAILED",
       {{"id", std::string("17")}, {"error", std::string("COMPRESS_LARGER")}},
       R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":"17"}})",
       "map[error:COMPRESS_LARGER id:17]"},
      // Upper case sorts before lower case; strings are escaped, integers are bare.
      {"K",
       {{"b", std::string("a\"<\n")}, {"B", int64_t{-9007199254740993}}},
       R"({"kind":"K","payload":{"B":-9007199254740993,"b":"a\"\u003c\n"}})",
       "map[B:-9007199254740993 b:a\"<\n]"},
      {"EMPTY", {}, R"({"kind":"EMPTY","payload":{}})", "map[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMsg(c.kind, c.payload), c.json) << c.kind;
    EXPECT_EQ(FormatPayload(c.payload), c.logged) << c.kind;
  }
}

TEST(ClientSetTest, BroadcastReachesEveryMemberOnceAndLogs) {
  testing_support::LogCapture log;
  ClientSet set;
  // Each client is given the set to probe, so every Send calls back into it while the broadcast is
  // running.
  auto a = std::make_shared<RecordingClient>(&set);
  auto b = std::make_shared<RecordingClient>(&set);
  auto gone = std::make_shared<RecordingClient>(&set);
  set.Add(a);
  set.Add(a);  // at most once
  set.Add(b);
  set.Add(gone);
  // The local pointer keeps the removed client alive, so its record can still be read after the
  // broadcast.
  set.Remove(gone);
  EXPECT_EQ(set.Size(), 2u);

  set.Broadcast("COMPRESS_START", {{"id", std::string("1")}});
  const std::string want = R"({"kind":"COMPRESS_START","payload":{"id":"1"}})";
  EXPECT_EQ(a->Got(), std::vector<std::string>{want});
  EXPECT_EQ(b->Got(), std::vector<std::string>{want});
  EXPECT_TRUE(gone->Got().empty());
  // One line for the broadcast as a whole, although two clients received it.
  EXPECT_EQ(log.Grep("[ws] ))) COMPRESS_START map[id:1]").size(), 1u);
}

TEST(ClientSetTest, BroadcastWithoutClientsOnlyLogs) {
  testing_support::LogCapture log;
  ClientSet set;
  set.Broadcast("COMPRESS_FAILED", {{"id", std::string("2")}, {"error", std::string("COMPRESS_FAILED")}});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find("INFO"), std::string::npos);
  EXPECT_NE(log.Lines()[0].find("[ws] ))) COMPRESS_FAILED map[error:COMPRESS_FAILED id:2]"), std::string::npos);
}

}  // namespace
}  // namespace web
