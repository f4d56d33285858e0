// The JSON envelope of the console's routes (and of the central console's
// listener and the recovery routes).
//
// Success with data is status 200 and one JSON text; success without data is
// a bare 204 on the console's own routes; a failure is a status with
// {"error": message}. Request bodies are one JSON object read by the
// console's loose rule: member names match without regard to case, unknown
// members are ignored, only the first JSON value counts, and a member of the
// wrong type is skipped with an error while the others still fill.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/error.h"
#include "base/json.h"

namespace vw::console {

// How much of a request body readJSON looks at.
inline constexpr size_t kMaxBodyBytes = 4u << 20;

// The JSON text of v followed by a line feed, with "<", ">" and "&" written
// as \u003c, \u003e and \u0026 so that no answer can be read as markup.
std::string jsonText(const Json& v);

// Answers v as JSON (Content-Type application/json). The status is left as
// the handler set it, which is 200 unless it chose another.
void writeJSON(httplib::Response& w, const Json& v);

// Answers status with {"error": message}.
void writeErr(httplib::Response& w, int status, std::string_view message);

// The first JSON value of the request body. Only the first kMaxBodyBytes
// bytes are looked at: a value that does not end within them is an error,
// whatever follows a complete value is not read. An empty body is an
// end-of-input error.
Result<Json> readBody(const httplib::Request& r);

// Decodes the request body into a record: fill is given a LooseDecoder over
// the body's object and takes the members it knows. On a syntax error, a
// body over the limit or a body that is not an object, fill is not called
// and the error is returned; a member of the wrong type is returned as the
// error after fill has taken the others. A body of null fills nothing and is
// no error.
Status readJSON(const httplib::Request& r, const std::function<void(LooseDecoder&)>& fill);

}  // namespace vw::console
