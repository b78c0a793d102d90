// A planted include of the driver from the bridge: the layer check must refuse it.
#pragma once

#include "../core/High.h"
