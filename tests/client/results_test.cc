// The public result codes' texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zelcast/zelcast.h"

namespace {

TEST(Strerror, EveryCodeHasItsOwnTextAndUnknownCodesAGenericOne) {
  struct Case {
    uint32_t code;
    const char *text;
  };
  // The last two rows are the edges of the unknown range: the first value after the highest code,
  // and the largest a uint32_t can hold.
  const Case cases[] = {
      {ZELCAST_OK, "success"},
      {ZELCAST_ERR_NOT_CONNECTED, "not connected"},
      {ZELCAST_ERR_NO_MEMORY, "out of memory"},
      {ZELCAST_ERR_AUTH, "the speaker needs a password or refused it"},
      {ZELCAST_ERR_SPEAKER_NOT_FOUND, "no speaker of that name was found"},
      {ZELCAST_ERR_IN_GROUP, "refused: the client is in a group"},
      {ZELCAST_ERR_GROUP_LATENCY + 1, "unknown result"},
      {0xFFFFFFFFu, "unknown result"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(zelcast_strerror(c.code), c.text) << c.code;
  // No two known codes share a text, and none is empty or the generic one.
  std::set<std::string> seen;
  // Walks the codes as one run without gaps, so a code added after ZELCAST_ERR_GROUP_LATENCY needs
  // this bound and the row above moved.
  for (uint32_t code = ZELCAST_OK; code <= ZELCAST_ERR_GROUP_LATENCY; ++code) {
    std::string text = zelcast_strerror(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_NE(text, "unknown result") << code;
    // insert reports false in `second` when the text is already in the set, which exposes a
    // duplicate.
    EXPECT_TRUE(seen.insert(text).second) << code << ": " << text;
  }
}

} // namespace
