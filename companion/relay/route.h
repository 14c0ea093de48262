#pragma once
// The route outcome now lives in core; this include keeps older includers building.

#include "companion/core/route.h"
