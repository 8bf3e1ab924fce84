/*
 * Pins down how a request is signed and how a signature is checked, using fixed digests made
 * outside the program. A key becomes a secret, and the secret signs the method, path, timestamp
 * text and body digest; the first test compares those results with the constants. The later tests
 * go through the local verify helper, which packs header pairs into a request and checks it at a
 * time the test chooses. Outcomes are compared as text, where "ok" stands for success.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "protocol/protocol.h"

namespace tb::protocol {
namespace {

// Computed independently with the openssl command-line tool:
//   printf 'tessik-backup-sig-v1k3y-0123' | openssl dgst -sha256
//   printf 'POST\n/api/v1/notify\n1700000000\n<sha256 of {"a":1}>' |
//     openssl dgst -sha256 -hmac <secret>
constexpr std::string_view kKey = "k3y-0123";
// Lower-case hex of the SHA-256 over the label directly followed by the key. This 64-character
// text itself is the HMAC key, not the 32 bytes it encodes.
constexpr std::string_view kSecret =
    "6292a34f769439b7fece80ec951042e9d25c694a38af0d85cc9e37fcf4d06887";
constexpr std::string_view kNotifySig =
    "edc2891a0d015946673c7e53b4f377d8fb42a9575ec19b46c4aee6e1d00d0e59";
// GET /api/v1/status, timestamp "+1700000000", empty body (digest of zero bytes).
constexpr std::string_view kStatusSig =
    "8c61e1ed755206265615d90e9411cb7eee3c736cd4bebb1eca8337d657474a40";

// Equal to the timestamp inside kNotifySig, so a request checked at this time has age zero and the
// window does not decide the outcome.
constexpr int64_t kNow = 1700000000;

TEST(Signing, KnownVectors) {
  // The label is the 20 characters of tessik-backup-sig-v1, with no separator or closing zero byte
  // before the key. One extra byte would change the secret.
  EXPECT_EQ(SigningLabel.size(), 20U);
  EXPECT_EQ(SigningSecret(kKey), kSecret);
  EXPECT_NE(SigningSecret("other"), kSecret);
  EXPECT_EQ(Signature(kSecret, "POST", "/api/v1/notify", "1700000000", R"({"a":1})"), kNotifySig);
  // The method is put in upper case before signing, so post and POST share one signature.
  EXPECT_EQ(Signature(kSecret, "post", "/api/v1/notify", "1700000000", R"({"a":1})"), kNotifySig);
  // The timestamp is signed as the text that was sent: the plus sign stays in, although the number
  // is the same without it.
  EXPECT_EQ(Signature(kSecret, "Get", "/api/v1/status", "+1700000000", ""), kStatusSig);
  // Every part of the signed text counts.
  EXPECT_NE(Signature(kSecret, "POST", "/api/v1/notify", "1700000001", R"({"a":1})"), kNotifySig);
  // One changed letter in the path is enough to give another signature.
  EXPECT_NE(Signature(kSecret, "POST", "/api/v1/notifx", "1700000000", R"({"a":1})"), kNotifySig);
  EXPECT_NE(Signature(kSecret, "POST", "/api/v1/notify", "1700000000", R"({"a":2})"), kNotifySig);
}

// Runs Verify with kSecret on a request built from plain values. The headers are a local that
// stays alive until Verify has returned. A test leaves a pair out to see how a missing header is
// reported.
Result<void> verify(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>> fields, std::string_view body,
                    Time now) {
  Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return Verify(RequestView{method, path, h}, kSecret, body, now);
}

// Folds success and failure into one string, so a single comparison covers both the outcome and
// the exact error text.
std::string message(const Result<void>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(Verify, Outcomes) {
  const std::string body = R"({"a":1})";
  const std::string sig(kNotifySig);
  const std::string upper = [&] {
    std::string s = sig;
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // pass through unchanged, so just the letters a to f differ from the good signature.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  struct Case {
    std::string name;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Time now;
    std::string want;
  };
  Time now = Time::FromUnix(kNow, 0);
  const std::string ts = "1700000000";
  // The rows also fix the order of the checks: first the timestamp must parse, then it must lie in
  // the window, then the signature must match. The overflowing value has 20 digits and does not
  // fit in int64_t, so it counts as missing. The last row is 1000 s old and has no signature, yet
  // the window error is the one reported.
  for (const Case& c : std::vector<Case>{
           {"good",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", sig}},
            body,
            now,
            "ok"},
           {"header names any case",
            "post",
            "/api/v1/notify",
            {{"x-tessik-timestamp", ts}, {"X-TESSIK-SIGNATURE", sig}},
            body,
            now,
            "ok"},
           {"leading plus",
            "GET",
            "/api/v1/status",
            {{"X-Tessik-Timestamp", "+1700000000"},
             {"X-Tessik-Signature", std::string(kStatusSig)}},
            "",
            now,
            "ok"},
           {"plus sign is part of the text",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", "+1700000000"}, {"X-Tessik-Signature", sig}},
            body,
            now,
            "handtekening klopt niet"},
           {"upper-case hex",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", upper}},
            body,
            now,
            "handtekening klopt niet"},
           {"no signature",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}},
            body,
            now,
            "handtekening klopt niet"},
           {"short signature",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", sig.substr(0, 63)}},
            body,
            now,
            "handtekening klopt niet"},
           {"longer signature",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", sig + "0"}},
            body,
            now,
            "handtekening klopt niet"},
           {"other body",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", sig}},
            "{}",
            now,
            "handtekening klopt niet"},
           {"no timestamp",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Signature", sig}},
            body,
            now,
            "timestamp ontbreekt"},
           {"empty timestamp",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", ""}, {"X-Tessik-Signature", sig}},
            body,
            now,
            "timestamp ontbreekt"},
           {"blank in timestamp",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", " 1700000000"}, {"X-Tessik-Signature", sig}},
            body,
            now,
            "timestamp ontbreekt"},
           {"fraction",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", "1700000000.5"}, {"X-Tessik-Signature", sig}},
            body,
            now,
            "timestamp ontbreekt"},
           {"overflowing timestamp",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", "99999999999999999999"}},
            body,
            now,
            "timestamp ontbreekt"},
           {"window checked before signature",
            "POST",
            "/api/v1/notify",
            {{"X-Tessik-Timestamp", "1699999000"}},
            body,
            now,
            "timestamp te oud of in de toekomst"},
       }) {
    EXPECT_EQ(message(verify(c.method, c.path, c.headers, c.body, c.now)), c.want) << c.name;
  }
}

TEST(Verify, QueryIsNotSigned) {
  // The caller hands over the decoded path without its query, so two URLs
  // that differ only in the query verify with one signature.
  EXPECT_EQ(message(verify("POST", "/api/v1/notify",
                           {{"X-Tessik-Timestamp", "1700000000"},
                            {"X-Tessik-Signature", std::string(kNotifySig)}},
                           R"({"a":1})", Time::FromUnix(kNow, 0))),
            "ok");
  // With the query left in the path the signature differs, so a caller that forgets to strip it
  // would see good requests refused.
  EXPECT_NE(Signature(kSecret, "POST", "/api/v1/notify?x=1", "1700000000", R"({"a":1})"),
            kNotifySig);
}

TEST(Verify, WindowBounds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t ts;
    Time now;
    bool inside;
  };
  Time now = Time::FromUnix(kNow, 0);
  Time nowHalf = Time::FromUnix(kNow, 500000000);
  // The window is 300 s to either side, bounds included. The extreme values guard the arithmetic:
  // kNow minus kMin does not fit in int64_t, so a plain subtraction could wrap and land inside the
  // window. A negative timestamp parses as a number and fails on the window, not as a missing one.
  for (const Case& c : std::initializer_list<Case>{
           {kNow, now, true},
           {kNow - 300, now, true},
           {kNow + 300, now, true},
           {kNow - 301, now, false},
           {kNow + 301, now, false},
           // A fraction in now: 300 s after is still inside, 300 s before is 300.5 s.
           {kNow + 300, nowHalf, true},
           {kNow - 300, nowHalf, false},
           {kNow - 299, nowHalf, true},
           {kMax, now, false},
           {kMin, now, false},
           {0, now, false},
           {-1, now, false},
       }) {
    std::string ts = std::to_string(c.ts);
    // Signed afresh for the timestamp of the row, so the signature is right and the window alone
    // decides.
    std::string sig = Signature(kSecret, "POST", "/p", ts, "");
    auto r =
        verify("POST", "/p", {{"X-Tessik-Timestamp", ts}, {"X-Tessik-Signature", sig}}, "", c.now);
    EXPECT_EQ(message(r), c.inside ? "ok" : "timestamp te oud of in de toekomst")
        << ts << " at " << c.now.UnixSeconds() << "." << c.now.Nanos();
  }
}

}  // namespace
}  // namespace tb::protocol
