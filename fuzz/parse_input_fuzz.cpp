// Arbitrary bytes as the body of an admin action: the streaming reader of
// ParseInput must agree with a reading of the whole parsed document on what
// is accepted, on every text and on every number's value.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "server/api.h"

namespace {

// Aborting turns a mismatch into a crash that libFuzzer reports. Being noreturn, it lets the
// checks below use got right after testing it.
[[noreturn]] void disagree(const char* what) {
  std::fprintf(stderr, "ParseInput and the document disagree: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  tb::Result<tb::server::Input> got = tb::server::ParseInput({}, body);
  if (tb::TrimSpace(body).empty()) {
    if (!got || !got->empty()) disagree("blank body");
    return 0;
  }
  // With exceptions off, malformed text gives a discarded value instead of throwing out of the
  // fuzz target.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) {
    if (got || got.error().Message() != "ongeldige JSON: verwacht een object") {
      disagree("not an object");
    }
    return 0;
  }
  if (doc.is_null()) {
    if (!got || !got->empty()) disagree("null");
    return 0;
  }
  bool nested = false;
  // One object or array among the direct members is enough to refuse the whole body.
  for (const auto& [k, v] : doc.items()) nested = nested || v.is_object() || v.is_array();
  if (nested) {
    if (got) disagree("a nested member was accepted");
    const std::string& m = got.error().Message();
    const std::string head = "veld ", tail = ": verwacht tekst, getal of boolean";
    // The length test keeps the subtraction for the field name from wrapping around.
    if (!m.starts_with(head) || !m.ends_with(tail) || m.size() < head.size() + tail.size()) {
      disagree("the message of a nested member");
    }
    std::string field = m.substr(head.size(), m.size() - head.size() - tail.size());
    // With several nested members, naming whichever one is accepted. contains comes first because
    // operator[] would insert a missing key.
    if (!doc.contains(field) || !(doc[field].is_object() || doc[field].is_array())) {
      disagree("the nested member named");
    }
    return 0;
  }
  if (!got) disagree("a flat object was refused");
  // Equal counts, plus finding each key below, rule out extra members. Repeated keys collapse in
  // the document with the last value kept: {"a":1,"a":2} is one member, 2.
  if (got->size() != doc.size()) disagree("member count");
  for (const auto& [k, v] : doc.items()) {
    auto it = got->find(k);
    if (it == got->end()) disagree("a member is missing");
    const std::string& text = it->second;
    if (v.is_string()) {
      if (text != v.get<std::string>()) disagree("a text");
    } else if (v.is_boolean()) {
      if (text != (v.get<bool>() ? "true" : "false")) disagree("a boolean");
    } else if (v.is_null()) {
      if (!text.empty()) disagree("null");
    } else if (v.is_number()) {
      // Plain decimal, and read back it is the same double.
      if (text.find_first_of("eE") != std::string::npos) disagree("an exponent");
      // Values are compared as doubles, not as spelling: 1e3 has to arrive without an exponent,
      // and "1000" passes.
      if (std::strtod(text.c_str(), nullptr) != v.get<double>()) disagree("a number's value");
    }
  }
  return 0;
}
