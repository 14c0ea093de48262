#include "voice/log.h"
