#include "console/envelope.h"

#include "base/text.h"

namespace vw::console {

namespace {
const Error kErrBodyTooLarge = Error::Fixed("http: request body too large");
}  // namespace

std::string jsonText(const Json& v) {
  // "<", ">" and "&" can only stand inside strings in a JSON text, so
  // replacing them everywhere changes no structure.
  std::string s = DumpJSON(v);
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

void writeJSON(httplib::Response& w, const Json& v) {
  w.set_content(jsonText(v), "application/json");
}

void writeErr(httplib::Response& w, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  w.status = status;
  w.set_content(jsonText(body), "application/json");
}

Result<Json> readBody(const httplib::Request& r) {
  std::string_view body = r.body;
  const bool over = body.size() > kMaxBodyBytes;
  if (over) body = body.substr(0, kMaxBodyBytes);
  if (TrimSpace(body).empty()) {
    if (over) return Fail(kErrBodyTooLarge);
    return Fail("unexpected end of JSON input");
  }
  auto v = ParseFirstJSON(body);
  if (!v) {
    if (over) return Fail(kErrBodyTooLarge);
    return v;
  }
  // A number or literal that reaches the limit may go on past it; only a
  // value with its own closing mark is known to be complete.
  if (over && !(v->is_object() || v->is_array() || v->is_string())) return Fail(kErrBodyTooLarge);
  return v;
}

Status readJSON(const httplib::Request& r, const std::function<void(LooseDecoder&)>& fill) {
  VW_ASSIGN(Json v, readBody(r));
  if (v.is_null()) return Ok();
  if (!v.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into the request");
  }
  LooseDecoder d(v);
  fill(d);
  if (!d.ok()) return Fail(d.errors().front());
  return Ok();
}

}  // namespace vw::console
