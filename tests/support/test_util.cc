// Anchor for the test support library; the helpers themselves are header-only.
#include "tests/support/test_util.h"
