#include "protocol/protocol.h"

#include <openssl/crypto.h>

#include <array>
#include <istream>
#include <limits>
#include <streambuf>

#include "base/hash.h"
#include "base/text.h"

namespace tb::protocol {

namespace {

using Json = nlohmann::json;

// ---- Field rules ----
// One place decides which JSON values a field accepts, whether the value
// comes from a parsed tree or straight from the parser's events. A null value
// sets the field to its zero value, as an absent key leaves it; a value of the
// wrong type gives the text of the complaint (without the "json: " prefix).

// What a rule looks at: the JSON type and, for the scalars, the value.
struct Value {
  enum Kind { Null, Bool, Signed, Unsigned, Float, String, Binary, Object, Array };
  Kind kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string_view str;
  static Value Of(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }
};

using Rule = std::optional<std::string>;

std::string fieldError(std::string_view key, std::string_view what) {
  return "veld " + Quote(key) + ": " + std::string(what);
}

Rule setString(std::string_view key, const Value& v, std::string& out) {
  out.clear();
  if (v.kind == Value::Null) return std::nullopt;
  if (v.kind != Value::String) return fieldError(key, "tekst verwacht");
  out.assign(v.str);
  return std::nullopt;
}

Rule setBool(std::string_view key, const Value& v, bool& out) {
  out = false;
  if (v.kind == Value::Null) return std::nullopt;
  if (v.kind != Value::Bool) return fieldError(key, "waarheidswaarde verwacht");
  out = v.b;
  return std::nullopt;
}

// Only integers written without fraction or exponent are accepted, as the
// peer writes them; 1.0 or 1e3 are refused like any other wrong type.
Rule setInt64(std::string_view key, const Value& v, int64_t& out) {
  out = 0;
  switch (v.kind) {
    case Value::Null:
      return std::nullopt;
    case Value::Signed:
      out = v.i;
      return std::nullopt;
    case Value::Unsigned:
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fieldError(key, "getal buiten bereik");
      }
      out = static_cast<int64_t>(v.u);
      return std::nullopt;
    default:
      return fieldError(key, "geheel getal verwacht");
  }
}

Rule setUint32(std::string_view key, const Value& v, uint32_t& out) {
  out = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v.kind == Value::Null) return std::nullopt;
  // The parser reports non-negative integers as unsigned; a tree built in
  // code may hold them as signed.
  if (v.kind == Value::Unsigned && v.u <= kMax) {
    out = static_cast<uint32_t>(v.u);
  } else if (v.kind == Value::Signed && v.i >= 0 && static_cast<uint64_t>(v.i) <= kMax) {
    out = static_cast<uint32_t>(v.i);
  } else {
    return fieldError(key, "geheel getal van 0 tot 4294967295 verwacht");
  }
  return std::nullopt;
}

// The rule's view of a value of a parsed tree (its scalar parts only).
Value valueOf(const Json& j) {
  Value v;
  switch (j.type()) {
    case Json::value_t::boolean:
      v.kind = Value::Bool;
      v.b = j.get<bool>();
      break;
    case Json::value_t::number_integer:
      v.kind = Value::Signed;
      v.i = j.get<int64_t>();
      break;
    case Json::value_t::number_unsigned:
      v.kind = Value::Unsigned;
      v.u = j.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      v.kind = Value::Float;
      break;
    case Json::value_t::string:
      v.kind = Value::String;
      v.str = j.get_ref<const std::string&>();
      break;
    case Json::value_t::binary:
      v.kind = Value::Binary;
      break;
    case Json::value_t::object:
      v.kind = Value::Object;
      break;
    case Json::value_t::array:
      v.kind = Value::Array;
      break;
    default:
      break;  // null, and the parser's own "discarded" marker
  }
  return v;
}

// Applies a rule to the member key of obj; an absent key is left alone.
template <class T>
Rule readField(const Json& obj, const char* key, T& out,
               Rule (*rule)(std::string_view, const Value&, T&)) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return rule(key, valueOf(*it), out);
}

std::unexpected<Error> jsonFail(std::string_view text) {
  return Fail("json: " + std::string(text));
}

// The parser's complaint in words of our own: its texts are English and
// name its internals. byte is the parser's count of bytes read, the
// offending one included; atEnd tells whether it ran out of text.
std::unexpected<Error> syntaxFail(int id, std::size_t byte, bool atEnd) {
  constexpr int kNumberOverflow = 406;
  if (id == kNumberOverflow) return jsonFail("getal buiten bereik");
  if (atEnd) return jsonFail("onverwacht einde van de tekst");
  return jsonFail("syntaxfout bij byte " + std::to_string(byte));
}

// Whole Unix seconds a signed timestamp may lie from now, bounds included.
constexpr int64_t kWindowSeconds = 300;

// Whether the instant ts seconds after 1970 lies within the window around
// now. Works on the integer seconds so that no value of ts can overflow.
bool inWindow(int64_t ts, Time now) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sec = now.UnixSeconds();
  // ts <= now + window: ts is whole, so the fraction of now never matters.
  int64_t hi = sec > kMax - kWindowSeconds ? kMax : sec + kWindowSeconds;
  // ts >= now - window: with a fraction in now, ts must reach the next second.
  int64_t lo = sec < kMin + kWindowSeconds ? kMin : sec - kWindowSeconds;
  if (now.Nanos() > 0) {
    if (lo == kMax) return false;
    ++lo;
  }
  return ts >= lo && ts <= hi;
}

}  // namespace

// ---- Info ----

nlohmann::ordered_json ToJson(const Info& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instance_id"] = i.InstanceID;
  j["base_url"] = i.BaseURL;
  j["server_url"] = i.ServerURL;
  j["server_id"] = i.ServerID;
  j["has_storage"] = i.HasStorage;
  j["protocol"] = i.Protocol;
  j["min_protocol"] = i.MinProtocol;
  j["version"] = i.Version;
  return j;
}

Result<Info> InfoFromJson(const nlohmann::json& j) {
  Info i;
  if (j.is_null()) return i;
  if (!j.is_object()) return jsonFail("object verwacht");
  for (auto err : {readField(j, "instance_id", i.InstanceID, setString),
                   readField(j, "base_url", i.BaseURL, setString),
                   readField(j, "server_url", i.ServerURL, setString),
                   readField(j, "server_id", i.ServerID, setString),
                   readField(j, "has_storage", i.HasStorage, setBool),
                   readField(j, "protocol", i.Protocol, setInt64),
                   readField(j, "min_protocol", i.MinProtocol, setInt64),
                   readField(j, "version", i.Version, setString)}) {
    if (err) return jsonFail(*err);
  }
  return i;
}

// ---- Signing ----

std::string SigningSecret(std::string_view key) {
  std::string data(SigningLabel);
  data.append(key);
  return Sha256Hex(data);
}

std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view timestamp, std::string_view body) {
  std::string text;
  text.reserve(method.size() + path.size() + timestamp.size() + 67);
  for (char c : method) {
    text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  text.push_back('\n');
  text.append(path);
  text.push_back('\n');
  text.append(timestamp);
  text.push_back('\n');
  text.append(Sha256Hex(body));
  return HmacSha256Hex(secret, text);
}

Result<void> Verify(const RequestView& req, std::string_view secret, std::string_view body,
                    Time now) {
  std::string stamp = req.headers.Get("X-Tessik-Timestamp");
  std::optional<int64_t> ts = ParseInt64(stamp);
  if (!ts) return Fail("timestamp ontbreekt");
  if (!inWindow(*ts, now)) return Fail("timestamp te oud of in de toekomst");
  std::string want = Signature(secret, req.method, req.path, stamp, body);
  std::string got = req.headers.Get("X-Tessik-Signature");
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    return Fail("handtekening klopt niet");
  }
  return {};
}

// ---- Manifest ----

nlohmann::ordered_json ToJson(const Entry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = e.Path;
  j["size"] = e.Size;
  j["mtime"] = e.MTime;
  j["mode"] = e.Mode;
  if (!e.SHA256.empty()) j["sha256"] = e.SHA256;
  return j;
}

nlohmann::ordered_json ToJson(const Manifest& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["instance_id"] = m.Instance;
  j["created_at"] = FormatRFC3339(m.CreatedAt);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const Entry& e : m.Files) files.push_back(ToJson(e));
  j["files"] = std::move(files);
  return j;
}

namespace {

// Builds a Manifest (or a single Entry) from the events of the JSON parser,
// so that only the entries are held, never the document or a tree of it.
// Values under unknown keys are passed over without being kept, however
// deeply they nest. Nothing is decided before the value ends: a later
// syntax error wins over a wrong type, a repeated key counts with its last
// value, and the first failing field in the fixed order below is the one
// reported, exactly as when the rules are applied to a parsed tree.
class Decoder {
 public:
  enum class Root { Manifest, Entry };
  // With compact, the files go there instead of into the Manifest.
  explicit Decoder(Root root, const ManifestLimits& limits = {}, EntryList* compact = nullptr)
      : root_(root), limits_(limits), compact_(compact) {}

  // ---- Parser events ----
  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v = Value::Of(Value::Bool);
    v.b = b;
    return scalar(v);
  }
  bool number_integer(int64_t i) {
    Value v = Value::Of(Value::Signed);
    v.i = i;
    return scalar(v);
  }
  bool number_unsigned(uint64_t u) {
    Value v = Value::Of(Value::Unsigned);
    v.u = u;
    return scalar(v);
  }
  bool number_float(double, const std::string&) { return scalar(Value::Of(Value::Float)); }
  bool string(const std::string& s) {
    Value v = Value::Of(Value::String);
    v.str = s;
    return scalar(v);
  }
  bool binary(const Json::binary_t&) { return scalar(Value::Of(Value::Binary)); }
  bool start_object(std::size_t) { return open(Value::Object); }
  bool start_array(std::size_t) { return open(Value::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(const std::string& k) {
    if (skip_ > 0) return true;
    if (frames_.back() == Frame::Manifest) {
      slot_ = k == "instance_id"  ? Slot::Instance
              : k == "created_at" ? Slot::Created
              : k == "files"      ? Slot::Files
                                  : Slot::Other;
    } else {
      field_ = kOther;
      for (std::size_t f = 0; f < kEntryKeys.size(); ++f) {
        if (k == kEntryKeys[f]) field_ = f;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& ex) {
    syntax_ = Syntax{ex.id, position};
    return false;
  }

  // ---- Results, once the parser is done ----
  // atEnd: the parser ran out of text.
  Result<Manifest> TakeManifest(bool atEnd) {
    if (syntax_) return syntaxFail(syntax_->id, syntax_->byte, atEnd);
    if (rootErr_) return jsonFail(*rootErr_);
    if (instanceErr_) return jsonFail(*instanceErr_);
    if (createdErr_) return jsonFail(*createdErr_);
    if (created_) {
      Result<Time> t = ParseRFC3339(*created_);
      if (!t) return Fail(Error::Wrap("json: veld \"created_at\"", t.error()));
      m_.CreatedAt = *t;
    }
    if (filesErr_) return jsonFail(*filesErr_);
    return std::move(m_);
  }
  Result<Entry> TakeEntry() {
    if (rootErr_) return jsonFail(*rootErr_);
    if (entryErr_) return jsonFail(*entryErr_);
    return std::move(entry_);
  }

 private:
  enum class Frame { Manifest, Files, Entry };
  enum class Slot { Instance, Created, Files, Other };
  // In the order in which their complaints are reported.
  static constexpr std::array<std::string_view, 5> kEntryKeys = {"path", "size", "mtime", "mode",
                                                                 "sha256"};
  static constexpr std::size_t kOther = kEntryKeys.size();

  // false (the parser stops) once the reading must end before the text does.
  bool scalar(const Value& v) {
    if (skip_ == 0) (void)enter(v);
    return !stop_;
  }
  bool open(Value::Kind kind) {
    if (skip_ > 0 || !enter(Value::Of(kind))) ++skip_;
    return !stop_;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    Frame f = frames_.back();
    frames_.pop_back();
    if (f == Frame::Entry) finishEntry();
    return true;
  }

  // Takes a value where it stands; true when a container becomes a frame
  // whose contents are read, false when they are to be passed over.
  bool enter(const Value& v) {
    if (frames_.empty()) return rootValue(v);
    switch (frames_.back()) {
      case Frame::Manifest:
        return manifestField(v);
      case Frame::Files:
        return fileElement(v);
      case Frame::Entry:
        entryField(v);
        return false;
    }
    return false;
  }

  bool rootValue(const Value& v) {
    if (v.kind == Value::Null) return false;
    if (v.kind != Value::Object) {
      rootErr_ = "object verwacht";
      return false;
    }
    if (root_ == Root::Entry) beginEntry();
    frames_.push_back(root_ == Root::Entry ? Frame::Entry : Frame::Manifest);
    return true;
  }

  bool manifestField(const Value& v) {
    switch (slot_) {
      case Slot::Instance:
        instanceErr_ = setString("instance_id", v, m_.Instance);
        return false;
      case Slot::Created: {
        std::string text;
        createdErr_ = setString("created_at", v, text);
        created_.reset();
        if (v.kind == Value::String) created_ = std::move(text);
        return false;
      }
      case Slot::Files:
        if (compact_ != nullptr) *compact_ = EntryList();
        m_.Files.clear();
        filesErr_.reset();
        listed_ = 0;
        decoded_ = 0;
        held_ = 0;
        if (v.kind == Value::Null) return false;
        if (v.kind != Value::Array) {
          filesErr_ = fieldError("files", "lijst verwacht");
          return false;
        }
        frames_.push_back(Frame::Files);
        return true;
      case Slot::Other:
        return false;
    }
    return false;
  }

  bool fileElement(const Value& v) {
    // Every element counts, also those after a failed one, and the excess
    // ends the reading at once: a list that never ends must not keep the
    // reader busy for ever. The first failure stays the one reported.
    if (++listed_ > limits_.maxFiles) {
      if (!filesErr_) {
        filesErr_ = "files: meer dan " + std::to_string(limits_.maxFiles) + " bestanden";
      }
      stop_ = true;
      return false;
    }
    if (filesErr_) return false;  // the list has failed; the rest is only read
    // A null element stays a zero entry, as an absent key does elsewhere.
    if (v.kind == Value::Null) {
      beginEntry();
      keepEntry();
      return false;
    }
    if (v.kind != Value::Object) {
      filesErr_ = "files[" + std::to_string(decoded_) + "]: object verwacht";
      return false;
    }
    beginEntry();
    frames_.push_back(Frame::Entry);
    return true;
  }

  void beginEntry() {
    // The texts keep their buffers from one entry to the next.
    entry_.Path.clear();
    entry_.SHA256.clear();
    entry_.Size = entry_.MTime = 0;
    entry_.Mode = 0;
    for (auto& e : fieldErr_) e.reset();
  }

  // Adds entry_ to the files, within the memory the limits allow.
  void keepEntry() {
    if (compact_ != nullptr) {
      if (Result<void> r = compact_->Add(entry_); !r) {
        filesErr_ = "files[" + std::to_string(decoded_) + "]: " + r.error().Message();
        return;
      }
      held_ = compact_->MemoryBytes();
    } else {
      held_ += sizeof(Entry) + entry_.Path.size() + entry_.SHA256.size();
      m_.Files.push_back(entry_);
    }
    ++decoded_;
    if (held_ > limits_.maxMemory) {
      filesErr_ =
          "manifest vraagt meer dan " + std::to_string(limits_.maxMemory) + " bytes geheugen";
      stop_ = true;
    }
  }

  void entryField(const Value& v) {
    switch (field_) {
      case 0:
        fieldErr_[0] = setString(kEntryKeys[0], v, entry_.Path);
        if (root_ == Root::Manifest && entry_.Path.size() > limits_.maxPath) {
          fieldErr_[0] =
              fieldError(kEntryKeys[0], "langer dan " + std::to_string(limits_.maxPath) + " bytes");
        }
        break;
      case 1:
        fieldErr_[1] = setInt64(kEntryKeys[1], v, entry_.Size);
        break;
      case 2:
        fieldErr_[2] = setInt64(kEntryKeys[2], v, entry_.MTime);
        break;
      case 3:
        fieldErr_[3] = setUint32(kEntryKeys[3], v, entry_.Mode);
        break;
      case 4:
        fieldErr_[4] = setString(kEntryKeys[4], v, entry_.SHA256);
        break;
      default:
        break;
    }
  }

  void finishEntry() {
    Rule err;
    for (auto& e : fieldErr_) {
      if (e) {
        err = std::move(e);
        break;
      }
    }
    if (root_ == Root::Entry) {
      entryErr_ = std::move(err);
    } else if (err) {
      filesErr_ = "files[" + std::to_string(decoded_) + "]: " + *err;
    } else {
      keepEntry();
    }
  }

  Root root_;
  ManifestLimits limits_;
  EntryList* compact_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;     // depth inside a container that is passed over
  std::size_t listed_ = 0;   // elements of the files list so far
  std::size_t decoded_ = 0;  // entries kept from it
  std::size_t held_ = 0;     // bytes they take
  bool stop_ = false;        // the text is read no further
  Slot slot_ = Slot::Other;
  std::size_t field_ = kOther;

  struct Syntax {
    int id;
    std::size_t byte;
  };
  std::optional<Syntax> syntax_;
  Rule rootErr_, instanceErr_, createdErr_, filesErr_, entryErr_;
  std::optional<std::string> created_;
  Manifest m_;
  Entry entry_;
  std::array<Rule, kEntryKeys.size()> fieldErr_;
};

// Feeds a parsed tree to a decoder as the parser would have. Iterative, so
// that no depth of nesting can exhaust the stack.
void walk(const Json& root, Decoder& d) {
  struct Level {
    const Json* node;
    Json::const_iterator it;
  };
  std::vector<Level> stack;
  auto visit = [&](const Json& j) {
    switch (j.type()) {
      case Json::value_t::object:
        d.start_object(j.size());
        stack.push_back({&j, j.begin()});
        return;
      case Json::value_t::array:
        d.start_array(j.size());
        stack.push_back({&j, j.begin()});
        return;
      case Json::value_t::boolean:
        d.boolean(j.get<bool>());
        return;
      case Json::value_t::number_integer:
        d.number_integer(j.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        d.number_unsigned(j.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        d.number_float(j.get<double>(), std::string());
        return;
      case Json::value_t::string:
        d.string(j.get_ref<const std::string&>());
        return;
      case Json::value_t::binary:
        d.binary(j.get_binary());
        return;
      default:
        d.null();
        return;
    }
  };
  visit(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.it == top.node->end()) {
      if (top.node->is_object()) {
        d.end_object();
      } else {
        d.end_array();
      }
      stack.pop_back();
      continue;
    }
    const Json& child = *top.it;
    if (top.node->is_object()) d.key(top.it.key());
    ++top.it;  // before visit, which may grow the stack and move top
    visit(child);
  }
}

// Follows JSON text byte by byte just far enough to know how long the
// string, key, number or literal in progress is.
class TokenLength {
 public:
  explicit TokenLength(std::size_t cap) : cap_(cap) {}
  // Whether no token in the text so far is longer than cap.
  bool Feed(std::string_view text) {
    for (char c : text) {
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
          run_ = 0;
          continue;
        }
        ++run_;
      } else if (c == '"') {
        inString_ = true;
        run_ = 0;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' ||
                 c == '[' || c == ']' || c == ',' || c == ':') {
        run_ = 0;
      } else {
        ++run_;
      }
      if (run_ > cap_) return false;
    }
    return true;
  }

 private:
  std::size_t cap_;
  std::size_t run_ = 0;
  bool inString_ = false, escaped_ = false;
};

// Lets the JSON parser read from a Reader, remembering its failure, and
// ends the text at a token longer than maxToken.
class ReaderBuf : public std::streambuf {
 public:
  ReaderBuf(Reader& r, const ManifestLimits& limits)
      : r_(r),
        buf_(64 * 1024),
        tokens_(limits.maxToken),
        max_(limits.maxToken),
        maxBytes_(limits.maxBytes) {}
  std::optional<Error> err;

 protected:
  int_type underflow() override {
    if (err) return traits_type::eof();
    auto n = r_.Read(buf_.data(), buf_.size());
    if (!n) {
      err = n.error();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    total_ += *n;
    if (total_ > maxBytes_) {
      err = jsonFail("manifest groter dan " + std::to_string(maxBytes_) + " bytes").error();
      return traits_type::eof();
    }
    if (!tokens_.Feed(std::string_view(buf_.data(), *n))) {
      err = jsonFail("waarde langer dan " + std::to_string(max_) + " bytes").error();
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  Reader& r_;
  std::vector<char> buf_;
  TokenLength tokens_;
  std::size_t max_;
  uint64_t maxBytes_;
  uint64_t total_ = 0;
};

}  // namespace

Result<Entry> EntryFromJson(const nlohmann::json& j) {
  Decoder d(Decoder::Root::Entry);
  walk(j, d);
  return d.TakeEntry();
}

Result<Manifest> ManifestFromJson(const nlohmann::json& j, const ManifestLimits& limits) {
  Decoder d(Decoder::Root::Manifest, limits);
  walk(j, d);
  return d.TakeManifest(false);
}

namespace {

// Runs the parser over in into d. Returns whether the parser read to the
// end of the text, or the error that ended it at once.
Result<bool> decodeStream(std::istream& in, Decoder& d) {
  try {
    // Not strict: the parser stops after the first value.
    Json::sax_parse(in, &d, Json::input_format_t::json, false);
  } catch (const std::bad_alloc&) {
    return jsonFail("onvoldoende geheugen");
  } catch (const std::exception&) {
    return jsonFail("onleesbaar");
  }
  // The parser marks the stream at its end when it read past the last byte.
  return in.eof();
}

}  // namespace

Result<Manifest> ManifestFromStream(std::istream& in, const ManifestLimits& limits) {
  Decoder d(Decoder::Root::Manifest, limits);
  Result<bool> atEnd = decodeStream(in, d);
  if (!atEnd) return Fail(atEnd.error());
  return d.TakeManifest(*atEnd);
}

Result<Manifest> ManifestFromReader(Reader& r, const ManifestLimits& limits) {
  ReaderBuf buf(r, limits);
  std::istream in(&buf);
  auto m = ManifestFromStream(in, limits);
  if (buf.err) return Fail(*buf.err);
  return m;
}

Result<CompactManifest> CompactManifestFromReader(Reader& r, const ManifestLimits& limits) {
  ReaderBuf buf(r, limits);
  std::istream in(&buf);
  CompactManifest out;
  Decoder d(Decoder::Root::Manifest, limits, &out.Files);
  Result<bool> atEnd = decodeStream(in, d);
  if (buf.err) return Fail(*buf.err);
  if (!atEnd) return Fail(atEnd.error());
  Result<Manifest> m = d.TakeManifest(*atEnd);
  if (!m) return Fail(m.error());
  out.Instance = std::move(m->Instance);
  out.CreatedAt = m->CreatedAt;
  return out;
}

Result<nlohmann::json> ReadJSON(std::istream& in) {
  Json j;
  try {
    // One value; the parser stops after it.
    in >> j;
  } catch (const Json::parse_error& ex) {
    return syntaxFail(ex.id, ex.byte, in.eof());
  } catch (const Json::exception& ex) {
    return syntaxFail(ex.id, 0, in.eof());
  } catch (const std::bad_alloc&) {
    return jsonFail("onvoldoende geheugen");
  } catch (const std::exception&) {
    return jsonFail("onleesbaar");
  }
  return j;
}

}  // namespace tb::protocol
