// Arbitrary bytes as a manifest reply: the streaming decoder and the decoder
// of a parsed JSON document must agree on every input, accepted or refused,
// down to the message.
#include <cstdio>
#include <cstdlib>
#include <spanstream>
#include <string>

#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::ispanstream streamed(std::span<const char>(text.data(), text.size()));
  auto a = tb::protocol::ManifestFromStream(streamed);

  std::ispanstream whole(std::span<const char>(text.data(), text.size()));
  auto j = tb::protocol::ReadJSON(whole);
  tb::Result<tb::protocol::Manifest> b =
      j ? tb::protocol::ManifestFromJson(*j)
        : tb::Result<tb::protocol::Manifest>(tb::Fail(j.error()));

  if (a.has_value() != b.has_value()) {
    std::fprintf(stderr, "decoders disagree on acceptance\n");
    std::abort();
  }
  if (a.has_value()) {
    if (a->Instance != b->Instance || a->CreatedAt != b->CreatedAt || a->Files != b->Files) {
      std::fprintf(stderr, "decoders disagree on the result\n");
      std::abort();
    }
  } else if (a.error().Message() != b.error().Message()) {
    std::fprintf(stderr, "decoders disagree on the message:\n  %s\n  %s\n",
                 a.error().Message().c_str(), b.error().Message().c_str());
    std::abort();
  }
  return 0;
}
