/*
 * Checks which messages the event callbacks send to clients, and how the websocket endpoint judges
 * a handshake. The fixture installs the callbacks on a task manager and puts a recording client in
 * the same client set, so a callback called directly shows up as JSON in the client's record and
 * as a log line. The endpoint test needs no socket: it fills a Context by hand and reads the
 * verdict back from it.
 */
#include "web/ws.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "task/errors.h"
#include "task/task_manager.h"
#include "web/access.h"
#include "web/recording_client.h"
#include "web/ws_broadcast.h"

namespace web {
namespace {

// A registry with the event channel's callbacks and one recording client in their set.
class EventCallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallEventCallbacks(manager_, clients_);
    clients_.Add(client_);
  }

  // Declared before manager_, so it is destroyed after the manager whose callbacks were installed
  // with it.
  ClientSet clients_;
  task::TaskManager manager_{task::Paths{}, 1};
  std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
  testing_support::LogCapture log_;
};

TEST_F(EventCallbacksTest, EachCallbackBroadcastsItsEvent) {
  auto image = task::NewTaskImage("/pics/a.png", 1000);
  const std::string& id = image->ID;
  {
    // The inner scope releases the image's lock before the callbacks run, so they can take it
    // themselves.
    std::scoped_lock lock(*image);
    image->CompressedSize = 612;
  }
  manager_.OnCompressStart(image);
  manager_.OnCompressSuccess(image);
  manager_.OnCompressFailed(image, task::ErrorCompressLarger);
  manager_.OnCompressFailed(image, task::ErrorCompressFileFailed);

  // Comparing the whole vector also fixes the order and number of messages.
  EXPECT_EQ(client_->Got(), (std::vector<std::string>{
                                R"({"kind":"COMPRESS_START","payload":{"id":")" + id + R"("}})",
                                R"({"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":612,"id":")" + id + R"("}})",
                                R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_LARGER","id":")" + id + R"("}})",
                                R"({"kind":"COMPRESS_FAILED","payload":{"error":"COMPRESS_FILE_FAILED","id":")" + id +
                                    R"("}})",
                            }));
  EXPECT_EQ(log_.Grep("[ws] ))) COMPRESS_SUCCESS map[compressed_size:612 id:" + id + "]").size(), 1u);
  EXPECT_EQ(log_.Grep("[ws] ))) COMPRESS_FAILED map[error:COMPRESS_LARGER id:" + id + "]").size(), 1u);
}

TEST(WebSocketEndpointTest, ChecksTheHandshakeAndLeavesTheConnectionToTheServer) {
  Context c;
  c.method = "GET";
  c.path = "/ws";
  c.requestHeaders = {{"Host", "localhost"},
                      {"Upgrade", "websocket"},
                      {"Connection", "Upgrade"},
                      {"Sec-WebSocket-Version", "13"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Origin", "http://localhost:3000"}};
  WebSocketEndpoint(c, AccessPolicy{});
  // ASSERT stops the test here, before the next line dereferences an empty optional.
  ASSERT_TRUE(c.upgrade.has_value());
  EXPECT_EQ(c.upgrade->key, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_FALSE(c.handshakeRefused);

  Context refused = c;
  // The copy carries over the accepted upgrade; without this reset the check below could not show
  // a refusal.
  refused.upgrade.reset();
  // Origin must stay last in the header list, since back() picks it.
  refused.requestHeaders.back().second = "https://evil.example";
  WebSocketEndpoint(refused, AccessPolicy{});
  EXPECT_FALSE(refused.upgrade.has_value());
  EXPECT_TRUE(refused.handshakeRefused);
  EXPECT_EQ(refused.status, 403);
}

}  // namespace
}  // namespace web
