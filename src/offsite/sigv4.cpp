/*
 * Computes an AWS Signature Version 4 from the request values it is given. Sign folds the headers
 * into canonical form, hashes the canonical request into the string to sign, and signs that with a
 * key derived from the secret. It takes path and query as they stand, so they must already be
 * encoded, the query as CanonicalQuery returns it.
 */
#include "offsite/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <map>

#include "base/hash.h"
#include "base/percent.h"
#include "base/text.h"

namespace tb::offsite {

namespace {

// Returns the raw digest, which may hold zero bytes, so the length is explicit.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Trimmed, with every run of blanks and tabs inside folded to one blank.
std::string headerValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Leading blanks leave this false and trailing ones are never written out: " a \t b " gives
      // "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view s, bool keepSlash) {
  return PercentEncode(s, keepSlash);
}

std::string CanonicalQuery(QueryParams params) {
  for (auto& [k, v] : params) {
    k = UriEncode(k, false);
    v = UriEncode(v, false);
  }
  // Sorting follows encoding because escapes change the order: "a-" precedes "a/", but "a%2F"
  // precedes "a-".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

SignOutput Sign(const SignInput& in) {
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : in.headers) {
    std::string name;
    for (char c : k) name += lower(c);
    // Names differing only in case share a slot; the map's order serves both header lists.
    std::string& slot = headers[name];
    if (!slot.empty()) slot += ',';
    slot += headerValue(v);
  }
  SignOutput out;
  std::string canonicalHeaders;
  for (const auto& [k, v] : headers) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!out.signedHeaders.empty()) out.signedHeaders += ';';
    out.signedHeaders += k;
  }
  out.canonicalRequest = in.method + "\n" + in.path + "\n" + in.query + "\n" + canonicalHeaders +
                         "\n" + out.signedHeaders + "\n" + in.payloadHash;
  std::string day = in.amzDate.substr(0, 8);
  std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  out.stringToSign =
      "AWS4-HMAC-SHA256\n" + in.amzDate + "\n" + scope + "\n" + Sha256Hex(out.canonicalRequest);
  // Each raw digest keys the next step; only the final signature becomes hexadecimal.
  std::string key = hmac("AWS4" + in.secret, day);
  key = hmac(key, in.region);
  key = hmac(key, in.service);
  key = hmac(key, "aws4_request");
  out.signature = HexLower(hmac(key, out.stringToSign));
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + in.accessKey + "/" + scope +
                      ", SignedHeaders=" + out.signedHeaders + ", Signature=" + out.signature;
  return out;
}

}  // namespace tb::offsite
