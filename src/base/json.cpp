#include "base/json.h"

#include <cmath>
#include <sstream>

#include "base/text.h"

namespace vw {

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {

// How deeply arrays and objects may nest in a JSON text that ParseJSON and
// ParseFirstJSON accept. Records of this system nest a few levels; a deeper
// text is refused before parsing, as deep values are copied and destroyed
// recursively and would exhaust the stack.
constexpr int kMaxJSONDepth = 64;

// True when the brackets of a JSON text nest deeper than kMaxJSONDepth. The
// text need not be valid: strings are passed over by their quotes and
// escapes, and anything else is left to the parser.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) return true;
        break;
      case ']':
      case '}':
        depth--;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  if (tooDeep(text)) return Fail("invalid JSON: nested too deeply");
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

Result<Json> ParseFirstJSON(std::string_view text) {
  // Only the first value counts, but a deep one may follow a shallow one in
  // the same text; refusing both is no loss.
  if (tooDeep(text)) return Fail("invalid JSON: nested too deeply");
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // stream extraction reads one value and stops
    return j;
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), name)) return &i.value();
  }
  return nullptr;
}

const Json& ListOrEmpty(const Json& obj, std::string_view name) {
  static const Json empty = Json::array();
  const Json* m = FindMember(obj, name);
  if (!m || !m->is_array()) return empty;
  return *m;
}

Json TimeToJSON(const Time& t) { return t.RFC3339(); }

Result<Time> TimeFromJSON(const Json& v) {
  if (v.is_null()) return Time();
  if (!v.is_string()) return Fail("time value is not a string");
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return Time();
  return Time::ParseRFC3339(s);
}

void LooseDecoder::typeError(std::string_view name, const char* want, const Json& got) {
  errors_.push_back("json: cannot unmarshal " + std::string(got.type_name()) + " into field " +
                    std::string(name) + " of type " + want);
}

void LooseDecoder::Get(std::string_view name, std::string& out) {
  const Json* m = Raw(name);
  if (!m || m->is_null()) return;
  if (!m->is_string()) return typeError(name, "string", *m);
  out = m->get<std::string>();
}

void LooseDecoder::Get(std::string_view name, bool& out) {
  const Json* m = Raw(name);
  if (!m || m->is_null()) return;
  if (!m->is_boolean()) return typeError(name, "bool", *m);
  out = m->get<bool>();
}

void LooseDecoder::Get(std::string_view name, int64_t& out) {
  const Json* m = Raw(name);
  if (!m || m->is_null()) return;
  if (m->is_number_integer()) {
    out = m->get<int64_t>();
    return;
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  typeError(name, "int", *m);
}

void LooseDecoder::Get(std::string_view name, int& out) {
  int64_t v = out;
  size_t before = errors_.size();
  Get(name, v);
  if (errors_.size() != before) return;
  if (v < INT32_MIN || v > INT32_MAX) {
    errors_.push_back("json: number out of range for field " + std::string(name));
    return;
  }
  out = static_cast<int>(v);
}

void LooseDecoder::Get(std::string_view name, double& out) {
  const Json* m = Raw(name);
  if (!m || m->is_null()) return;
  if (!m->is_number()) return typeError(name, "float64", *m);
  out = m->get<double>();
}

void LooseDecoder::Get(std::string_view name, std::vector<std::string>& out) {
  const Json* m = Raw(name);
  if (!m) return;
  if (m->is_null()) {
    out.clear();
    return;
  }
  if (!m->is_array()) return typeError(name, "[]string", *m);
  std::vector<std::string> v;
  for (const auto& e : *m) {
    if (!e.is_string()) return typeError(name, "[]string", *m);
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
}

void LooseDecoder::Get(std::string_view name, Time& out) {
  const Json* m = Raw(name);
  if (!m || m->is_null()) return;
  auto t = TimeFromJSON(*m);
  if (!t) {
    errors_.push_back("json: field " + std::string(name) + ": " + t.error().message());
    return;
  }
  out = *t;
}

}  // namespace vw
