#include "common/testing/fake_http_server.h"
