// The admin API without its transport: the action table, authorization,
// the input of a call, the JSON replies and the gate of the signed peer
// endpoints. The handlers themselves are in handlers.cpp.

#include "server/api.h"

#include <charconv>
#include <cmath>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "config/fields.h"
#include "server/server.h"

namespace tb::server {

namespace {

// Plain decimal with the fewest significant digits that read back to the
// same double, and never an exponent: 30, 1.5, 1000000000000000000000. The
// shortest digits are padded with zeros, so 2^64 reads 18446744073709552000.
std::string numberText(double v) {
  // The longest output has a sign, 17 digits, a point and an exponent such as e-308, 24 characters
  // in all, so 32 always suffice.
  char buf[32];
  // The digits and the exponent are taken apart here and put together again below without the
  // exponent. 1500 comes out as 1.5e+03: digits "15", exp 3, point 4, so two zeros are added.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // -d.ddde+XX
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Infinity and NaN have no 'e': npos + 1 wraps to 0, the whole word goes to from_chars, which
  // fails, and the result is "".
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars takes a minus sign but refuses a plus, so the plus has to go first.
  if (expText.front() == '+') expText.remove_prefix(1);
  if (std::from_chars(expText.data(), expText.data() + expText.size(), exp).ec != std::errc()) {
    return "";
  }
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // Below 1 the zeros after the point come from the exponent: 0.05 is 5e-02, so point is -1 and
  // one zero stands between "0." and "5".
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else {
    // The point falls inside the digits: 12.5 is 1.25e+01, so point is 2 and "125" splits into
    // "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(".")
        .append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Reads a body without building the document: only the top-level members
// matter, and a nested value is refused, so nothing deep is ever kept.
class InputReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool notObject = false;  // the top-level value is neither an object nor null
  bool invalid = false;    // not JSON (or a number beyond the double range)
  // Members whose value is an object or array. A later member of the same
  // key replaces an earlier one, as it does in members.
  std::set<std::string> nested;
  // Members directly in the top-level object, as text. The contents mean something only once the
  // whole parse succeeded and notObject, invalid and nested were checked.
  Input members;

  bool null() override { return scalar("", true); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override {
    // Integers go through double as well, so 30, 30.0 and 3e1 all read "30". Above 2^53 this
    // rounds: 9007199254740993 becomes 9007199254740992.
    return scalar(numberText(static_cast<double>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar(numberText(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (!std::isfinite(v)) {
      invalid = true;
      // Returning false stops the parser, so sax_parse fails too.
      return false;
    }
    return scalar(numberText(v));
  }
  bool string(string_t& v) override { return scalar(v); }
  // JSON text has no binary values; the override exists because the interface requires it.
  bool binary(binary_t&) override { return scalar(""); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys inside nested objects overwrite key_ too. That does no harm, because the next member of
    // the top-level object sets it again before its value arrives.
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    invalid = true;
    return false;
  }

 private:
  bool scalar(std::string text, bool isNull = false) {
    // A top-level null counts as an empty object; any other scalar there
    // is refused.
    if (depth_ == 0 && !isNull) notObject = true;
    // Depth 1 is also reached inside a top-level array, where key_ is still empty. What is stored
    // then is never used, since notObject already refuses the body.
    if (depth_ == 1) {
      members.insert_or_assign(key_, std::move(text));
      nested.erase(key_);
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) notObject = true;
    // A key is in members or in nested, never in both. {"a":[2],"a":1} ends with a = "1" and is
    // accepted; {"a":1,"a":[2]} ends in nested and is refused.
    if (depth_ == 1) {
      nested.insert(key_);
      members.erase(key_);
    }
    // Raised only after the checks, which need the depth at which the container itself stands.
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  // Number of containers open around the current value: 0 for the top-level value, 1 for its
  // direct members.
  std::size_t depth_ = 0;
  std::string key_;
};

}  // namespace

Reply Reply::JSON(int status, nlohmann::ordered_json value) {
  return Reply{status, std::move(value)};
}
Reply Reply::Err(int status, std::string_view message) {
  return Reply{status, ErrBody(message)};
}
Reply Reply::NoBody(int status) {
  // With monostate in the variant both JsonBody and FileBody give null, which is how a reply
  // without a body is told apart.
  return Reply{status, std::monostate{}};
}
Reply Reply::File(FileResult f) {
  return Reply{200, std::move(f)};
}

nlohmann::ordered_json ErrBody(std::string_view message) {
  // The outer braces hold one pair that starts with a string, which the JSON library reads as an
  // object member and not as an array.
  return {{"error", message}};
}
nlohmann::ordered_json ErrBody(const Error& e) {
  return ErrBody(e.Message());
}

nlohmann::ordered_json ToJson(const Action& a) {
  nlohmann::ordered_json j = {{"name", a.Name},
                              {"method", a.Method},
                              {"path", a.Path},
                              {"title", a.Title},
                              {"tessik", a.Signed}};
  if (!a.Params.empty()) j["params"] = a.Params;
  if (!a.Fields.empty()) j["fields"] = a.Fields;
  return j;
}

Result<Input> ParseInput(const QueryPairs& query, std::string_view body) {
  Input in;
  for (const auto& [k, v] : query) in.emplace(k, v);  // the first value stays
  // Must come before the parse: an empty text is not valid JSON and would be refused.
  if (TrimSpace(body).empty()) return in;
  InputReader reader;
  bool ok = nlohmann::json::sax_parse(body, &reader);
  // A top-level array or scalar does not stop the parser, so notObject needs its own check even
  // when ok is true.
  if (!ok || reader.invalid || reader.notObject) {
    return Fail("ongeldige JSON: verwacht een object");
  }
  if (!reader.nested.empty()) {
    // The set is sorted, so the field named is the first by key, not by place in the body:
    // {"b":[],"a":{}} reports a.
    return Fail("veld " + *reader.nested.begin() + ": verwacht tekst, getal of boolean");
  }
  for (auto& [k, v] : reader.members) in.insert_or_assign(k, std::move(v));
  return in;
}

std::string WriteJSON(protocol::Headers& h, const nlohmann::ordered_json* value) {
  h.Set("Content-Type", "application/json");
  h.Set("Cache-Control", "no-store");
  if (value == nullptr) return "";
  return JsonCompact(*value) + "\n";
}

void FileHeaders(protocol::Headers& h, const FileResult& f) {
  h.Set("Content-Type", "application/gzip");
  h.Set("Content-Disposition", "attachment; filename=" + Quote(f.name));
}

namespace {

Action row(std::string name, std::string method, std::string_view path, std::string title,
           bool peer, std::vector<std::string> params = {}, std::vector<std::string> fields = {}) {
  // Do starts empty; Actions fills it through bind.
  return Action{std::move(name),
                std::move(method),
                "/api/v1/admin/" + std::string(path),
                std::move(title),
                peer,
                std::move(params),
                std::move(fields),
                {}};
}

}  // namespace

std::vector<Action> Api::Actions() const {
  std::vector<std::string> settable;
  // The fields listed for config.update follow the settings table, so a new settable field appears
  // here by itself.
  for (const config::Field& f : config::SettableFields) settable.emplace_back(f.Key);
  std::vector<Action> table = {
      row("status", "GET", "status", "Status", true),
      row("actions", "GET", "actions", "Alle acties", true),
      row("config", "GET", "config", "Instellingen", true),
      row("config.update", "PUT", "config", "Instellingen opslaan", true, {}, settable),
      row("connect", "POST", "connect", "Koppelen", false, {}, {"url", "key", "on_conflict"}),
      row("disconnect", "POST", "disconnect", "Ontkoppelen", true),
      row("sync", "POST", "sync", "Nu synchroniseren", true, {}, {"wait"}),
      row("archive", "POST", "archive", "Nu archiveren", true),
      row("prune", "POST", "prune", "Nu opruimen", true),
      row("archives", "GET", "archives", "Archieven", true),
      row("archive.download", "GET", "archives/{name}/download", "Downloaden", false, {"name"}),
      row("archive.delete", "DELETE", "archives/{name}", "Verwijderen", true, {"name"}),
      row("rollback", "POST", "rollback", "Rollback", true, {}, {"archive", "confirm"}),
  };

  // Ties an operation to its row by name. Names must be unique, as op is moved into the first
  // match; a row whose name is never bound keeps an empty Do and ApiAction answers 404 for it.
  auto bind = [&](std::string_view name, Operation op) {
    for (Action& a : table) {
      if (a.Name == name) a.Do = std::move(op);
    }
  };
  // The operations keep the Server, not this Api, so that they stay valid
  // as long as the Server does.
  Server* s = &s_;
  // These three wrappers fit the handler signatures to Operation: each captures the Server pointer
  // and the member pointer by value, makes a fresh Api per call and drops the arguments its
  // handler does not take.
  auto plain = [s](Reply (Api::*f)() const) -> Operation {
    return [s, f](std::stop_token, const Input&) { return (Api(*s).*f)(); };
  };
  auto withInput = [s](Reply (Api::*f)(const Input&) const) -> Operation {
    return [s, f](std::stop_token, const Input& in) { return (Api(*s).*f)(in); };
  };
  auto withStop = [s](Reply (Api::*f)(std::stop_token, const Input&) const) -> Operation {
    return [s, f](std::stop_token st, const Input& in) { return (Api(*s).*f)(std::move(st), in); };
  };
  bind("status", plain(&Api::ActStatus));
  bind("actions", plain(&Api::ActActions));
  bind("config", plain(&Api::ActConfig));
  bind("config.update", withInput(&Api::ActConfigUpdate));
  bind("connect", withStop(&Api::ActConnect));
  bind("disconnect", plain(&Api::ActDisconnect));
  bind("sync", withStop(&Api::ActSync));
  bind("archive", plain(&Api::ActArchive));
  bind("prune", plain(&Api::ActPrune));
  bind("archives", plain(&Api::ActArchives));
  bind("archive.download", withInput(&Api::ActArchiveDownload));
  bind("archive.delete", withInput(&Api::ActArchiveDelete));
  bind("rollback", withInput(&Api::ActRollback));
  return table;
}

std::optional<Refusal> Api::Authorize(const Request& r, const Action& a) const {
  // The first kind of credential present decides. A wrong bearer token gives 401 even when the
  // request also has a valid session or signature.
  std::string auth = r.Headers.Get("Authorization");
  if (auth.starts_with("Bearer ")) {
    if (SameSecret(TrimSpace(std::string_view(auth).substr(7)), s_.AdminToken())) {
      return std::nullopt;
    }
    return Refusal{401, "ongeldig token"};
  }
  if (!r.Headers.Get("X-Tessik-Signature").empty()) {
    // Checked before the signature, so a peer calling an action outside its reach gets 403 without
    // VerifyPeer being run.
    if (!a.Signed) return Refusal{403, "Tessik mag dit niet"};
    return CheckSigned(r);
  }
  // Calling an unset std::function throws, hence the test first.
  std::optional<std::string> csrf = r.Session ? r.Session() : std::nullopt;
  if (!csrf) return Refusal{401, "admin.token, sessie of Tessik-handtekening nodig"};
  if (r.Method != "GET" && r.Method != "HEAD" &&
      !SameSecret(r.Headers.Get("X-CSRF-Token"), *csrf)) {
    return Refusal{403, "X-CSRF-Token ontbreekt of klopt niet"};
  }
  return std::nullopt;
}

Reply Api::ApiAction(std::stop_token st, const Action& a, const Request& r, const QueryPairs& query,
                     const Input& pathValues) const {
  // Comes before authorization, so this 404 needs no credentials.
  if (!a.Do) return Reply::Err(404, "404 page not found");
  // Authorization precedes parsing: a caller without rights gets 401 or 403, never a 400 about its
  // input.
  if (std::optional<Refusal> no = Authorize(r, a)) return Reply::Err(no->Status, no->Error);
  // An object still open at the cut of kMaxBody bytes fails here as invalid JSON.
  Result<Input> in = ParseInput(query, r.Body.substr(0, kMaxBody));
  if (!in) return Reply::Err(400, in.error().Message());
  for (const std::string& p : a.Params) {
    auto v = pathValues.find(p);
    // Written last so that the path wins: archives/x with ?name=y acts on x. A missing path value
    // becomes "", so query or body cannot fill it in either.
    in->insert_or_assign(p, v == pathValues.end() ? std::string() : v->second);
  }
  return a.Do(std::move(st), *in);
}

std::optional<Refusal> Api::CheckSigned(const Request& r) const {
  protocol::RequestView view{r.Method, r.Path, r.Headers};
  if (Result<void> v = s_.VerifyPeer(view, r.Body.substr(0, kMaxBody)); !v) {
    return Refusal{401, v.error().Message()};
  }
  return std::nullopt;
}

Reply Api::ApiSigned(const Request& r,
                     const std::function<Reply(std::string_view body)>& endpoint) const {
  if (std::optional<Refusal> no = CheckSigned(r)) return Reply::Err(no->Status, no->Error);
  // The same cut as in CheckSigned, so the endpoint gets exactly the bytes that were verified.
  return endpoint(r.Body.substr(0, kMaxBody));
}

std::optional<Refusal> Api::AuthorizeMetrics(const Request& r) const {
  std::string auth = r.Headers.Get("Authorization");
  if (auth.starts_with("Bearer ")) {
    // The view points into auth, which must stay alive while it is used. Calling substr on the
    // string itself would make a temporary instead.
    std::string_view given = TrimSpace(std::string_view(auth).substr(7));
    // Both compared, so the time does not tell which one matched.
    bool admin = SameSecret(given, s_.AdminToken());
    bool metrics = SameSecret(given, s_.MetricsToken());
    if (admin || metrics) return std::nullopt;
    return Refusal{401, "ongeldig token"};
  }
  // Having a session is enough here; its form token is not compared, unlike in Authorize for
  // methods that change something.
  if (r.Session && r.Session()) return std::nullopt;
  return Refusal{401, "admin.token, metrics.token of sessie nodig"};
}

}  // namespace tb::server
