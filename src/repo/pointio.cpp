/*
 * Writes restore points and summaries as gzipped JSON and reads them back. Writing appends text by
 * hand in a fixed member order, so no document tree is built. Reading is a chain: gunzip feeds a
 * buffer that caps string length, which feeds a SAX parser whose events fill the records directly.
 * The byte count kept by that buffer also limits how many list elements the event handler accepts.
 * Content that cannot be parsed, has a wrong type or goes over a limit ends as ErrDamaged.
 */
#include "repo/pointio.h"

#include "base/text.h"

#include <istream>

#include "base/json.h"
#include "repo/compress.h"
#include "repo/errors.h"
#include "repo/repo.h"

namespace vw::repo::pointio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// The key goes out unescaped, so it must be plain text without quotes or backslashes.
void appendKey(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// The member overloads end with a comma, so another member has to follow them.
void member(std::string& out, const char* key, std::string_view v) {
  appendKey(out, key);
  AppendJSONString(out, v);
  out += ',';
}
void member(std::string& out, const char* key, int64_t v) {
  appendKey(out, key);
  appendInt(out, v);
  out += ',';
}
void member(std::string& out, const char* key, const Time& t) {
  member(out, key, std::string_view(t.RFC3339()));
}

// Members left out are the ones that equal Entry's defaults, so reading restores them without a
// mark. An empty file "a" with no time is just {"p":"a"}.
void appendEntry(std::string& out, const Entry& e) {
  out += "{\"p\":";
  AppendJSONString(out, e.P);
  if (e.Dir) out += ",\"d\":true";
  if (e.S != 0) {
    out += ",\"s\":";
    appendInt(out, e.S);
  }
  if (e.M != 0) {
    out += ",\"m\":";
    appendInt(out, e.M);
  }
  if (!e.C.empty()) {
    out += ",\"c\":[";
    for (size_t i = 0; i < e.C.size(); ++i) {
      if (i) out += ',';
      out += '"';
      const size_t at = out.size();
      // The 64 digits are written straight into the output, which saves a temporary string per
      // identifier. The pointer is taken after the resize because growing may move the buffer.
      out.resize(at + 64);
      e.C[i].HexTo(out.data() + at);
      out += '"';
    }
    out += ']';
  }
  out += '}';
}

// --- reading ---

struct Value {
  // Tells which field below holds the value; kNull and kFloat use none. The string pointer refers
  // to the parser's own text, valid only during the callback, and setStr moves out of it.
  enum Kind { kNull, kBool, kInt, kUInt, kFloat, kStr } kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string* s = nullptr;
};

// As in the other setters, null leaves the target unchanged and counts as success, while a wrong
// type returns false and so stops the parse.
bool setStr(std::string& dst, const Value& v) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kStr) return false;
  dst = std::move(*v.s);
  return true;
}

// The parser reports non-negative integers as unsigned and negative ones as signed, so both kinds
// occur. 9223372036854775808 is one above INT64_MAX and is refused, as are 1.0 and 1e3, which
// arrive as floats.
bool setInt(int64_t& dst, const Value& v) {
  switch (v.kind) {
    case Value::kNull:
      return true;
    case Value::kInt:
      dst = v.i;
      return true;
    case Value::kUInt:
      if (v.u > static_cast<uint64_t>(INT64_MAX)) return false;
      dst = static_cast<int64_t>(v.u);
      return true;
    default:
      return false;
  }
}

bool setBool(bool& dst, const Value& v) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kBool) return false;
  dst = v.b;
  return true;
}

bool setTime(Time& dst, const Value& v) {
  if (v.kind == Value::kNull) return true;
  if (v.kind != Value::kStr) return false;
  auto t = Time::ParseRFC3339(*v.s);
  if (!t) return false;
  dst = *t;
  return true;
}

// Decodes one point (or summary) object from SAX events into the records.
//
// Every element of a list (a source, an entry, a blob identifier) costs at
// least kMinElementJSON bytes of the JSON read so far (`seen`, which the
// parser's read-ahead keeps a little ahead of it); a file holding more is
// crafted and damaged. That keeps the records at a small multiple of the
// JSON: a million empty "{}" sources would otherwise take tens of
// megabytes out of a few kilobytes of gzip.
class PointSax : public nlohmann::json_sax<Json> {
 public:
  // A null entries pointer means that only the summary is wanted. The seen counter is kept by
  // reference and must outlive this object.
  PointSax(Summary& s, std::vector<Entry>* entries, const uint64_t& seen)
      : sum_(s), entries_(entries), seen_(seen) {}

  bool done() const { return st_ == St::kDone; }

  bool null() override { return scalar(Value{Value::kNull}); }
  bool boolean(bool val) override {
    Value v{Value::kBool};
    v.b = val;
    return scalar(v);
  }
  bool number_integer(number_integer_t val) override {
    Value v{Value::kInt};
    v.i = val;
    return scalar(v);
  }
  bool number_unsigned(number_unsigned_t val) override {
    Value v{Value::kUInt};
    v.u = val;
    return scalar(v);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(Value{Value::kFloat});
  }
  bool string(string_t& val) override {
    Value v{Value::kStr};
    v.s = &val;
    return scalar(v);
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    // Inside an unknown value only the nesting depth is tracked. For "x":[{"y":[]}] the counter
    // goes 1, 2, 3, 2, 1, 0, and then normal handling resumes in the unchanged state.
    if (skip_) return ++skip_, true;
    switch (st_) {
      case St::kStart:
        st_ = St::kTop;
        return true;
      case St::kSources:
        // The check comes before the record is added, so a refused element takes no memory.
        if (!countElement()) return false;
        sum_.Sources.emplace_back();
        st_ = St::kSource;
        return true;
      case St::kEntries:
        if (!countElement()) return false;
        entries_->emplace_back();
        st_ = St::kEntry;
        return true;
      case St::kTop:
      case St::kSource:
      case St::kEntry:
        return startUnknown(/*object=*/true);
      default:
        return false;
    }
  }

  bool end_object() override {
    if (skip_) return --skip_, true;
    switch (st_) {
      case St::kTop:
        st_ = St::kDone;
        return true;
      case St::kSource:
        st_ = St::kSources;
        return true;
      case St::kEntry:
        st_ = St::kEntries;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    switch (st_) {
      case St::kTop:
        if (key_ == "sources") {
          st_ = St::kSources;
          return true;
        }
        // Without an entries target this falls through to startUnknown, and the whole list is
        // skipped.
        if (key_ == "entries" && entries_) {
          st_ = St::kEntries;
          return true;
        }
        return startUnknown(/*object=*/false);
      case St::kEntry:
        if (key_ == "c") {
          st_ = St::kEntryC;
          return true;
        }
        return startUnknown(/*object=*/false);
      case St::kSource:
        return startUnknown(/*object=*/false);
      // A list directly inside a list, or as the outermost value, is refused here.
      default:
        return false;
    }
  }

  bool end_array() override {
    if (skip_) return --skip_, true;
    switch (st_) {
      case St::kSources:
      case St::kEntries:
        st_ = St::kTop;
        return true;
      case St::kEntryC:
        st_ = St::kEntry;
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& val) override {
    // Swapping avoids a copy per key. Keys inside a skipped value can be dropped, since the next
    // member brings its own key before its value.
    if (!skip_) key_.swap(val);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The normal path is kStart, kTop, then into a list and its elements and back to kTop, ending in
  // kDone when the outer object closes.
  enum class St { kStart, kTop, kSources, kSource, kEntries, kEntry, kEntryC, kDone };

  // Sources, entries and identifiers share one count, so the limit holds for their sum and not for
  // each list.
  bool countElement() { return ++elements_ <= seen_ / kMinElementJSON; }

  // A container where a known member expects a scalar (or, for an object,
  // a list) is a type error; the value of an unknown member is skipped.
  bool startUnknown(bool object) {
    if (knownScalar()) return false;
    // Only objects need this test: start_array has already taken the arrays that belong to known
    // lists.
    if (object && knownList()) return false;
    skip_ = 1;
    return true;
  }

  bool knownList() const {
    if (st_ == St::kTop) return key_ == "sources" || (key_ == "entries" && entries_);
    if (st_ == St::kEntry) return key_ == "c";
    return false;
  }

  bool knownScalar() const {
    switch (st_) {
      case St::kTop: {
        // Keep these names in step with topMember. A scalar member missing here would have an
        // object or array as its value skipped as unknown, not refused as a type error.
        static const char* const keys[] = {
            "name",      "started",  "finished",  "status",    "computer", "job",
            "files",     "folders",  "total_size", "new_files", "changed",  "removed",
            "skipped",   "read_bytes", "new_blocks", "new_stored", "snapshot", "note"};
        for (const char* k : keys)
          if (key_ == k) return true;
        return false;
      }
      case St::kSource:
        return key_ == "path" || key_ == "label";
      case St::kEntry:
        return key_ == "p" || key_ == "d" || key_ == "s" || key_ == "m";
      default:
        return false;
    }
  }

  bool scalar(const Value& v) {
    if (skip_) return true;
    switch (st_) {
      case St::kTop:
        return topMember(v);
      case St::kSource: {
        SourceInfo& si = sum_.Sources.back();
        if (key_ == "path") return setStr(si.Path, v);
        if (key_ == "label") return setStr(si.Label, v);
        return true;
      }
      case St::kEntry: {
        // One-letter keys, millions of times per point: switch on the letter.
        if (key_.size() != 1) return true;
        Entry& e = entries_->back();
        switch (key_[0]) {
          case 'p':
            return setStr(e.P, v);
          case 'd':
            return setBool(e.Dir, v);
          case 's':
            return setInt(e.S, v);
          case 'm':
            return setInt(e.M, v);
          case 'c':
            // Arrays for "c" go through start_array, so a scalar is acceptable here only as null,
            // which leaves the list as it is.
            return v.kind == Value::kNull;
          default:
            return true;
        }
      }
      case St::kEntryC: {
        // Unlike sources and entries, an identifier list accepts no null.
        if (v.kind != Value::kStr || !countElement()) return false;
        auto id = BlobId::FromHex(*v.s);
        if (!id) return false;
        entries_->back().C.push_back(*id);
        return true;
      }
      case St::kSources:
        // A null element gives a record with default values, just as "{}" does, and is counted the
        // same way.
        if (v.kind != Value::kNull || !countElement()) return false;
        sum_.Sources.emplace_back();
        return true;
      case St::kEntries:
        if (v.kind != Value::kNull || !countElement()) return false;
        entries_->emplace_back();
        return true;
      default:
        return false;  // the value is not an object
    }
  }

  // When a scalar key occurs twice the later value wins, unless it is null, which keeps the
  // earlier one. Unknown keys are accepted and ignored.
  bool topMember(const Value& v) {
    const std::string& k = key_;
    if (k == "name") return setStr(sum_.Name, v);
    if (k == "started") return setTime(sum_.Started, v);
    if (k == "finished") return setTime(sum_.Finished, v);
    if (k == "status") return setStr(sum_.Status, v);
    if (k == "computer") return setStr(sum_.Computer, v);
    if (k == "job") return setStr(sum_.Job, v);
    if (k == "files") return setInt(sum_.Files, v);
    if (k == "folders") return setInt(sum_.Folders, v);
    if (k == "total_size") return setInt(sum_.TotalSize, v);
    if (k == "new_files") return setInt(sum_.NewFiles, v);
    if (k == "changed") return setInt(sum_.Changed, v);
    if (k == "removed") return setInt(sum_.Removed, v);
    if (k == "skipped") return setInt(sum_.Skipped, v);
    if (k == "read_bytes") return setInt(sum_.ReadBytes, v);
    if (k == "new_blocks") return setInt(sum_.NewBlocks, v);
    if (k == "new_stored") return setInt(sum_.NewStored, v);
    if (k == "snapshot") return setBool(sum_.Snapshot, v);
    if (k == "note") return setStr(sum_.Note, v);
    if (k == "sources" || (k == "entries" && entries_)) return v.kind == Value::kNull;
    return true;
  }

  Summary& sum_;
  std::vector<Entry>* entries_;
  St st_ = St::kStart;
  std::string key_;
  // Number of containers open inside an unknown value; 0 means that events are being recorded.
  int skip_ = 0;
  // A reference, because the count grows while parsing and each check needs its current value.
  const uint64_t& seen_;
  uint64_t elements_ = 0;
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          // JSON forbids raw control characters below 0x20 in strings; those without a short form
          // above get the numeric one.
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8Decode(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by a single byte, so that a valid character right after a broken sequence is
      // still found.
      ++i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript treats them as line ends inside
    // string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      appendEscape(out, cp);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Writes neither the braces nor a final comma, so that GzipSummary can close the object and
// GzipPoint can go on with ",\"entries\"".
void AppendSummaryMembers(std::string& out, const Summary& s) {
  member(out, "name", s.Name);
  member(out, "started", s.Started);
  member(out, "finished", s.Finished);
  member(out, "status", s.Status);
  member(out, "computer", s.Computer);
  member(out, "job", s.Job);
  appendKey(out, "sources");
  out += '[';
  for (size_t i = 0; i < s.Sources.size(); ++i) {
    if (i) out += ',';
    out += "{\"path\":";
    AppendJSONString(out, s.Sources[i].Path);
    out += ",\"label\":";
    AppendJSONString(out, s.Sources[i].Label);
    out += '}';
  }
  out += "],";
  member(out, "files", s.Files);
  member(out, "folders", s.Folders);
  member(out, "total_size", s.TotalSize);
  member(out, "new_files", s.NewFiles);
  member(out, "changed", s.Changed);
  member(out, "removed", s.Removed);
  member(out, "skipped", s.Skipped);
  member(out, "read_bytes", s.ReadBytes);
  member(out, "new_blocks", s.NewBlocks);
  member(out, "new_stored", s.NewStored);
  appendKey(out, "snapshot");
  // The last fixed member has no comma after it; the optional note brings its own in front. The
  // text thus ends cleanly either way.
  out += s.Snapshot ? "true" : "false";
  if (!s.Note.empty()) {
    out += ',';
    appendKey(out, "note");
    AppendJSONString(out, s.Note);
  }
}

std::string GzipSummary(const Summary& s) {
  std::string json = "{";
  AppendSummaryMembers(json, s);
  json += "}\n";
  compress::GzipWriter gz;
  gz.Write(json);
  return gz.Finish();
}

std::string GzipPoint(const Point& p) {
  compress::GzipWriter gz;
  std::string buf = "{";
  AppendSummaryMembers(buf, p);
  buf += ",\"entries\":[";
  constexpr size_t kFlushAt = 1 << 20;
  for (size_t i = 0; i < p.Entries.size(); ++i) {
    if (i) buf += ',';
    appendEntry(buf, p.Entries[i]);
    // Compressing in pieces of about 1 MiB keeps the whole JSON out of memory: the buffer holds
    // less than that plus one entry. The separating comma of the next entry simply starts the next
    // piece.
    if (buf.size() >= kFlushAt) {
      gz.Write(buf);
      buf.clear();
    }
  }
  buf += "]}\n";
  gz.Write(buf);
  return gz.Finish();
}

namespace {

// Passes JSON text through and ends it early when one string runs longer
// than kMaxStringText, so that the parser never holds a string of crafted
// length (the parser then meets a cut text: damage).
class StringCapBuf : public std::streambuf {
 public:
  explicit StringCapBuf(std::streambuf& in) : in_(in) {}

 protected:
  // Scans each chunk of up to 64 KiB before the parser sees it. The string state lives in members
  // because a string, or a backslash and the character it escapes, can straddle two chunks.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    std::streamsize n = in_.sgetn(buf_, sizeof buf_);
    if (n <= 0) return traits_type::eof();
    for (std::streamsize i = 0; i < n; i++) {
      const char c = buf_[i];
      if (!inString_) {
        if (c == '"') {
          inString_ = true;
          run_ = 0;
        }
        continue;
      }
      // Counts the raw text after the opening quote, with backslashes and the closing quote
      // included. A string of n raw bytes therefore passes when n + 1 is at most kMaxStringText.
      if (++run_ > kMaxStringText) {
        n = i;
        break;
      }
      // The character after a backslash never ends the string. In \\" the second backslash is the
      // escaped one, so the quote does end it.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    }
    // Zero is left when the first byte of a chunk is already over the limit. After a cut,
    // inString_ and run_ stay as they are, so later calls report the end as well.
    if (n <= 0) return traits_type::eof();
    // Counted per chunk handed over, so the total can be up to 65536 bytes ahead of what the
    // parser has consumed.
    seen_ += static_cast<uint64_t>(n);
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 public:
  // Bytes handed to the parser so far.
  const uint64_t& seen() const { return seen_; }

 private:
  std::streambuf& in_;
  bool inString_ = false;
  bool escaped_ = false;
  uint64_t run_ = 0;
  uint64_t seen_ = 0;
  char buf_[64 * 1024];
};

}  // namespace

// The records are filled during the parse, so after a failure they may hold part of the data and
// must not be used.
Status ParseGzipped(std::string_view gz, Summary& s, std::vector<Entry>* entries, uint64_t maxJSON) {
  compress::GunzipBuf gunzip(gz, maxJSON + 1);
  // Each object here refers to the one before it, so the order of these declarations matters.
  StringCapBuf buf(gunzip);
  std::istream in(&buf);
  PointSax sax(s, entries, buf.seen());
  bool ok = false;
  try {
    // Not strict: parsing stops after the first complete value, and text behind it is not
    // examined.
    ok = Json::sax_parse(in, &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it must not be reported as damage.
    throw;
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !sax.done()) return Fail(ErrDamaged);
  return Ok();
}

// Passes no entries target, so an "entries" member in the file would be skipped.
Status LoadSummary(const Repo& r, const std::string& path, std::string_view assoc, Summary& s) {
  VW_ASSIGN(std::string gz, ReadEncoded(r, path, assoc, kMaxSummaryFile));
  return ParseGzipped(gz, s, nullptr, kMaxSummaryJSON);
}

// The point serves as its own Summary through the base class, so one pass fills both the summary
// members and the entries.
Status LoadPointFile(const Repo& r, const std::string& path, std::string_view assoc, Point& p) {
  VW_ASSIGN(std::string gz, ReadEncoded(r, path, assoc));
  return ParseGzipped(gz, p, &p.Entries);
}

}  // namespace vw::repo::pointio
