// A planted use of the bridge outside the tests: the layer check must refuse it.
#pragma once

#include "../bridge/Planted.h"
