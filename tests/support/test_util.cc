// Anchor for the test support library; the time helpers are header-only.
#include "tests/support/test_util.h"
