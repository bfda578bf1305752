/* A stand-in for some other library in the same process that happens to
 * export two of libzelcast's short generic names, with other meanings. Every
 * call is counted, so a test sees whether libzelcast's own calls ever reach
 * these. */
#include <stdbool.h>
#include <stdint.h>

__attribute__((visibility("default"))) int decoy_calls = 0;

/* Another library's idea of a digit: none at all. */
__attribute__((visibility("default"))) bool is_digit(uint8_t c) {
  (void)c;
  ++decoy_calls;
  return false;
}

/* Another library's tick counter, frozen. */
__attribute__((visibility("default"))) uint32_t GetTickCount(void) {
  ++decoy_calls;
  return 0xFFFFFFFFu;
}
