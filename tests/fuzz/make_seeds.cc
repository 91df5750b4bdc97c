// Writes the encoding of every sample message into a directory, one file per
// variant, as a starting corpus for the decoder fuzz target.
#include <cstdio>
#include <string>

#include "core/message_samples.h"
#include "core/messages/encoding.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  for (const auto& sample : lorvik::testing::all_samples()) {
    const lorvik::Bytes bytes = lorvik::encode_message(sample.msg);
    const std::string path = std::string(argv[1]) + "/seed-" + sample.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
