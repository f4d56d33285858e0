// The restore-point files' byte format, internal to the repository library:
// the streaming JSON writer (HTML-sensitive characters escaped, invalid
// UTF-8 replaced), gzip level 1, the frame, and the streaming reader that
// decodes at most 4 GiB of JSON straight into the records.
//
// Decoding is strict about types (a member of the wrong type, a bad time or
// a blob identifier that is not 64 lower-case hexadecimal characters is
// damage) and ignores unknown members; null leaves a member empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "repo/point.h"

namespace vw::repo {
class Repo;
}

namespace vw::repo::pointio {

// Decompressed JSON read from one point file at most.
inline constexpr uint64_t kMaxJSON = uint64_t{4} << 30;
// A summary file holds a handful of sources and a note: its stored form and
// its JSON are read up to these sizes, and a longer one is damaged.
inline constexpr uint64_t kMaxSummaryFile = 1u << 20;
inline constexpr uint64_t kMaxSummaryJSON = 1u << 20;
// The longest string of a point or summary file as written in its JSON: a
// path of 32767 UTF-16 units takes at most 98301 bytes of UTF-8, and every
// byte of it may be written as an escape of six.
inline constexpr uint64_t kMaxStringText = 6 * 98301 + 2;
// The fewest bytes of JSON the writer spends on one element of a list: an
// entry is at least {"p":""}, a source and a blob identifier take more.
inline constexpr uint64_t kMinElementJSON = 8;

// s as a JSON string (quotes included), with <, >, &, U+2028 and U+2029
// escaped and invalid UTF-8 written as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
// The Summary's members, comma-separated, without braces.
void AppendSummaryMembers(std::string& out, const Summary& s);

// The gzip-compressed JSON (with its final line break) of a whole point and
// of a summary.
std::string GzipPoint(const Point& p);
std::string GzipSummary(const Summary& s);

// Decodes gzip-compressed point JSON of at most maxJSON bytes. A bad gzip
// header, damaged data, JSON that does not decode, runs past maxJSON or has
// a string longer than kMaxStringText is ErrDamaged, and so is JSON with more
// list elements (sources, entries, blob identifiers) than one for every
// kMinElementJSON bytes read so far. Entries are read only when entries is
// given.
Status ParseGzipped(std::string_view gz, Summary& s, std::vector<Entry>* entries,
                    uint64_t maxJSON = kMaxJSON);

// Read a point file: the read failure, the frame's failure (Repo::decode),
// or ErrDamaged from the content (also for a file over maxFile bytes).
Result<std::string> ReadEncoded(const Repo& r, const std::string& path, std::string_view assoc,
                                uint64_t maxFile = UINT64_MAX);
Status LoadSummary(const Repo& r, const std::string& path, std::string_view assoc, Summary& s);
Status LoadPointFile(const Repo& r, const std::string& path, std::string_view assoc, Point& p);

// Frames gz without DEFLATE and writes it atomically.
Status WriteEncoded(const Repo& r, const std::string& path, std::string_view gz,
                    std::string_view assoc);

}  // namespace vw::repo::pointio
