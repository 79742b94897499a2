// The client set and the broadcast of events.
#include "web/ws_broadcast.h"

#include <vector>

#include "util/log.h"
#include "web/json.h"

namespace web {
namespace {

// Text goes in bare, so a value holding a space or a colon blurs into its neighbours: the log form
// is for reading, not for parsing back.
std::string plain(const PayloadValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<int64_t>(v));
}

std::string encoded(const PayloadValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return json::Quote(*s);
  return std::to_string(std::get<int64_t>(v));
}

}  // namespace

// An id of "a" and a compressed_size of 10 give
// {"kind":"COMPRESS_SUCCESS","payload":{"compressed_size":10,"id":"a"}}. An empty payload gives an
// empty object.
std::string EncodeMsg(std::string_view kind, const Payload& payload) {
  std::string out = "{\"kind\":";
  out += json::Quote(kind);
  out += ",\"payload\":{";
  bool first = true;
  for (const auto& [k, v] : payload) {
    if (!first) out += ',';
    first = false;
    out += json::Quote(k);
    out += ':';
    out += encoded(v);
  }
  out += "}}";
  return out;
}

std::string FormatPayload(const Payload& payload) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : payload) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += plain(v);
  }
  out += ']';
  return out;
}

void ClientSet::Add(const std::shared_ptr<Client>& client) {
  std::scoped_lock lock(mu_);
  members_.insert(client);
}

void ClientSet::Remove(const std::shared_ptr<Client>& client) {
  std::scoped_lock lock(mu_);
  members_.erase(client);
}

size_t ClientSet::Size() {
  std::scoped_lock lock(mu_);
  return members_.size();
}

void ClientSet::Broadcast(std::string_view kind, const Payload& payload) {
  util::log::Info("[ws] ))) " + std::string(kind) + " " + FormatPayload(payload));
  // The copied pointers keep each client alive after the lock is released, even if another thread
  // removes it meanwhile. Such a client may still be handed this message, and its Send has to cope
  // with that.
  std::vector<std::shared_ptr<Client>> targets;
  {
    std::scoped_lock lock(mu_);
    targets.assign(members_.begin(), members_.end());
  }
  // With nobody connected the event has been logged already, and only the encoding is saved.
  if (targets.empty()) return;
  // One encoding, shared read-only by every client's queue.
  auto message = std::make_shared<const std::string>(EncodeMsg(kind, payload));
  for (const auto& c : targets) c->Send(message);
}

}  // namespace web
