// The route table of the service.
#pragma once

#include "web/router.h"
#include "web/services.h"

namespace web {

// Builds the router with every route, "/ws" first. Its handlers act on
// `services` (the objects it refers to, not the struct itself, must outlive
// the router).
Router MakeRouter(const Services& services);

}  // namespace web
