#include "common/url.h"

#include <gtest/gtest.h>
