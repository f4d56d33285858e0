// The JSON policy.
//
// - Json is nlohmann's ordered_json: members are written in the order they
//   were set, so each record's fixed key order is the order of its to-JSON
//   code. Members that the system leaves out are simply not set.
// - DumpJSON never throws on invalid UTF-8: it writes U+FFFD in its place.
// - Lists that may be null read as empty (GetList / ListOrEmpty).
// - The console's decoding rule (LooseDecoder): member names match without
//   regard to case (an exact match wins), unknown members are ignored, and a
//   member of the wrong type is skipped with an error while the others fill.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timeval.h"

namespace vw {

using Json = nlohmann::ordered_json;

// indent < 0: compact one line; otherwise pretty with that many spaces.
std::string DumpJSON(const Json& j, int indent = -1);

// Parses exactly one JSON document (trailing white space only).
Result<Json> ParseJSON(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it.
Result<Json> ParseFirstJSON(std::string_view text);

// Member lookup: exact name first, then without regard to ASCII case.
// nullptr when obj is not an object or has no such member.
const Json* FindMember(const Json& obj, std::string_view name);

// A list member that may be missing or null reads as an empty array.
const Json& ListOrEmpty(const Json& obj, std::string_view name);

// Time values in JSON: RFC 3339 text; a missing or empty member is the zero
// time.
Json TimeToJSON(const Time& t);
Result<Time> TimeFromJSON(const Json& v);

// Decodes the members of one object by the console's rule. Each Get* call
// leaves out unchanged when the member is missing or null, fills it when the
// type fits, and records an error otherwise.
class LooseDecoder {
 public:
  explicit LooseDecoder(const Json& obj) : obj_(obj) {}

  void Get(std::string_view name, std::string& out);
  void Get(std::string_view name, bool& out);
  void Get(std::string_view name, int& out);
  void Get(std::string_view name, int64_t& out);
  void Get(std::string_view name, double& out);
  void Get(std::string_view name, std::vector<std::string>& out);
  void Get(std::string_view name, Time& out);
  // The raw member (nullptr when missing); for nested records.
  const Json* Raw(std::string_view name) const { return FindMember(obj_, name); }

  bool ok() const { return errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void typeError(std::string_view name, const char* want, const Json& got);
  const Json& obj_;
  std::vector<std::string> errors_;
};

}  // namespace vw
