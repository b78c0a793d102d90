// A planted back-include: the layer check must refuse it.
#pragma once

#include "../core/High.h"
