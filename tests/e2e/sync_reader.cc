// Reads what a receiver plays from its standard input (a pipe from the
// receiver's "stdout" output) and stamps the arrival of every block with
// CLOCK_MONOTONIC, for the sync measurements of the end-to-end tests:
//   zelcast-sync-reader [--pipe-size BYTES] [--block BYTES] PCM_OUT STAMPS_OUT
// PCM_OUT gets the bytes as read. STAMPS_OUT gets a first line
//   "# realtime_ns R monotonic_ns M pipe_size P block B"
// (one reading of both clocks, to map the sender's wall-clock times onto the
// stamps) and then one line per read: "END_OFFSET MONOTONIC_NS", the byte
// count read so far and the time the read returned. The pipe is shrunk to
// --pipe-size with F_SETPIPE_SZ (default 4,096, the kernel's floor is a
// page), so the writer cannot run far ahead of the reader. Ends at the end of
// input or on SIGTERM/SIGINT, with both files flushed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// No SA_RESTART: a signal ends the blocking read, and the loop with it.
void catch_signal(int sig) {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv) {
  long pipe_size = 4096;
  size_t block = 4096;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string a = argv[i];
    if (a == "--pipe-size") {
      pipe_size = std::atol(argv[i + 1]);
    } else if (a == "--block") {
      block = static_cast<size_t>(std::atol(argv[i + 1]));
    } else {
      std::fprintf(stderr, "zelcast-sync-reader: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (argc - i != 2 || block == 0) {
    std::fprintf(stderr, "usage: zelcast-sync-reader [--pipe-size BYTES] [--block BYTES] PCM_OUT STAMPS_OUT\n");
    return 2;
  }
  FILE *pcm = std::fopen(argv[i], "wb");
  FILE *stamps = std::fopen(argv[i + 1], "w");
  if (!pcm || !stamps) {
    std::fprintf(stderr, "zelcast-sync-reader: cannot open the output files\n");
    return 1;
  }
  catch_signal(SIGTERM);
  catch_signal(SIGINT);
  // Not a pipe (a file in a test of the tool): the size stays as it is.
  long got = fcntl(0, F_SETPIPE_SZ, static_cast<int>(pipe_size));
  if (got < 0) got = fcntl(0, F_GETPIPE_SZ);
  const int64_t real0 = now_ns(CLOCK_REALTIME);
  const int64_t mono0 = now_ns(CLOCK_MONOTONIC);
  std::fprintf(stamps, "# realtime_ns %lld monotonic_ns %lld pipe_size %ld block %zu\n",
               static_cast<long long>(real0), static_cast<long long>(mono0), got, block);
  std::vector<unsigned char> buf(block);
  uint64_t total = 0;
  while (!g_stop) {
    ssize_t n = read(0, buf.data(), buf.size());
    const int64_t t = now_ns(CLOCK_MONOTONIC);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    total += static_cast<uint64_t>(n);
    std::fwrite(buf.data(), 1, static_cast<size_t>(n), pcm);
    std::fprintf(stamps, "%llu %lld\n", static_cast<unsigned long long>(total), static_cast<long long>(t));
  }
  int rc = (std::fclose(pcm) == 0 && std::fclose(stamps) == 0) ? 0 : 1;
  return rc;
}
