// zelcast-bench-fake-speaker: the tests' speaker of our own as a process of
// its own, the CPU benchmark's receiver where the real one cannot run (it
// needs root for its network namespace). It writes an RSA private key (PEM)
// for the sender's AES key exchange to KEYFILE, prints "port N" (its RTSP
// port on loopback), and serves until its standard input closes.
//
//   zelcast-bench-fake-speaker KEYFILE
#include <cstdio>
#include <fstream>

#include "tests/support/fake_speaker.h"
#include "tests/support/test_keys.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelcast-bench-fake-speaker KEYFILE\n");
    return 2;
  }
  {
    std::ofstream key(argv[1]);
    key << zel::test::shared_rsa_key_pem();
    if (!key) return 1;
  }
  zel::test::FakeSpeaker speaker;
  speaker.set_keep_audio(false, false);
  std::printf("port %u\n", speaker.rtsp_port());
  std::fflush(stdout);
  // Serves on its own threads until the benchmark closes our input.
  char buf[64];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}
