// Arbitrary bytes as a manifest reply: the streaming decoder and the decoder
// of a parsed JSON document must agree on every input, accepted or refused.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <spanstream>
#include <string>

#include "protocol/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::ispanstream streamed(std::span<const char>(text.data(), text.size()));
  auto a = tb::protocol::ManifestFromStream(streamed);

  std::ispanstream whole(std::span<const char>(text.data(), text.size()));
  nlohmann::json j;
  tb::Result<tb::protocol::Manifest> b = tb::Fail("");
  try {
    whole >> j;
    b = tb::protocol::ManifestFromJson(j);
  } catch (const nlohmann::json::exception&) {
    // A syntax error: the streaming decoder must refuse the input too.
    if (a.has_value()) {
      std::fprintf(stderr, "streamed decoder accepted what the parser refuses\n");
      std::abort();
    }
    return 0;
  }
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
