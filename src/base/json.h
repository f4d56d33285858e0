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
// - A record whose members map one to one onto JSON members lists them once,
//   in order, in a field list that WriteFields and ReadFields both follow.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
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

// ---- Field lists ---------------------------------------------------------
//
// A record's field list is a generic lambda that calls f once per JSON
// member, in the written order, for a const or a mutable record:
//
//   constexpr auto retentionFields = [](auto& r, auto&& f) {
//     f("keep_last", r.KeepLast);
//     f("keep_daily", r.KeepDaily, Put::kUnlessEmpty);
//   };

// How a member is written: always; left out when empty (an empty text or
// list, zero, false, an empty optional); or null when it is an empty list.
enum class Put { kAlways, kUnlessEmpty, kNullIfEmpty };

// A record that writes itself: a member ToJSON(), or a free ToJSON(record)
// in the record's namespace.
template <class T>
concept JsonRecord = requires(const T& v) { v.ToJSON(); } || requires(const T& v) { ToJSON(v); };
template <class T>
concept JsonRecordMap = JsonRecord<typename T::mapped_type>;
template <class T>
concept JsonRecordList = JsonRecord<typename T::value_type>;

// Builds a record's JSON object from its field list. Times are written as
// TimeToJSON writes them; nested records, lists of them and text-keyed maps
// of them through their own ToJSON; an optional value or a shared record as
// what it holds (null when it holds nothing); and an enum whose namespace
// offers EnumText(value) and EnumFromText(text, value&) as its text.
class FieldWriter {
 public:
  template <class T>
  void operator()(const char* key, const T& v, Put put = Put::kAlways) {
    if (put == Put::kUnlessEmpty && isEmpty(v)) return;
    if (put == Put::kNullIfEmpty && isEmpty(v)) {
      j_[key] = nullptr;
      return;
    }
    j_[key] = toJSON(v);
  }
  Json Take() { return std::move(j_); }

 private:
  template <class T>
  static bool isEmpty(const T& v) {
    if constexpr (requires { v.empty(); }) return v.empty();
    else if constexpr (requires { v.has_value(); }) return !v.has_value();
    else if constexpr (requires { v == T{}; }) return v == T{};
    else return false;
  }
  template <class T>
  static Json toJSON(const T& v) {
    if constexpr (std::is_same_v<T, Time>) {
      return TimeToJSON(v);
    } else if constexpr (std::is_enum_v<T> && requires { EnumText(v); }) {
      return std::string(EnumText(v));
    } else if constexpr (JsonRecord<T>) {
      if constexpr (requires { v.ToJSON(); }) return v.ToJSON();
      else return ToJSON(v);
    } else if constexpr (requires { static_cast<bool>(v); *v; }) {
      if (!v) return nullptr;
      return toJSON(*v);  // an optional or shared value
    } else if constexpr (JsonRecordMap<T>) {
      Json obj = Json::object();
      for (const auto& [key, e] : v) obj[key] = toJSON(e);
      return obj;
    } else if constexpr (JsonRecordList<T>) {
      Json list = Json::array();
      for (const auto& e : v) list.push_back(toJSON(e));
      return list;
    } else {
      return Json(v);
    }
  }
  Json j_ = Json::object();
};

// Reads a record's members from a LooseDecoder by its field list. Members
// that LooseDecoder has no reading for (nested records and lists of them)
// are left to the caller.
class FieldReader {
 public:
  explicit FieldReader(LooseDecoder& d) : d_(d) {}
  template <class T>
  void operator()(const char* key, T& v, Put = Put::kAlways) {
    if constexpr (std::is_enum_v<T> && requires { EnumFromText(std::string_view(), v); }) {
      // A member left out keeps the value; one of the wrong type is an error.
      std::string text(EnumText(v));
      d_.Get(key, text);
      EnumFromText(text, v);
    } else if constexpr (requires { d_.Get(key, v); }) {
      d_.Get(key, v);
    }
  }

 private:
  LooseDecoder& d_;
};

template <class R, class Fields>
Json WriteFields(const R& rec, Fields&& fields) {
  FieldWriter w;
  fields(rec, w);
  return w.Take();
}

template <class R, class Fields>
void ReadFields(R& rec, LooseDecoder& d, Fields&& fields) {
  FieldReader r(d);
  fields(rec, r);
}

}  // namespace vw
