// The API handlers. Each decodes the request, calls one registry operation and
// turns its result into JSON; none keeps state.
#pragma once

#include "task/task_manager.h"
#include "web/context.h"

namespace web {

// The handlers of the API routes, each acting on `registry`.
void Info(Context& c);
void Include(Context& c, task::TaskManager& registry);
void RegisterImages(Context& c, task::TaskManager& registry);
void Remove(Context& c, task::TaskManager& registry);
void Compress(Context& c, task::TaskManager& registry);
void Restore(Context& c, task::TaskManager& registry);
void Cancel(Context& c, task::TaskManager& registry);
void Image(Context& c, task::TaskManager& registry);

}  // namespace web
