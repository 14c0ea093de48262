#include "companion/winlaunch.h"
