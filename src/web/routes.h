// The route table of the service.
#pragma once

#include "web/router.h"

namespace web {

// Builds the router with every route, "/ws" first.
Router MakeRouter();

}  // namespace web
