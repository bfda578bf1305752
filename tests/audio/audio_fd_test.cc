// Reading from a file descriptor the application owns: a regular file plays
// and seeks as its path does, a pipe plays to its end without seek, and the
// descriptor stays open unless the reader was asked to close it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "audio/audio_reader.h"
#include "audio_fixtures.h"

namespace zel {
namespace {

using namespace zel::test::audio;

struct ReaderRef {
  AudioReader_ *r = audio_reader_new();
  ~ReaderRef() { audio_reader_delete(r); }
};

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

Bytes read_path(const std::string &path) {
  ReaderRef ref;
  EXPECT_EQ(ref.r->Initialize(ref.r, path.c_str()), 1u);
  EXPECT_EQ(ref.r->Validate(ref.r), 1u);
  return drain(ref.r);
}

class AudioFd : public testing::Test {
protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  }
  std::string make(const char *name, const std::vector<std::string> &codec) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(ffmpeg_make(tone_source(44100, 3.0), codec, path));
    return path;
  }
  ScratchDir dir_;
};

TEST_F(AudioFd, AFileDescriptorPlaysAndSeeksAsItsPathInEveryFormat) {
  const std::pair<const char *, std::vector<std::string>> kinds[] = {
      {"a.mp3", {"-c:a", "libmp3lame", "-b:a", "160k"}},
      {"a.flac", {"-c:a", "flac"}},
      {"a.ogg", {"-c:a", "libvorbis"}},
      {"a.wav", {"-c:a", "pcm_s16le"}},
  };
  for (const auto &[name, codec] : kinds) {
    SCOPED_TRACE(name);
    const std::string path = make(name, codec);
    const Bytes want = read_path(path);
    ASSERT_GT(want.size(), 100000u);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor's own offset is left where the application had it.
    ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
    {
      ReaderRef ref;
      ASSERT_EQ(audio_reader_open_fd(ref.r, fd, false), 1u);
      ASSERT_EQ(ref.r->Validate(ref.r), 1u);
      EXPECT_TRUE(audio_reader_can_seek(ref.r));
      EXPECT_NEAR(static_cast<double>(ref.r->GetDataSize(ref.r)), static_cast<double>(want.size()),
                  4 * 2048.0);
      EXPECT_TRUE(drain(ref.r) == want);
      // Exact seek, as on the path.
      const int64_t target = 50000 * 4;
      ASSERT_EQ(ref.r->SetDataPosition(ref.r, target), 1u);
      const Bytes after = drain(ref.r);
      // On 64-bit ARM a decode started at a seek may round a sample one step
      // apart from the linear decode (FFmpeg's vector code): there the
      // length is checked, elsewhere every byte.
#if defined(__aarch64__)
      EXPECT_EQ(after.size(), want.size() - target);
#else
      EXPECT_TRUE(after.size() == want.size() - target &&
                  std::equal(after.begin(), after.end(), want.begin() + target));
#endif
    }
    EXPECT_TRUE(is_open(fd)) << "not the reader's to close";
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
    close(fd);
  }
}

TEST_F(AudioFd, APipePlaysToItsEndWithoutSeekAndAnOwnedOneIsClosed) {
  const std::string path = make("p.flac", {"-c:a", "flac"});
  const Bytes want = read_path(path);
  const Bytes file = read_file(path);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    // In pieces, with pauses: the reader waits for what comes.
    for (size_t at = 0; at < file.size(); at += 7000) {
      const size_t n = std::min<size_t>(7000, file.size() - at);
      ASSERT_EQ(write(fds[1], file.data() + at, n), static_cast<ssize_t>(n));
      if (at % 70000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fds[1]);
  });
  {
    ReaderRef ref;
    ASSERT_EQ(audio_reader_open_fd(ref.r, fds[0], true), 1u);
    ASSERT_EQ(ref.r->Validate(ref.r), 1u);
    EXPECT_FALSE(audio_reader_can_seek(ref.r));
    EXPECT_EQ(ref.r->SetDataPosition(ref.r, 4000), 0u);
    EXPECT_TRUE(drain(ref.r) == want);
    EXPECT_EQ(audio_reader_end_state(ref.r).end, ReaderEnd::kClean);
    writer.join();
  }
  EXPECT_FALSE(is_open(fds[0])) << "the reader owned it";
}

TEST_F(AudioFd, TheTextFormAndDescriptorsThatHoldNothingPlayable) {
  const std::string path = make("t.ogg", {"-c:a", "libvorbis"});
  const Bytes want = read_path(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(read_path("fd:" + std::to_string(fd)) == want);
  EXPECT_TRUE(is_open(fd));
  close(fd);
  ReaderRef ref;
  EXPECT_EQ(ref.r->Initialize(ref.r, "fd:999999"), 0u);
  EXPECT_EQ(audio_reader_open_fd(ref.r, -1, false), 0u);
  // Not audio: refused, and an owned descriptor is closed all the same.
  const std::string junk = dir_.file("junk");
  write_file(junk, Bytes(5000, 0x5A));
  const int jfd = open(junk.c_str(), O_RDONLY | O_CLOEXEC);
  const bool opened = audio_reader_open_fd(ref.r, jfd, true) == 1u;
  EXPECT_FALSE(opened && ref.r->Validate(ref.r) == 1u);
  audio_reader_delete(ref.r);
  ref.r = nullptr;
  EXPECT_FALSE(is_open(jfd));
}

} // namespace
} // namespace zel
