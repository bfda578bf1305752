// What the client tells the speaker about the track (metadata, cover art,
// progress) and how it answers a speaker with a password, against the fake
// speaker: the exact requests, the source's own tags, and the refusals.
#include "tests/client/client_fixture.h"
#include "client/group.h"

#include <openssl/evp.h>

#include <cstring>

#include "client/now_playing.h"
#include "rtsp/dmap.h"

namespace zel::test {
namespace {

using namespace std::chrono_literals;

// MD5 as lower-case hex, straight from OpenSSL: the speaker's own check.
std::string md5(const std::string &s) {
  unsigned char d[16];
  // EVP_Digest sets n to the digest's length, 16 for MD5, so the loop gives 32 hex digits.
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating NUL that snprintf writes; with less room the second digit would
  // be cut.
  char hex[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// The value of `name="..."` inside a Digest header.
std::string param(const std::string &header, const std::string &name) {
  // Searching for the name together with =" finds the start of a quoted value. A missing parameter
  // gives an empty string, which the speaker's comparisons then refuse.
  size_t at = header.find(name + "=\"");
  if (at == std::string::npos) return {};
  // Steps over the name, the equals sign and the opening quote: for uri="x" that is 3 + 2 = 5
  // characters, landing on x.
  at += name.size() + 2;
  return header.substr(at, header.find('"', at) - at);
}

// A speaker that asks for `password` with a Digest challenge and checks the
// answer to every request on its own.
struct DigestSpeaker {
  std::string password;
  // The nonce ends in '=' inside its quotes, so a client that splits parameters at every '=' would
  // send back a different nonce and be refused.
  std::string nonce = "n0nce+/=";
  // Returning nullopt lets the fake speaker answer as usual; returning text sends that text as the
  // reply. The answer is worked out afresh from the request's own method and URI, so a response
  // computed for OPTIONS does not pass for ANNOUNCE.
  std::optional<std::string> operator()(const RecordedRequest &r) const {
    std::string a = r.header("Authorization");
    // The user name is taken from the client's own header, so any name passes as long as the hash
    // was made with it. The realm "raop" hashed here must stay the same as the one in the
    // challenge below, or no answer could match.
    std::string ha1 = md5(param(a, "username") + ":raop:" + password);
    // This is the Digest form without qop: the challenge offers none, so no client nonce or
    // counter goes into the hash.
    std::string expected = md5(ha1 + ":" + nonce + ":" + md5(r.method + ":" + r.uri));
    if (a.rfind("Digest ", 0) == 0 && param(a, "uri") == r.uri && param(a, "nonce") == nonce &&
        param(a, "response") == expected)
      return std::nullopt;
    // The reply repeats the request's CSeq, because the client pairs replies with requests by that
    // number.
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.header("CSeq") +
           "\r\nWWW-Authenticate: Digest realm=\"raop\", nonce=\"" + nonce + "\"\r\n\r\n";
  }
};

class NowPlayingTest : public ClientTest {
protected:
  // Gives copies of the matching requests recorded so far, so a test has to call it again to see
  // what a later call sent. Volume and progress share the type text/parameters and both come back
  // for it.
  std::vector<RecordedRequest> set_parameters(const std::string &content_type) const {
    std::vector<RecordedRequest> out;
    for (const auto &r : speaker.requests())
      if (r.method == "SET_PARAMETER" && r.header("Content-Type") == content_type) out.push_back(r);
    return out;
  }
  // The first request with this method, or a default-constructed one if there is none.
  RecordedRequest request(const std::string &method) const {
    for (const auto &r : speaker.requests())
      if (r.method == method) return r;
    return {};
  }
  // Reads the number after "rtptime=", which is 8 characters long; stoul stops at the first
  // character that is not a digit. A request without the field gives 0.
  static uint32_t rtptime(const RecordedRequest &r) {
    std::string v = r.header("RTP-Info");
    size_t at = v.find("rtptime=");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(v.substr(at + 8)));
  }
  struct Progress {
    uint32_t start = 0, current = 0, end = 0;
  };
  // A body that does not hold all three numbers fails the test but does not end it; the fields not
  // read stay 0.
  static Progress progress(const RecordedRequest &r) {
    Progress p;
    EXPECT_EQ(std::sscanf(r.body.c_str(), "progress: %u/%u/%u", &p.start, &p.current, &p.end), 3) << r.body;
    return p;
  }
  std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = binary_dir() + "/" + name + "." + std::to_string(getpid());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files.push_back(path);
    return path;
  }
};

// The lengths are given because the second literal contains NUL bytes, at which a plain conversion
// from a C string would stop. The 16 bytes are the PNG signature and the start of the IHDR chunk,
// with no picture behind them: the tests need them recognised as image/png, not decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
// A JPEG's first four bytes followed by plain text; the type sent is expected to come from the
// leading bytes.
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "rest of a jpeg";

// The expected metadata body, made with the library's own encoder. The tests that use it therefore
// check which values are sent, not the encoding itself.
std::string dmap(const std::string &title, const std::string &artist, const std::string &album) {
  std::vector<uint8_t> d = build_dmap_track({title, artist, album});
  return {d.begin(), d.end()};
}

TEST_F(NowPlayingTest, PasswordIsAnsweredOnceAndRefusalsGiveTheAuthResult) {
  struct Case {
    const char *given; // null: no password set
    uint32_t result;
    size_t options_sent;
  };
  // With no password there is nothing to answer with, so OPTIONS goes out once. With one set, the
  // challenge is answered by a second OPTIONS; a wrong password ends there with 15 and is not
  // tried a third time.
  const Case cases[] = {{nullptr, 15, 1}, {"wrong", 15, 2}, {"secret", 0, 2}};
  std::string path = source("auth", 1.0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(none)");
    FakeSpeaker fake;
    fake.set_reply_override(DigestSpeaker{"secret"});
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_set_password(cl, c.given), 0u);
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    // The refused value must not replace the one in use: the "secret" case still has to play after
    // this call.
    EXPECT_EQ(zelcast_client_set_password(cl, "other"), 6u) << "not while connected";
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zelcast_client_play_audio(cl, path.c_str(), 0, -20.0f), c.result);
    if (c.result != 0) {
      // A refusal has to come back at once, not after waiting out a time-out such as the 2000 ms
      // given to connect.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, scaled(1000ms));
    }
    std::vector<std::string> methods = fake.methods();
    EXPECT_EQ(static_cast<size_t>(std::count(methods.begin(), methods.end(), "OPTIONS")), c.options_sent);
    if (c.result == 0) {
      // Every request after the first refusal carried a good answer: the
      // speaker let them all through (RECORD, volume, progress...).
      EXPECT_EQ(zelcast_client_stop(cl), 0u);
      auto requests = fake.requests();
      // The first OPTIONS goes without credentials, since the nonce is known only from the
      // challenge.
      EXPECT_FALSE(requests[0].has_header("Authorization"));
      for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_TRUE(requests[i].has_header("Authorization")) << requests[i].method;
      EXPECT_EQ(requests.back().method, "TEARDOWN");
    }
    zelcast_client_release(cl);
  }
}

// The retry after a challenge reads the reply matched to it by CSeq: a stale
// 401 of an earlier request, arriving before ANNOUNCE's own reply, neither
// sends ANNOUNCE again nor shifts the replies of the requests after it.
TEST_F(NowPlayingTest, StaleChallengeOfAnEarlierRequestIsSkipped) {
  speaker.set_reply_override(DigestSpeaker{"secret"});
  // The injected challenge names CSeq 1, an earlier request, and a nonce the speaker does not
  // accept. A client that took it up would sign its later requests with "stale" and be refused.
  speaker.set_before_reply("ANNOUNCE", "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n"
                                       "WWW-Authenticate: Digest realm=\"raop\", nonce=\"stale\"\r\n\r\n");
  ASSERT_EQ(zelcast_client_set_password(client, "secret"), 0u);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("stale401", 1.0).c_str(), 0, -20.0f), 0u);
  EXPECT_EQ(zelcast_client_stop(client), 0u);
  std::vector<std::string> methods = speaker.methods();
  // Both come from the ordinary opening: the request that is challenged and its answer.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "OPTIONS"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "ANNOUNCE"), 1);
  EXPECT_EQ(methods.back(), "TEARDOWN");
}

TEST_F(NowPlayingTest, BasicChallengeGetsBasicCredentials) {
  speaker.set_reply_override([](const RecordedRequest &r) -> std::optional<std::string> {
    // base64("zelcast:pw")
    if (r.header("Authorization") == "Basic emVsY2FzdDpwdw==") return std::nullopt;
    return "RTSP/1.0 401 Unauthorized\r\nCSeq: " + r.header("CSeq") +
           "\r\nWWW-Authenticate: Basic realm=\"speaker\"\r\n\r\n";
  });
  ASSERT_EQ(zelcast_client_set_password(client, "pw"), 0u);
  ASSERT_EQ(connect(), 0u);
  // The result is the whole check: the speaker refuses every request without the exact header, so
  // a play that succeeds has sent it.
  EXPECT_EQ(zelcast_client_play_audio(client, source("basic", 1.0).c_str(), 0, -20.0f), 0u);
}

TEST_F(NowPlayingTest, SetBeforePlayGoesRightAfterRecordWithTheStreamsRtpTimes) {
  // The null artist is a value not set. The WAV has no tag to fill it from, so it is expected as
  // an empty string in the body below.
  ASSERT_EQ(zelcast_client_set_track_info(client, "Title", nullptr, "Älbum"), 0u);
  ASSERT_EQ(zelcast_client_set_cover_artwork(client, reinterpret_cast<const uint8_t *>(kPng.data()),
                                             static_cast<uint32_t>(kPng.size())),
            0u);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("before", 4.0).c_str(), 0, -20.0f), 0u);
  std::vector<std::string> m = speaker.methods();
  // Comparing the whole list also shows that nothing else was sent before play returned. The four
  // SET_PARAMETER requests are the volume, the metadata, the picture and the progress.
  EXPECT_EQ(m, (std::vector<std::string>{"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER",
                                         "SET_PARAMETER", "SET_PARAMETER", "SET_PARAMETER"}));
  auto meta = set_parameters("application/x-dmap-tagged");
  auto image = set_parameters("image/png");
  auto prog = set_parameters("text/parameters");
  ASSERT_EQ(meta.size(), 1u);
  ASSERT_EQ(image.size(), 1u);
  ASSERT_EQ(prog.size(), 2u); // the volume, then the progress
  EXPECT_EQ(meta[0].body, dmap("Title", "", "Älbum"));
  // The length counts bytes, not characters: "Älbum" is 6 bytes in UTF-8.
  EXPECT_EQ(meta[0].header("Content-Length"), std::to_string(meta[0].body.size()));
  EXPECT_EQ(image[0].body, kPng);
  // The source starts after the lead-in from RECORD's RTP time and lasts
  // four seconds; the metadata belongs to the audio from where the stream
  // then was.
  uint32_t record = rtptime(request("RECORD"));
  Progress p = progress(prog[1]);
  EXPECT_EQ(p.start, record + kLeadInPackets * 352);
  // Four seconds are 4 * 44100 = 176400 RTP units. Taking the difference of unsigned values keeps
  // the check right when the 32-bit clock wraps between start and end.
  EXPECT_EQ(p.end - p.start, 4u * 44100u);
  // Both times are measured from RECORD's before they are compared, for the same reason: after a
  // wrap the raw values would be in the wrong order.
  EXPECT_LE(rtptime(meta[0]) - record, p.current - record);
  EXPECT_EQ(rtptime(image[0]), rtptime(meta[0]));
}

TEST_F(NowPlayingTest, SetWhileStreamingGoesAtOnceAndSeekSendsProgress) {
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, source("live", 6.0).c_str(), 0, -20.0f), 0u);
  EXPECT_TRUE(set_parameters("application/x-dmap-tagged").empty()) << "a WAV has no tags";
  ASSERT_EQ(zelcast_client_set_track_info(client, "", "Artist", nullptr), 0u);
  ASSERT_EQ(zelcast_client_set_cover_artwork(client, reinterpret_cast<const uint8_t *>(kJpeg.data()),
                                             static_cast<uint32_t>(kJpeg.size())),
            0u);
  auto meta = set_parameters("application/x-dmap-tagged");
  // There is no wait before this check: the request must have been recorded by the time the setter
  // returns.
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].body, dmap("", "Artist", ""));
  ASSERT_EQ(set_parameters("image/jpeg").size(), 1u);
  EXPECT_EQ(set_parameters("image/jpeg")[0].body, kJpeg);

  // Lets some audio go out first, so that the stream's clock has moved on from the first progress
  // before the second is sent.
  ASSERT_TRUE(speaker.wait_for_audio(8, scaled(3000ms)));
  ASSERT_EQ(zelcast_client_set_progress(client, 3), 0u);
  auto prog = set_parameters("text/parameters");
  // The volume, the progress sent at the start, and at least one from the call above; the last
  // entry is the newest.
  ASSERT_GE(prog.size(), 3u);
  Progress first = progress(prog[1]), seek = progress(prog.back());
  // The position shows in the distance from start: 3 * 44100 = 132300 units behind current. The
  // end stays 6 * 44100 = 264600 after start, the full length of the source.
  EXPECT_EQ(seek.current - seek.start, 3u * 44100u);
  EXPECT_EQ(seek.end - seek.start, 6u * 44100u);
  // The RTP clock ran on between the two: current moves with the stream.
  EXPECT_GT(seek.current - first.current, 0u);
  // The upper bound also catches a clock that went backwards: the unsigned difference would then
  // wrap to a huge number, which passes the check for more than 0.
  EXPECT_LT(seek.current - first.current, 44100u * 5);
}

TEST_F(NowPlayingTest, Refusals) {
  std::vector<uint8_t> big(kMaxArtworkBytes + 1, 0);
  // With a valid JPEG beginning, the size is the one thing left to refuse in this buffer. The same
  // bytes, one fewer, are accepted below.
  std::memcpy(big.data(), kJpeg.data(), 4);
  EXPECT_EQ(zelcast_client_set_cover_artwork(client, big.data(), static_cast<uint32_t>(big.size())), 16u);
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a'};
  EXPECT_EQ(zelcast_client_set_cover_artwork(client, gif, sizeof gif), 9u);
  EXPECT_EQ(zelcast_client_set_cover_artwork(client, nullptr, 0), 0u) << "clearing";
  EXPECT_EQ(zelcast_client_set_cover_artwork(client, big.data(), kMaxArtworkBytes), 0u) << "8 MiB itself";
  ASSERT_EQ(connect(), 0u);
  EXPECT_EQ(zelcast_client_set_password(client, "secret"), 6u);
  // The field is read directly to show that the refused call stored nothing.
  EXPECT_EQ(client->password, nullptr);
  EXPECT_EQ(zelcast_client_disconnect(client), 0u);
  EXPECT_EQ(zelcast_client_set_password(client, "secret"), 0u);
  EXPECT_STREQ(client->password, "secret");
  EXPECT_EQ(zelcast_client_set_password(client, nullptr), 0u);
  EXPECT_EQ(client->password, nullptr);
}

// Sources with tags and a cover, made by the ffmpeg tool.
class SourceTagsTest : public NowPlayingTest {
protected:
  // Muxes the plain WAV and the cover into one file whose format ffmpeg picks from the extension.
  // The picture stream is copied, not encoded again, so the bytes in the file can be compared with
  // cover_bytes; attached_pic marks it as cover art instead of a video track.
  std::string tagged(const std::string &ext, const std::string &cover) {
    std::string wav = source("plain", 2.0);
    std::string path = binary_dir() + "/tagged." + std::to_string(getpid()) + "." + ext;
    files.push_back(path);
    std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + wav + " -i " + cover +
                      " -map 0 -map 1 -c:v copy -disposition:v attached_pic -metadata title='Sóng' "
                      "-metadata artist='The Band' -metadata album='First LP' " +
                      path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  // Makes a one-frame 16x16 JPEG and keeps its bytes in cover_bytes. It has to run before
  // tagged(), which reads the file at the path returned, and before any comparison with
  // cover_bytes.
  std::string cover() {
    std::string path = binary_dir() + "/cover." + std::to_string(getpid()) + ".jpg";
    files.push_back(path);
    std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=16x16 -frames:v 1 " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    cover_bytes = s.str();
    return path;
  }
  std::string cover_bytes;
};

TEST_F(SourceTagsTest, TagsAndPictureOfTheSourceGoWithoutACall) {
  std::string jpg = cover();
  for (const char *ext : {"mp3", "flac"}) {
    SCOPED_TRACE(ext);
    // A new speaker and client for each format, so that the tags found for mp3 cannot stand in for
    // missing ones in flac.
    FakeSpeaker fake;
    zelcast_client *cl = zelcast_client_new();
    ASSERT_EQ(zelcast_client_connect(cl, "127.0.0.1", fake.rtsp_port(), 2000), 0u);
    ASSERT_EQ(zelcast_client_play_audio(cl, tagged(ext, jpg).c_str(), 0, -20.0f), 0u);
    // These stay empty if nothing was sent, and the comparisons below then fail.
    std::string meta, image;
    for (const auto &r : fake.requests()) {
      if (r.header("Content-Type") == "application/x-dmap-tagged") meta = r.body;
      if (r.header("Content-Type") == "image/jpeg") image = r.body;
    }
    EXPECT_EQ(meta, dmap("Sóng", "The Band", "First LP"));
    EXPECT_EQ(image, cover_bytes);
    zelcast_client_release(cl);
  }
}

TEST_F(SourceTagsTest, ApplicationValuesWinAndGiveWayToTheNextSourcesOwn) {
  std::string jpg = cover();
  std::string mp3 = tagged("mp3", jpg);
  // Only the title is set. Values are merged field by field, so artist and album are still
  // expected from the file's tags.
  ASSERT_EQ(zelcast_client_set_track_info(client, "Mine", nullptr, nullptr), 0u);
  ASSERT_EQ(zelcast_client_set_cover_artwork(client, reinterpret_cast<const uint8_t *>(kPng.data()),
                                             static_cast<uint32_t>(kPng.size())),
            0u);
  ASSERT_EQ(connect(), 0u);
  ASSERT_EQ(zelcast_client_play_audio(client, mp3.c_str(), 0, -20.0f), 0u);
  auto meta = set_parameters("application/x-dmap-tagged");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].body, dmap("Mine", "The Band", "First LP"));
  EXPECT_EQ(set_parameters("image/png").size(), 1u);
  // The application's PNG goes in place of the file's own JPEG, not in addition to it.
  EXPECT_TRUE(set_parameters("image/jpeg").empty());
  // Sizes that test the cut: 6 bytes hold five characters of "The Band" and the NUL, and 1 byte
  // holds the NUL alone.
  char title[16], artist[6], album[1];
  ASSERT_EQ(
      zelcast_client_get_track_info(client, title, sizeof title, artist, sizeof artist, album, sizeof album),
      0u);
  EXPECT_STREQ(title, "Mine");
  EXPECT_STREQ(artist, "The B") << "cut to fit";
  EXPECT_STREQ(album, "");
  // The same source again (as a reconnecting resume plays it) keeps ours.
  ASSERT_EQ(zelcast_client_play_audio(client, mp3.c_str(), 0, -20.0f), 0u);
  meta = set_parameters("application/x-dmap-tagged");
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1].body, dmap("Mine", "The Band", "First LP"));
  // Another source brings its own tags and picture: they replace ours.
  std::string other = mp3 + ".other.mp3";
  files.push_back(other);
  ASSERT_EQ(std::system(("cp " + mp3 + " " + other).c_str()), 0);
  ASSERT_EQ(zelcast_client_play_audio(client, other.c_str(), 0, -20.0f), 0u);
  meta = set_parameters("application/x-dmap-tagged");
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[2].body, dmap("Sóng", "The Band", "First LP"));
  // "Só" is 3 bytes: a buffer of 3 holds "S" only, never half of the "ó".
  ASSERT_EQ(zelcast_client_get_track_info(client, title, 3, nullptr, 0, nullptr, 0), 0u);
  EXPECT_STREQ(title, "S");
  // One JPEG over all three plays: the first two sent the application's PNG, so this one belongs
  // to the new source.
  ASSERT_EQ(set_parameters("image/jpeg").size(), 1u);
}

} // namespace
} // namespace zel::test
