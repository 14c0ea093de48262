#include "common/http_client.h"

#include <gtest/gtest.h>
