// What the routes, the server and the event channel act on, handed to them
// by whoever starts the service (main, or a test with its own).
#pragma once

namespace task {
class TaskManager;
}

namespace web {

struct AccessPolicy;
class ClientSet;

// References only: each object must outlive the router and the server built
// with it (in kerno, the process).
struct Services {
  // The images and their compressions, behind every API handler.
  task::TaskManager& registry;
  // Who may call: origins, the Host check. Filled in before serving begins and
  // read without a lock afterwards.
  const AccessPolicy& access;
  // The event channel's open WebSockets: a handshake's connection joins it,
  // and every compression event goes to its members.
  ClientSet& clients;
};

}  // namespace web
