// Message model: building requests and responses, exact serialization, cut
// text fields, header items, content, and allocation failures.
#include "http/http_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "http/http_parser.h"
#include "runtime/memory.h"

namespace {

using MsgRef = zel::Ref<zel_http_msg>;

// The Ref adopts the one reference that zel_http_msg_new hands out, so tests need no release of
// their own. The check is EXPECT because ASSERT expands to a plain return and cannot stand in a
// function that returns a value; a failed allocation is therefore reported here, but the test goes
// on with an empty Ref.
MsgRef new_msg() {
  MsgRef m = MsgRef::adopt(zel_http_msg_new());
  EXPECT_TRUE(m);
  return m;
}

// The serialized bytes as a string, checking the uncounted zero byte after them.
std::string bytes_of(zel_http_msg *m) {
  const uint8_t *b = zel_http_msg_to_bytes(m);
  // The marker keeps a failed serialization from building a string out of a null pointer, and it
  // shows up readably in the mismatch text.
  if (!b) return "<null>";
  uint32_t n = zel_http_msg_get_bytes_length(m);
  EXPECT_EQ(b[n], 0) << "serialized bytes must be followed by a zero byte";
  // The string is built from the counted length, so zero bytes inside a body survive and take part
  // in the comparison.
  return std::string(reinterpret_cast<const char *>(b), n);
}

// Gives a message with exactly one header item, CSeq. The allocation failure tests count on that
// number. The protocol identifier has to be set because a fresh message starts with "HTTP".
MsgRef rtsp_options() {
  MsgRef m = new_msg();
  zel_http_msg_set_protocol_identifier(m.get(), "RTSP");
  zel_http_msg_set_type(m.get(), HTTP_REQUEST);
  zel_http_msg_set_version(m.get(), 1, 0);
  zel_http_msg_set_request(m.get(), "OPTIONS", "*");
  zel_http_header_set_integer(zel_http_msg_get_header(m.get()), "CSeq", 1);
  return m;
}

// Relies on the default "HTTP" identifier. Content-Length is written by hand as ordinary header
// text, since serializing does not add one for the body.
MsgRef http_ok() {
  MsgRef m = new_msg();
  zel_http_msg_set_version(m.get(), 1, 1);
  zel_http_msg_set_type(m.get(), HTTP_RESPONSE);
  zel_http_msg_set_response(m.get(), 200, "OK");
  zel_http_header_set(zel_http_msg_get_header(m.get()), "Content-Length", "0");
  return m;
}

// Turns the case's name into the last part of the test name. GoogleTest wants these unique within
// a suite and made of letters, digits and underscores.
template <class C> std::string case_name(const testing::TestParamInfo<C> &p) {
  return p.param.name;
}

struct SerializeCase {
  const char *name;
  // A builder rather than a finished message, so the message is created inside the running test
  // and not while the parameter list is set up.
  std::function<MsgRef()> build;
  // Held as std::string because expected bytes may contain zeros, which a comparison of C strings
  // would stop at.
  std::string expected;
};

class Serialize : public testing::TestWithParam<SerializeCase> {};

TEST_P(Serialize, WritesExactBytes) {
  MsgRef m = GetParam().build();
  EXPECT_EQ(bytes_of(m.get()), GetParam().expected);
  // A second serialization replaces the first with the same bytes.
  EXPECT_EQ(bytes_of(m.get()), GetParam().expected);
}

// The explicit length is needed: built from the literal alone, the string would end at the first
// zero and hold just "a". With it, the bytes are a, 0, b, 0.
const std::string kZeroBody("a\0b\0", 4);

INSTANTIATE_TEST_SUITE_P(
    Messages, Serialize,
    testing::Values(SerializeCase{"RtspOptions", rtsp_options, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
                    SerializeCase{"HttpOk", http_ok, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                    SerializeCase{"NoHeaderItemsWithBody",
                                  [] {
                                    MsgRef m = new_msg();
                                    zel_http_msg_set_type(m.get(), HTTP_RESPONSE);
                                    zel_http_msg_set_version(m.get(), 1, 0);
                                    zel_http_msg_set_response(m.get(), 404, "Not Found");
                                    // With no header items the status line is followed directly by
                                    // the blank line. The 4-byte body goes out without any
                                    // Content-Length line, which shows that the serializer leaves
                                    // that header to the caller.
                                    zel_http_content_set_data(zel_http_msg_get_content(m.get()), "body", 4);
                                    return m;
                                  },
                                  "HTTP/1.0 404 Not Found\r\n\r\nbody"},
                    SerializeCase{"BodyWithZeroBytesCopiedWhole",
                                  [] {
                                    MsgRef m = rtsp_options();
                                    zel_http_content_set_data(zel_http_msg_get_content(m.get()),
                                                              kZeroBody.data(), 4);
                                    return m;
                                  },
                                  std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n") + kZeroBody},
                    SerializeCase{
                        "DuplicateNamesKeepOrder",
                        [] {
                          MsgRef m = http_ok();
                          zel_http_header *h = zel_http_msg_get_header(m.get());
                          // http_ok already holds Content-Length: 0. Setting a name again appends
                          // a second item instead of replacing the first, so the output has 0,
                          // then X-A, then 7, in the order of the calls.
                          zel_http_header_set(h, "X-A", "second");
                          zel_http_header_set(h, "Content-Length", "7");
                          return m;
                        },
                        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-A: second\r\nContent-Length: 7\r\n\r\n"},
                    SerializeCase{"AnyNonRequestTypeIsAStatusLine",
                                  [] {
                                    MsgRef m = new_msg();
                                    // Type 7 is neither zero nor HTTP_REQUEST and still yields a
                                    // status line. The version was never set and prints as 0.0,
                                    // the code keeps its minus sign, and the space before the
                                    // empty status text stays.
                                    zel_http_msg_set_type(m.get(), 7);
                                    zel_http_msg_set_response(m.get(), -1, "");
                                    return m;
                                  },
                                  "HTTP/0.0 -1 \r\n\r\n"}),
    case_name<SerializeCase>);

TEST(Message, FreshMessageDefaultsAndDoesNotSerialize) {
  MsgRef m = new_msg();
  EXPECT_EQ(zel_http_msg_get_type(m.get()), 0);
  EXPECT_STREQ(m->protocol_identifier, "HTTP");
  EXPECT_STREQ(zel_http_msg_get_ip(m.get()), "");
  EXPECT_EQ(zel_http_msg_get_content_length(m.get()), 0u);
  EXPECT_EQ(zel_http_header_get_item_count(zel_http_msg_get_header(m.get())), 0u);
  EXPECT_EQ(zel_http_content_get_size(zel_http_msg_get_content(m.get())), 0u);
  // Type 0 means that no kind of message has been chosen yet, so there is no start line to write
  // and the result is null with length 0.
  EXPECT_EQ(zel_http_msg_to_bytes(m.get()), nullptr);
  EXPECT_EQ(zel_http_msg_get_bytes_length(m.get()), 0u);
}

// A null result has two meanings for the stored bytes. With type 0 the earlier buffer and its
// length stay as they were, while a failed allocation drops them, as SerializationDropsOldBytes
// checks.
TEST(Message, TypeZeroLeavesPreviousBytesInPlace) {
  MsgRef m = http_ok();
  const uint8_t *first = zel_http_msg_to_bytes(m.get());
  uint32_t length = zel_http_msg_get_bytes_length(m.get());
  zel_http_msg_set_type(m.get(), 0);
  EXPECT_EQ(zel_http_msg_to_bytes(m.get()), nullptr);
  // The field is read directly because the call above returned null; the equal pointer shows that
  // the old buffer was neither freed nor replaced.
  EXPECT_EQ(m->bytes, first);
  EXPECT_EQ(zel_http_msg_get_bytes_length(m.get()), length);
}

// Cloning returns the same pointer and adds a reference, so two releases are due. Raw pointers are
// used here to make each release explicit, where a Ref would hide one.
TEST(Message, CloneSharesUntilLastRelease) {
  zel_http_msg *m = zel_http_msg_new();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zel_http_msg_clone(m), m);
  zel_http_msg_release(m);
  zel_http_msg_set_port(m, 5000); // still alive: one reference left
  EXPECT_EQ(zel_http_msg_get_port(m), 5000);
  zel_http_msg_release(m);
  // Releasing null is allowed. The constructor failure test below depends on this, as it releases
  // whatever the constructor returned.
  zel_http_msg_release(nullptr);
}

// Each text field keeps at most its width; longer input is cut, and the field
// always holds its terminating zero.
struct CutCase {
  const char *name;
  // Characters kept, not counting the terminating zero.
  uint32_t width;
  // Stores the text through the setter under test and returns what the message now holds. The text
  // may be null, and the returned pointer is to be used while the message is alive.
  std::function<const char *(zel_http_msg *, const char *)> set_and_get;
};

class CutFields : public testing::TestWithParam<CutCase> {};

TEST_P(CutFields, LongerInputIsCutToTheWidth) {
  const CutCase &c = GetParam();
  MsgRef m = new_msg();
  std::string exact(c.width, 'x');
  // A distinct last character exposes a cut that is off by one. For width 8 the input is
  // "xxxxxxxEOVERFLOW": keeping 7 characters would lose the E, keeping 9 would let an O through.
  exact.back() = 'E';
  EXPECT_EQ(c.set_and_get(m.get(), exact.c_str()), exact);
  std::string longer = exact + "OVERFLOW";
  EXPECT_EQ(c.set_and_get(m.get(), longer.c_str()), exact);
  // Null clears the field instead of leaving the earlier text in it.
  EXPECT_STREQ(c.set_and_get(m.get(), nullptr), "");
}

zel_http_header *header_of(zel_http_msg *m) {
  return zel_http_msg_get_header(m);
}

INSTANTIATE_TEST_SUITE_P(Message, CutFields,
                         testing::Values(CutCase{"ProtocolIdentifier", 8,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_msg_set_protocol_identifier(m, text);
                                                   return static_cast<const char *>(m->protocol_identifier);
                                                 }},
                                         CutCase{"Ip", 32,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_msg_set_ip(m, text);
                                                   return zel_http_msg_get_ip(m);
                                                 }},
                                         CutCase{"Method", 32,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_msg_set_request(m, text, "/");
                                                   return zel_http_msg_get_request_method(m);
                                                 }},
                                         CutCase{"Uri", 256,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_msg_set_request(m, "GET", text);
                                                   return zel_http_msg_get_request_uri(m);
                                                 }},
                                         CutCase{"Status", 256,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_msg_set_response(m, 200, text);
                                                   return zel_http_msg_get_status(m);
                                                 }},
                                         CutCase{"HeaderName", 128,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_header *h = header_of(m);
                                                   // A null name is refused by the header list, so the
                                                   // shared null step is passed on as empty text here.
                                                   // The early return matters because after a failure
                                                   // the last item would be one from an earlier call.
                                                   if (zel_http_header_set(h, text ? text : "", "v") != 0)
                                                     return "<failed>";
                                                   // Every successful set appends, so the item just
                                                   // written is the last one, and the count is at least
                                                   // 1 before the subtraction.
                                                   return zel_http_header_get_name_at(
                                                       h, zel_http_header_get_item_count(h) - 1);
                                                 }},
                                         CutCase{"HeaderValue", 128,
                                                 [](zel_http_msg *m, const char *text) {
                                                   zel_http_header *h = header_of(m);
                                                   if (zel_http_header_set(h, "n", text ? text : "") != 0)
                                                     return "<failed>";
                                                   return zel_http_header_get_value_at(
                                                       h, zel_http_header_get_item_count(h) - 1);
                                                 }}),
                         case_name<CutCase>);

TEST(Header, ItemsByIndexAndText) {
  zel::Ref<zel_http_header> h = zel::Ref<zel_http_header>::adopt(zel_http_header_new());
  ASSERT_TRUE(h);
  // An empty list still gives the blank line that ends a header block.
  EXPECT_STREQ(zel_http_header_to_string(h.get()), "\r\n");
  // The largest 32-bit unsigned value; formatted as a signed number it would come out as -1.
  EXPECT_EQ(zel_http_header_set_integer(h.get(), "Max", 4294967295u), 0u);
  EXPECT_EQ(zel_http_header_set(h.get(), "Session", "1A2B"), 0u);
  EXPECT_EQ(zel_http_header_get_item_count(h.get()), 2u);
  EXPECT_STREQ(zel_http_header_get_value_at(h.get(), 0), "4294967295");
  EXPECT_STREQ(zel_http_header_get_name_at(h.get(), 1), "Session");
  // With two items the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(zel_http_header_get_name_at(h.get(), 2), nullptr);
  // Taken as a signed number this index would be negative and would pass a plain "less than count"
  // test.
  EXPECT_EQ(zel_http_header_get_value_at(h.get(), 0x80000000u), nullptr);
  EXPECT_STREQ(zel_http_header_to_string(h.get()), "Max: 4294967295\r\nSession: 1A2B\r\n\r\n");
  // A null name gives a nonzero result and must not leave a half-made item, hence the count check
  // after it.
  EXPECT_NE(zel_http_header_set(h.get(), nullptr, "x"), 0u);
  EXPECT_EQ(zel_http_header_get_item_count(h.get()), 2u);
}

// Empty content has a null data pointer, which must not reach the std::string constructor.
std::string content_str(const zel_http_content *c) {
  const uint8_t *d = zel_http_content_get_data(c);
  return d ? std::string(reinterpret_cast<const char *>(d), zel_http_content_get_size(c)) : "";
}

TEST(Content, SetAddAndCopy) {
  zel::Ref<zel_http_content> c = zel::Ref<zel_http_content>::adopt(zel_http_content_new());
  ASSERT_TRUE(c);
  EXPECT_EQ(zel_http_content_get_data(c.get()), nullptr);
  // Adding to an empty content is the same as setting it.
  EXPECT_EQ(zel_http_content_add_data(c.get(), "abc", 3), 0u);
  EXPECT_EQ(content_str(c.get()), "abc");
  // The count of 2 makes the leading zero byte part of the data; the size grows from 3 to 5.
  EXPECT_EQ(zel_http_content_add_data(c.get(), "\0d", 2), 0u);
  EXPECT_EQ(content_str(c.get()), std::string("abc\0d", 5));
  // Appending a piece of its own data must read it before the buffer moves.
  EXPECT_EQ(zel_http_content_add_data(c.get(), zel_http_content_get_data(c.get()), 3), 0u);
  EXPECT_EQ(content_str(c.get()), std::string("abc\0dabc", 8));
  EXPECT_EQ(zel_http_content_set_data(c.get(), "xy", 2), 0u);
  EXPECT_EQ(content_str(c.get()), "xy");
  // Setting null with size 0 empties the content and brings back the null data pointer of a new
  // object.
  EXPECT_EQ(zel_http_content_set_data(c.get(), nullptr, 0), 0u);
  EXPECT_EQ(zel_http_content_get_size(c.get()), 0u);
  EXPECT_EQ(zel_http_content_get_data(c.get()), nullptr);

  std::string source = "copied";
  zel::Ref<zel_http_content> d =
      zel::Ref<zel_http_content>::adopt(zel_http_content_new_data(source.data(), 6));
  // Changing the source afterwards shows that the content holds its own copy of the 6 bytes.
  source[0] = 'X';
  EXPECT_EQ(content_str(d.get()), "copied");
}

// Runs `op` with the Nth allocation failing, for N = 0, 1, ... until it
// succeeds; `check(failed)` verifies the state after each run. Leaks show up
// under the address sanitizer build.
void for_each_failing_allocation(const std::function<bool()> &op, const std::function<void(bool)> &check) {
  // An operation that makes two allocations fails for n = 0 and n = 1 and succeeds for n = 2. The
  // bound of 64 keeps one that never succeeds from looping forever.
  for (long n = 0; n < 64; ++n) {
    zel::test_fail_allocations_after(n);
    bool ok = op();
    // Failing is switched off before the check runs, so the check can use the library normally.
    zel::test_fail_allocations_after(-1);
    check(!ok);
    if (ok) return;
  }
  ADD_FAILURE() << "operation never succeeded";
}

TEST(AllocationFailure, ConstructorsReturnNullWithoutLeaks) {
  // Each operation also releases its object, so what is left after a failed run is a leak from a
  // half-built object. There is no state to check afterwards, hence the empty check below.
  const std::function<bool()> ops[] = {
      [] {
        zel_http_msg *m = zel_http_msg_new();
        zel_http_msg_release(m);
        return m != nullptr;
      },
      [] {
        zel_http_header *h = zel_http_header_new();
        zel_http_header_release(h);
        return h != nullptr;
      },
      [] {
        zel_http_content *c = zel_http_content_new_data("abc", 3);
        zel_http_content_release(c);
        return c != nullptr;
      },
  };
  for (const auto &op : ops)
    for_each_failing_allocation(op, [](bool) {});
}

TEST(AllocationFailure, SerializationDropsOldBytes) {
  MsgRef m = rtsp_options();
  // Makes sure there are earlier bytes to drop before the failures start.
  ASSERT_NE(zel_http_msg_to_bytes(m.get()), nullptr);
  for_each_failing_allocation([&] { return zel_http_msg_to_bytes(m.get()) != nullptr; },
                              [&](bool failed) {
                                if (failed) {
                                  EXPECT_EQ(zel_http_msg_get_bytes_length(m.get()), 0u);
                                }
                              });
  // The failed runs must not have damaged the message itself: it still serializes to the full
  // text.
  EXPECT_EQ(bytes_of(m.get()), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  for_each_failing_allocation([&] { return zel_http_header_to_string(header_of(m.get())) != nullptr; },
                              [](bool) {});
}

// The same list is used for all runs. It begins with CSeq alone, so 1 item after each failure and
// 2 at the end prove that no failed attempt left anything behind.
TEST(AllocationFailure, HeaderSetLeavesListUnchanged) {
  MsgRef m = rtsp_options();
  zel_http_header *h = header_of(m.get());
  for_each_failing_allocation([&] { return zel_http_header_set(h, "Session", "1") == 0; },
                              [&](bool failed) {
                                if (failed) {
                                  EXPECT_EQ(zel_http_header_get_item_count(h), 1u);
                                }
                              });
  EXPECT_EQ(zel_http_header_get_item_count(h), 2u);
}

TEST(AllocationFailure, ContentSetEmptiesAndAddKeeps) {
  zel::Ref<zel_http_content> c = zel::Ref<zel_http_content>::adopt(zel_http_content_new_data("old", 3));
  ASSERT_TRUE(c);
  // From here on every allocation fails, so both calls below run into it. Results are kept in
  // locals and checked once failing is off again.
  zel::test_fail_allocations_after(0);
  uint32_t add = zel_http_content_add_data(c.get(), "more", 4);
  // Has to be read before the set call, which empties the content even when it fails.
  std::string after_add = content_str(c.get());
  uint32_t set = zel_http_content_set_data(c.get(), "new", 3);
  zel::test_fail_allocations_after(-1);
  EXPECT_EQ(add, 3u);
  EXPECT_EQ(after_add, "old");
  // Both calls report 3, but they leave different states: a failed add keeps "old", a failed set
  // leaves the content empty with a null data pointer.
  EXPECT_EQ(set, 3u);
  EXPECT_EQ(zel_http_content_get_size(c.get()), 0u);
  EXPECT_EQ(zel_http_content_get_data(c.get()), nullptr);
}

} // namespace
