#pragma once

// Signature Version 4 as S3 computes it: the canonical request, the string
// to sign and the signature. libcurl signs the requests that the client
// sends; this is the independent computation that the test server checks
// every one of them against, and the text forms that libcurl expects the
// caller to have written already (the encoded path and the canonical query).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb::offsite {

// The SHA-256 of the empty body: the payload hash of a request without one.
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The percent-encoding of the signature: ASCII letters, digits and "-._~"
// stay, every other byte becomes "%" and two upper-case hexadecimal digits
// (a blank is %20, never "+"). A "/" stays when keepSlash is set, as it does
// in an object key in the path.
std::string UriEncode(std::string_view s, bool keepSlash);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The canonical query: every name and value encoded with UriEncode (slash
// included), the pairs sorted by encoded name and then encoded value, each
// written "name=value" (a parameter without a value keeps its "=", as in
// "uploads="), joined with "&". Empty for no parameters.
std::string CanonicalQuery(QueryParams params);

// One request as the signature sees it.
struct SignInput {
  std::string method;  // "GET"
  std::string path;    // the path exactly as sent, already encoded ("/test.txt")
  std::string query;   // the canonical query
  // The signed headers in any order and case; a name given twice is signed
  // once with its values joined by ",".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;  // as sent in x-amz-content-sha256
  std::string amzDate;      // as sent in x-amz-date: 20130524T000000Z
  std::string region;
  std::string service = "s3";
  std::string accessKey;
  std::string secret;
};

struct SignOutput {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;range;x-amz-content-sha256;x-amz-date"
  std::string signature;      // 64 lower-case hexadecimal digits
  std::string authorization;  // the whole Authorization header value
};

// Computes the signature of a request. The header values are trimmed and
// runs of blanks inside them folded to one, as the signature demands.
SignOutput Sign(const SignInput& in);

}  // namespace tb::offsite
