/*
 * Sends one signed HTTP request to the backup server with curl and collects the answer. SignedCall
 * joins server address and path, has SignedHeaders sign the method, decoded path, time and body,
 * and hands the same method and body to curl. Any HTTP status comes back as a Reply; errors are
 * left for curl failures and a stop request.
 */
#include "outbound.h"

#include <curl/curl.h>

#include <memory>

#include "base/io.h"

namespace tb::sim {

namespace {

constexpr std::size_t kMaxReply = 1 << 20;

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t len = size * n;
  // Data past the limit is dropped but len is still returned, since curl treats a smaller count as
  // a write error and ends the transfer. With 1048570 bytes held and 100 arriving, 6 are kept.
  if (out->size() < kMaxReply) out->append(data, std::min(len, kMaxReply - out->size()));
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which SignedCall
  // turns into ErrCanceled.
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as the receiver decodes it: without query, escapes decoded.
std::string DecodedPath(std::string_view target) {
  std::string_view p = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    // A '%' without two hex digits after it is copied unchanged, as in "%zz" or a final "%2".
    // "%2F" gives 2 * 16 + 15 = 47, a '/'.
    if (p[i] == '%' && i + 2 < p.size() && HexValue(p[i + 1]) >= 0 && HexValue(p[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(p[i + 1]) * 16 + HexValue(p[i + 2])));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
  return out;
}

}  // namespace

protocol::Headers SignedHeaders(const Caller& c, std::string_view method, std::string_view path,
                                std::string_view body, Time now) {
  // The signature covers this very text, so the header must carry the same string.
  std::string ts = std::to_string(now.UnixSeconds());
  protocol::Headers h;
  h.Set("X-Tessik-Timestamp", ts);
  h.Set("X-Tessik-Signature", protocol::Signature(c.secret, method, path, ts, body));
  h.Set("X-Tessik-Instance", c.instanceID);
  h.Set("X-Tessik-Protocol", std::to_string(c.self.Protocol));
  h.Set("X-Tessik-Min-Protocol", std::to_string(c.self.MinProtocol));
  if (!c.self.Version.empty()) h.Set("X-Tessik-Version", c.self.Version);
  return h;
}

Result<Reply> SignedCall(const Caller& c, std::string_view method, std::string_view path,
                         std::string_view body, std::stop_token stop) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("curl niet beschikbaar");
  std::string base = c.serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + std::string(path);

  protocol::Headers h = SignedHeaders(c, method, DecodedPath(path), body, Time::Now());
  if (!body.empty()) h.Set("Content-Type", "application/json");
  curl_slist* list = nullptr;
  for (const auto& [k, v] : h.All()) list = curl_slist_append(list, (k + ": " + v).c_str());
  // A name without a value removes the header; curl could otherwise announce a larger body and
  // wait for a 100 answer first.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Reply reply;
  std::string m(method);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "tessik-sim");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  if (!c.caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, c.caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  // curl calls Progress only with NOPROGRESS off.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &stop);
  // POSTFIELDS alone would make this a POST; CUSTOMREQUEST keeps the given method, such as PUT.
  // curl does not copy the body, so it must last until curl_easy_perform returns.
  if (m == "POST" || !body.empty()) {
    // Never a null pointer: curl would then read the body from stdin.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(ErrCanceled);
  if (rc != CURLE_OK) return Fail(std::string(m) + " " + url + ": " + curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace tb::sim
