// The event channel's client set and the broadcast of events to it: the Msg
// envelope, its JSON text and its log form. Free of Beast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace web {

// An event's payload: text keys to text or integer values. std::map keeps the
// keys in ascending byte order, which is the order they are encoded in.
using PayloadValue = std::variant<std::string, int64_t>;
using Payload = std::map<std::string, PayloadValue>;

// The Msg envelope as compact JSON: {"kind":KIND,"payload":{...}}.
std::string EncodeMsg(std::string_view kind, const Payload& payload);
// The payload's log form: "map[key:value key:value]".
std::string FormatPayload(const Payload& payload);

// One connected client, as the client set sees it.
class Client {
 public:
  virtual ~Client() = default;
  // Queues one whole text message for this client and returns at once; it
  // never waits for the network. Messages are written in the order queued. A
  // send to a client that is closing or gone is dropped silently.
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
};

// The set of open connections. Its lock is held only to add, to remove or to
// copy the members, never while a message is queued or written.
class ClientSet {
 public:
  // Each is a no-op when the client is already in (or not in) the set.
  void Add(const std::shared_ptr<Client>& client);
  void Remove(const std::shared_ptr<Client>& client);
  size_t Size();

  // Logs "[ws] ))) KIND PAYLOAD" at info level, then hands Msg {kind, payload}
  // to every member's Send. Returns without waiting for any write.
  void Broadcast(std::string_view kind, const Payload& payload);

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Client>> members_;  // guarded by mu_
};

}  // namespace web
