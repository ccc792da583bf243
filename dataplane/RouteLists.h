// The route and address helpers live in the core layer, where the controller reads them too.
#pragma once

#include "core/RouteLists.h"
