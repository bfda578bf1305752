// Message parser: status and request lines, the strict header grammar, the
// protocol identifier, bodies against Content-Length and the body limit,
// header lookup, character classes and allocation failures.
#include "http/http_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/memory.h"

namespace {

using MsgRef = zel::Ref<zel_http_msg>;

// The identifier must be in place before loading, because the parser accepts only start lines that
// carry the message's own protocol, with case taken into account.
MsgRef new_msg(const char *protocol) {
  MsgRef m = MsgRef::adopt(zel_http_msg_new());
  EXPECT_TRUE(m);
  zel_http_msg_set_protocol_identifier(m.get(), protocol);
  return m;
}

// Passes the length explicitly, so zero bytes inside a body reach the parser. A result of 0 means
// success; the failures seen here are ZEL_HTTP_LOAD_MALFORMED and ZEL_HTTP_LOAD_NO_MEMORY.
uint32_t load(zel_http_msg *m, const std::string &bytes) {
  return zel_http_msg_load(m, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Content without data gives a null pointer, which is turned into an empty string here.
std::string content_of(const zel_http_msg *m) {
  const zel_http_content *c = zel_http_msg_get_content(m);
  const uint8_t *d = zel_http_content_get_data(c);
  return d ? std::string(reinterpret_cast<const char *>(d), zel_http_content_get_size(c)) : "";
}

// ---- Start lines ----------------------------------------------------------------

struct StartLineCase {
  const char *name;
  // The identifier given to the message before loading; the bytes have to agree with it.
  const char *protocol;
  std::string bytes;
  int32_t type;
  int32_t major, minor;
  std::string text; // status text of a response, "METHOD URI" of a request
  // Compared for responses only; request cases just carry a 0.
  int32_t status_code;
};

class StartLine : public testing::TestWithParam<StartLineCase> {};

TEST_P(StartLine, LoadsFields) {
  const StartLineCase &c = GetParam();
  MsgRef m = new_msg(c.protocol);
  // Stops the test on a failed load, since the fields below would then say nothing about the start
  // line.
  ASSERT_EQ(load(m.get(), c.bytes), 0u);
  EXPECT_EQ(zel_http_msg_get_type(m.get()), c.type);
  EXPECT_EQ(zel_http_msg_get_major_version(m.get()), c.major);
  EXPECT_EQ(zel_http_msg_get_minor_version(m.get()), c.minor);
  if (c.type == HTTP_RESPONSE) {
    EXPECT_EQ(zel_http_msg_get_status(m.get()), c.text);
    EXPECT_EQ(zel_http_msg_get_status_code(m.get()), c.status_code);
  } else {
    EXPECT_EQ(std::string(zel_http_msg_get_request_method(m.get())) + " " +
                  zel_http_msg_get_request_uri(m.get()),
              c.text);
  }
}

// GoogleTest appends this to the test name, so case names must be unique in their list and hold
// only letters, digits and underscores.
template <class C> std::string case_name(const testing::TestParamInfo<C> &p) {
  return p.param.name;
}

// In NoCodeDigits the first space ends the version and the second ends an empty code, which reads
// as 0. A version part is a number, so 034 becomes 34, and a code too large for 32 bits stops at
// INT32_MAX instead of wrapping. "HT/1.0 20 " plus two line ends is 14 bytes, the shortest message
// accepted. In the cut cases the parser drops the surplus but still scans past it, so the fields
// after an overlong method or URI are found.
INSTANTIATE_TEST_SUITE_P(
    Parser, StartLine,
    testing::Values(
        StartLineCase{"RtspOk", "RTSP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", HTTP_RESPONSE, 1, 0, "OK", 200},
        StartLineCase{"EmptyStatusText", "RTSP", "RTSP/1.0 200 \r\n\r\n", HTTP_RESPONSE, 1, 0, "", 200},
        StartLineCase{"NoCodeDigits", "RTSP", "RTSP/1.0  Not Ready\r\n\r\n", HTTP_RESPONSE, 1, 0, "Not Ready",
                      0},
        StartLineCase{"HighBytesInStatusText", "HTTP", "HTTP/1.1 453 caf\xc3\xa9\r\n\r\n", HTTP_RESPONSE, 1,
                      1, "caf\xc3\xa9", 453},
        StartLineCase{"MultiDigitVersion", "HTTP", "HTTP/12.034 500 X\r\n\r\n", HTTP_RESPONSE, 12, 34, "X",
                      500},
        StartLineCase{"OverlongCodeSaturates", "HTTP", "HTTP/1.1 99999999999 X\r\n\r\n", HTTP_RESPONSE, 1, 1,
                      "X", INT32_MAX},
        StartLineCase{"DacpRequest", "HTTP", "GET /ctrl-int/1/pause HTTP/1.1\r\nHost: x\r\n\r\n",
                      HTTP_REQUEST, 1, 1, "GET /ctrl-int/1/pause", 0},
        StartLineCase{"RtspRequest", "RTSP", "SET_PARAMETER rtsp://10.0.0.2/1 RTSP/1.0\r\n\r\n", HTTP_REQUEST,
                      1, 0, "SET_PARAMETER rtsp://10.0.0.2/1", 0},
        StartLineCase{"FourteenBytesAreEnough", "HT", "HT/1.0 20 \r\n\r\n", HTTP_RESPONSE, 1, 0, "", 20},
        StartLineCase{"MethodCutTo32", "HTTP", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefOVERFLOW / HTTP/1.1\r\n\r\n",
                      HTTP_REQUEST, 1, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef /", 0},
        StartLineCase{"UriCutTo256", "HTTP", "GET /" + std::string(255, 'u') + "OVERFLOW HTTP/1.1\r\n\r\n",
                      HTTP_REQUEST, 1, 1, "GET /" + std::string(255, 'u'), 0},
        StartLineCase{"StatusCutTo256", "HTTP", "HTTP/1.1 200 " + std::string(256, 's') + "OVERFLOW\r\n\r\n",
                      HTTP_RESPONSE, 1, 1, std::string(256, 's'), 200}),
    case_name<StartLineCase>);

// ---- Messages that must be refused ------------------------------------------------

struct RefusedCase {
  const char *name;
  const char *protocol;
  std::string bytes;
};

class Refused : public testing::TestWithParam<RefusedCase> {};

// A refused message is still whole: its header and content objects exist, so callers can use the
// getters without a null check, and no content length is left over from a header that was read
// before the refusal.
TEST_P(Refused, LoadGivesMalformed) {
  MsgRef m = new_msg(GetParam().protocol);
  EXPECT_EQ(load(m.get(), GetParam().bytes), ZEL_HTTP_LOAD_MALFORMED);
  EXPECT_EQ(zel_http_msg_get_content_length(m.get()), 0u);
  EXPECT_NE(zel_http_msg_get_header(m.get()), nullptr);
  EXPECT_NE(zel_http_msg_get_content(m.get()), nullptr);
}

// ThirteenBytes is one byte below the minimum that FourteenBytesAreEnough meets. The header cases
// pin a strict grammar: a name made of token characters only, then a colon and a space at once,
// then a value ended by CR LF, with no continuation lines. BlankLineCut lacks just the last LF. In
// NegativeContentLength the header block is well formed, and the value alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Parser, Refused,
    testing::Values(
        // As a request line, "RTSP" is read as the method but is followed by "/".
        RefusedCase{"RtspReplyIntoHttpMessage", "HTTP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"},
        RefusedCase{"ProtocolCaseMatters", "RTSP", "rtsp/1.0 200 OK\r\nCSeq: 2\r\n\r\n"},
        RefusedCase{"RequestWithOtherProtocol", "RTSP", "GET /ctrl-int/1/pause HTTP/1.1\r\n\r\n"},
        RefusedCase{"ThirteenBytes", "HT", "HT/1.0 2 \r\n\r\n"}, RefusedCase{"Empty", "HTTP", ""},
        RefusedCase{"NoMinorDigits", "HTTP", "HTTP/1. 200 OK\r\n\r\n"},
        RefusedCase{"NoMajorDigits", "HTTP", "HTTP/.1 200 OK\r\n\r\n"},
        RefusedCase{"StatusLineEndsInLfOnly", "HTTP", "HTTP/1.1 200 OK\n\r\n\r\n"},
        RefusedCase{"StatusTextWithoutSpace", "HTTP", "HTTP/1.1 200\r\n\r\n\r\n"},
        RefusedCase{"TwoSpacesBeforeUri", "HTTP", "GET  / HTTP/1.1\r\n\r\n"},
        RefusedCase{"EmptyMethod", "HTTP", " / HTTP/1.1\r\n\r\n\r\n"},
        RefusedCase{"MethodWithSeparator", "HTTP", "GE(T / HTTP/1.1\r\n\r\n"},
        RefusedCase{"NoVersion", "HTTP", "GET / HTTP\r\n\r\n\r\n\r\n"},
        RefusedCase{"RequestLineWithoutCrLf", "HTTP", "GET / HTTP/1.1 \r\n\r\n"},
        RefusedCase{"NoSpaceAfterColon", "RTSP", "RTSP/1.0 200 OK\r\nCSeq:2\r\n\r\n"},
        RefusedCase{"TabAfterColon", "RTSP", "RTSP/1.0 200 OK\r\nCSeq:\t2\r\n\r\n"},
        RefusedCase{"SpaceBeforeColon", "RTSP", "RTSP/1.0 200 OK\r\nCSeq : 2\r\n\r\n"},
        RefusedCase{"ContinuationLineSpace", "RTSP", "RTSP/1.0 200 OK\r\nA: 1\r\n 2\r\n\r\n"},
        RefusedCase{"ContinuationLineTab", "RTSP", "RTSP/1.0 200 OK\r\nA: 1\r\n\t2\r\n\r\n"},
        RefusedCase{"LineStartsWithSeparator", "RTSP", "RTSP/1.0 200 OK\r\n@A: 1\r\n\r\n"},
        RefusedCase{"HeaderLineEndsInLfOnly", "RTSP", "RTSP/1.0 200 OK\r\nA: 1\n\r\n"},
        RefusedCase{"CrInsideValue", "RTSP", "RTSP/1.0 200 OK\r\nA: 1\r2\r\n\r\n"},
        RefusedCase{"BlankLineMissing", "RTSP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"},
        RefusedCase{"BlankLineCut", "RTSP", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r"},
        RefusedCase{"HeaderLineCut", "RTSP", "RTSP/1.0 200 OK\r\nCSeq: 2"},
        RefusedCase{"NegativeContentLength", "RTSP", "RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nabc"}),
    case_name<RefusedCase>);

TEST(Parser, RtspReplyLeavesContentUntouchedWithoutBody) {
  MsgRef m = new_msg("RTSP");
  zel_http_content *before = zel_http_msg_get_content(m.get());
  // Puts recognizable bytes in place first, so that a load which cleared or replaced the content
  // would show.
  zel_http_content_set_data(before, "kept", 4);
  ASSERT_EQ(load(m.get(), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n"), 0u);
  zel_http_header *h = zel_http_msg_get_header(m.get());
  EXPECT_EQ(zel_http_header_get_item_count(h), 1u);
  EXPECT_STREQ(zel_http_header_get_value_by(h, "CSeq"), "2");
  // The content length is 0 although the content still holds 4 bytes. On a reused message this is
  // what tells that the bytes do not belong to the message just loaded.
  EXPECT_EQ(zel_http_msg_get_content_length(m.get()), 0u);
  // The same pointer: the content object is kept, not swapped for a new one with equal data.
  EXPECT_EQ(zel_http_msg_get_content(m.get()), before);
  EXPECT_EQ(content_of(m.get()), "kept");
}

TEST(Parser, ReloadReplacesHeaderListAndRoundTrips) {
  MsgRef m = new_msg("RTSP");
  ASSERT_EQ(load(m.get(), "RTSP/1.0 401 Unauthorized\r\nA: 1\r\nB: 2\r\n\r\n"), 0u);
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 1\r\nContent-Length: 3\r\n\r\nxyz";
  ASSERT_EQ(load(m.get(), reply), 0u);
  // Three items, not five: loading replaces the list, so A and B from the first reply are gone.
  EXPECT_EQ(zel_http_header_get_item_count(zel_http_msg_get_header(m.get())), 3u);
  EXPECT_EQ(zel_http_header_get_value_by(zel_http_msg_get_header(m.get()), "A"), nullptr);
  const uint8_t *bytes = zel_http_msg_to_bytes(m.get());
  ASSERT_NE(bytes, nullptr);
  // Serializing gives back the exact input because names, values and item order are stored as they
  // came, and the writer puts the same single space after each colon.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), zel_http_msg_get_bytes_length(m.get())),
            reply);
}

TEST(Parser, HeaderValuesKeepSpacesAndControlBytesAndAreCut) {
  MsgRef m = new_msg("RTSP");
  std::string name(128, 'n'), value(128, 'v');
  ASSERT_EQ(load(m.get(),
                 "RTSP/1.0 200 OK\r\nA:  two\x01 \r\nB: \r\n" + name + "EXTRA: " + value + "EXTRA\r\n\r\n"),
            0u);
  zel_http_header *h = zel_http_msg_get_header(m.get());
  // Only one space after the colon belongs to the grammar. The second one, the control byte and
  // the trailing space are part of the value.
  EXPECT_STREQ(zel_http_header_get_value_at(h, 0), " two\x01 ");
  EXPECT_STREQ(zel_http_header_get_value_at(h, 1), "");
  // The name and the value each have 133 characters in the input and are stored as 128. The parser
  // goes on to the colon or line end past the cut, so the line as a whole is still accepted.
  EXPECT_EQ(zel_http_header_get_name_at(h, 2), name);
  EXPECT_EQ(zel_http_header_get_value_at(h, 2), value);
}

// ---- Bodies and Content-Length ------------------------------------------------------

struct BodyCase {
  const char *name;
  // Whole header lines, each with its own CR LF; the test adds the blank line itself.
  std::string header_lines;
  std::string body;
  // What the getter reports: the declared length if it is above zero, otherwise the number of body
  // bytes present.
  uint32_t content_length;
};

class Body : public testing::TestWithParam<BodyCase> {};

// Loading neither cuts nor waits for a body to fit its declaration. With 2 declared and "abcdef"
// present, all 6 bytes are stored and the length reads 2; with 10 declared and "abc" present, 3
// are stored and it reads 10. A caller that needs an exact body has to compare the two.
TEST_P(Body, StoresEveryByteAfterTheBlankLine) {
  const BodyCase &c = GetParam();
  MsgRef m = new_msg("HTTP");
  ASSERT_EQ(load(m.get(), "POST /x HTTP/1.1\r\n" + c.header_lines + "\r\n" + c.body), 0u);
  EXPECT_EQ(content_of(m.get()), c.body);
  EXPECT_EQ(zel_http_msg_get_content_length(m.get()), c.content_length);
}

// DeclaredZero and NoDigitsIsZero both come to 0 and so fall back to the body size, 4 and 2. In "
// +12abc" the extra space and the sign are skipped and reading stops at the a, giving 12. With two
// Content-Length lines the first counts. AtTheLimit shows that the limit itself is allowed, and
// that the declared size need not be present.
INSTANTIATE_TEST_SUITE_P(
    Parser, Body,
    testing::Values(BodyCase{"LongerThanDeclared", "Content-Length: 2\r\n", "abcdef", 2},
                    BodyCase{"ShorterThanDeclared", "Content-Length: 10\r\n", "abc", 10},
                    BodyCase{"WithoutContentLength", "", "abcd", 4},
                    BodyCase{"DeclaredZero", "Content-Length: 0\r\n", "abcd", 4},
                    BodyCase{"LowerCaseName", "content-length: 9\r\n", "abcd", 9},
                    BodyCase{"FirstOfTwoWins", "Content-Length: 3\r\nContent-Length: 1\r\n", "abcd", 3},
                    BodyCase{"SpaceSignAndTrailingText", "Content-Length:  +12abc\r\n", "ab", 12},
                    BodyCase{"NoDigitsIsZero", "Content-Length: many\r\n", "ab", 2},
                    BodyCase{"ZeroBytesInBody", "", std::string("\0\r\n\0", 4), 4},
                    BodyCase{"AtTheLimit", "Content-Length: 1048576\r\n", "x", ZEL_HTTP_MAX_CONTENT_LENGTH}),
    case_name<BodyCase>);

// A peer must not make us reserve more than the body limit, whatever it declares.
TEST(Parser, BodyLimitRefusesLargerDeclaredOrPresentBodies) {
  // The first case is one byte over the limit. The second is 2 to the power 32, which would look
  // like 0 if cut to 32 bits, and the third does not fit in 64 bits either. The last declares
  // nothing but carries one byte too many, so the limit has to be applied to the bytes present as
  // well.
  const std::string too_large[] = {
      "POST /x HTTP/1.1\r\nContent-Length: 1048577\r\n\r\nabc",
      "POST /x HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: 99999999999999999999999999\r\n\r\n",
      "POST /x HTTP/1.1\r\n\r\n" + std::string(ZEL_HTTP_MAX_CONTENT_LENGTH + 1, 'b'),
  };
  for (const std::string &bytes : too_large) {
    MsgRef m = new_msg("HTTP");
    // An oversized body is reported as lack of memory, not as malformed, because its grammar is in
    // order.
    EXPECT_EQ(load(m.get(), bytes), ZEL_HTTP_LOAD_NO_MEMORY) << bytes.substr(0, 60);
    EXPECT_EQ(zel_http_msg_get_content_length(m.get()), 0u);
    EXPECT_EQ(zel_http_content_get_size(zel_http_msg_get_content(m.get())), 0u);
  }
}

TEST(Parser, HeaderItemLimitRefusesMoreItems) {
  std::string lines;
  // Short lines with empty values are enough, since it is the number of items that is limited
  // here. The list is filled exactly to the limit, which must still load.
  for (uint32_t i = 0; i < ZEL_HTTP_MAX_HEADER_ITEMS; ++i)
    lines += "a: \r\n";
  MsgRef m = new_msg("HTTP");
  ASSERT_EQ(load(m.get(), "GET / HTTP/1.1\r\n" + lines + "\r\n"), 0u);
  EXPECT_EQ(zel_http_header_get_item_count(zel_http_msg_get_header(m.get())), ZEL_HTTP_MAX_HEADER_ITEMS);
  // One item more is refused. The message is the same one, and its full list does not count
  // against the new load because loading starts a fresh list.
  EXPECT_EQ(load(m.get(), "GET / HTTP/1.1\r\n" + lines + "b: \r\n\r\n"), ZEL_HTTP_LOAD_NO_MEMORY);
  std::string block = lines + "b: \r\n\r\n";
  // The block parser has a single failure value, 0, so the reason for the refusal is visible only
  // through the result of zel_http_msg_load.
  EXPECT_EQ(zel_http_header_load_bytes(zel_http_msg_get_header(m.get()), block.data(),
                                       static_cast<uint32_t>(block.size())),
            0u);
}

// ---- Header block parser and lookup -----------------------------------------------

TEST(HeaderBlock, ReturnsOffsetOfFinalLfAndReplacesItems) {
  zel::Ref<zel_http_header> h = zel::Ref<zel_http_header>::adopt(zel_http_header_new());
  zel_http_header_set(h.get(), "Old", "1");
  const std::string block = "A: 1\r\nB: 2\r\n\r\nbody";
  // Each header line takes 6 bytes, so the blank line's CR is at offset 12 and its LF at 13. The
  // body therefore starts at the result plus one.
  EXPECT_EQ(zel_http_header_load_bytes(h.get(), block.data(), static_cast<uint32_t>(block.size())), 13u);
  EXPECT_EQ(zel_http_header_get_item_count(h.get()), 2u);
  EXPECT_STREQ(zel_http_header_get_name_at(h.get(), 0), "A");
  // The shortest valid block gives 1, which is why 0 is free to mean failure. It also empties the
  // list.
  EXPECT_EQ(zel_http_header_load_bytes(h.get(), "\r\n", 2), 1u);
  EXPECT_EQ(zel_http_header_get_item_count(h.get()), 0u);
  // The length bounds the scan: the blank line beyond it is not seen, and the
  // items read up to the end stay.
  EXPECT_EQ(zel_http_header_load_bytes(h.get(), block.data(), 13), 0u);
  EXPECT_EQ(zel_http_header_get_item_count(h.get()), 2u);
  // A null pointer with length 0 is an ordinary failure, as there is no blank line to find.
  EXPECT_EQ(zel_http_header_load_bytes(h.get(), nullptr, 0), 0u);
}

TEST(HeaderLookup, FirstMatchIgnoringCaseOnFirst127Characters) {
  zel::Ref<zel_http_header> h = zel::Ref<zel_http_header>::adopt(zel_http_header_new());
  EXPECT_EQ(zel_http_header_get_value_by(h.get(), "CSeq"), nullptr);
  // With the "A" added below, the stored name has 128 characters and still fits its field whole,
  // so the limit of 127 seen here comes from the comparison and not from cutting.
  std::string long_name(127, 'k');
  zel_http_header_set(h.get(), "cseq", "first");
  zel_http_header_set(h.get(), "CSeq", "second");
  zel_http_header_set(h.get(), (long_name + "A").c_str(), "long");
  zel_http_header_set(h.get(), "CSeqX", "longer");
  // Both "cseq" and "CSeq" match; the one added first is returned.
  EXPECT_STREQ(zel_http_header_get_value_by(h.get(), "CSEQ"), "first");
  EXPECT_STREQ(zel_http_header_get_value_by(h.get(), "cseqx"), "longer");
  // A prefix is no match: "CSe" runs out while the stored names go on, within the compared range.
  EXPECT_EQ(zel_http_header_get_value_by(h.get(), "CSe"), nullptr);
  // Characters past the 127th take no part in the comparison.
  EXPECT_STREQ(zel_http_header_get_value_by(h.get(), (long_name + "ZZZ").c_str()), "long");
  // Here the searched name ends exactly where the comparison stops, so the stored 128th character
  // is not seen.
  EXPECT_STREQ(zel_http_header_get_value_by(h.get(), long_name.c_str()), "long");
}

// ---- Character classes --------------------------------------------------------------

// The token characters are exactly the "tchar" set of RFC 7230, which is
// defined independently of the separator list.
TEST(CharacterClasses, TokenCharactersAreTheRfcSet) {
  const std::string tchar = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<uint8_t>(c);
    // A token character is a 7-bit character that is neither a control nor a separator. Only the
    // three checks together give the set.
    bool token = is_char(b) && !is_ctl(b) && !is_tspecial(b);
    // Byte 0 is not found either, since the terminating zero of a std::string is not among the
    // characters that find looks at.
    EXPECT_EQ(token, tchar.find(static_cast<char>(c)) != std::string::npos) << c;
    EXPECT_EQ(is_char(b), c < 128) << c;
    EXPECT_EQ(is_ctl(b), c < 32 || c == 127) << c;
    EXPECT_EQ(is_digit(b), c >= '0' && c <= '9') << c;
  }
  // Tab is in two classes, control and separator, while 127 is a control only.
  EXPECT_TRUE(is_tspecial('\t'));
  EXPECT_FALSE(is_tspecial(127));
  EXPECT_TRUE(tolower_compare('A', 'a'));
  EXPECT_TRUE(tolower_compare('z', 'Z'));
  // These two differ in the same single bit as an upper and lower case letter, so folding case by
  // that bit alone would wrongly make them equal.
  EXPECT_FALSE(tolower_compare('@', '`'));
  // The same bit apart again, but outside ASCII, where no case is folded.
  EXPECT_FALSE(tolower_compare(0xC4, 0xE4));
}

// ---- Allocation failures ------------------------------------------------------------

TEST(AllocationFailure, LoadGivesNoMemoryAndKeepsHeaderAndContent) {
  const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 9\r\n\r\nbody";
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 64) << "load never succeeded";
    // A new message for each round keeps a failed load from affecting the next. It is built and
    // filled before failing is switched on, so n counts only the allocations made by the load.
    MsgRef m = new_msg("RTSP");
    zel_http_content_set_data(zel_http_msg_get_content(m.get()), "old", 3);
    zel::test_fail_allocations_after(n);
    uint32_t result = load(m.get(), reply);
    // Switched off before any check, so that the checks and the next round's setup are not
    // affected.
    zel::test_fail_allocations_after(-1);
    ASSERT_NE(zel_http_msg_get_header(m.get()), nullptr);
    ASSERT_NE(zel_http_msg_get_content(m.get()), nullptr);
    if (result == 0) {
      // The first round with enough allocations must store the new body in place of "old".
      EXPECT_EQ(content_of(m.get()), "body");
      break;
    }
    ASSERT_EQ(result, ZEL_HTTP_LOAD_NO_MEMORY) << "after " << n << " allocations";
    // Either the header list or the content was being replaced: the failed one
    // is left empty, never stale.
    std::string content = content_of(m.get());
    // "old" means that the load stopped before it reached the content; an empty string means that
    // it failed while replacing it.
    EXPECT_TRUE(content == "" || content == "old") << content;
    if (content == "old") {
      // The reply has two header items. If the content was not reached, the failure lay in the
      // header step, so the list cannot be complete.
      EXPECT_LT(zel_http_header_get_item_count(zel_http_msg_get_header(m.get())), 2u);
    }
  }
}

} // namespace
