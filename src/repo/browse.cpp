// Point cache, original paths, folder listings, name search and file
// versions.
#include "repo/browse.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/text.h"
#include "base/winpath.h"
#include "repo/repo.h"

namespace vw::repo {

namespace {

// --- the point cache ---

struct CacheSlot {
  // Compared as exact text, so two spellings of one folder count as two repositories.
  std::string dir;
  std::string name;
  // Evicting a slot drops only this reference; callers still holding the point keep it alive.
  PointRef point;
  int64_t bytes = 0;
};

// The deque's order is the order of loading, which makes the front the next slot to evict; a cache
// hit does not move a slot.
struct PointCache {
  std::mutex mu;                // guards slots and limits
  std::deque<CacheSlot> slots;  // oldest loaded first
  PointCacheLimits limits;

  // The caller holds mu. With limits of 4 points and 512 MiB, slots of 300, 200 and 100 MiB total
  // 600, so the 300 MiB front goes and the loop stops at 300. A lone 700 MiB point stays, because
  // the byte bound applies only while more than one slot is held.
  void evictLocked() {
    int64_t total = 0;
    for (const auto& s : slots) total += s.bytes;
    while (slots.size() > limits.points || (slots.size() > 1 && total > limits.bytes)) {
      total -= slots.front().bytes;
      slots.pop_front();
    }
  }
};

PointCache& cache() {
  static PointCache* c = new PointCache();  // lives as long as the process
  return *c;
}

// --- lower case ---

// The lower-case partner of an upper-case letter; cp itself otherwise.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower-case form.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c < 0x100) return c;
  if (c < 0x180) {
    // Must come before the pair rule below, which would turn this even code into 0x131, the
    // dotless i.
    if (c == 0x130) return 'i';
    // The partner of this letter lies back in Latin-1, outside the neighbouring pairs.
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs: even upper in 0100-0137 and 014A-0177, odd
    // upper in 0139-0148 and 0179-017E.
    if ((c <= 0x137 || (c >= 0x14A && c <= 0x177)) && c % 2 == 0) return c + 1;
    if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 1) return c + 1;
    return c;
  }
  if (c >= 0x386 && c <= 0x3AB) {  // Greek
    // 0x3A2 is an unassigned gap in the capitals. The accented capitals handled below have
    // irregular distances to their partners.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    return c;
  }
  // Two blocks with different distances: 0x401 becomes 0x451 (+80), while 0x410 becomes 0x430
  // (+32).
  if (c >= 0x400 && c <= 0x42F) return c < 0x410 ? c + 80 : c + 32;  // Cyrillic
  if (((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) && c % 2 == 0) return c + 1;
  if (((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) && c % 2 == 0) return c + 1;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // fullwidth Latin
  return c;
}

// Appends c as UTF-8, one to four bytes by range. For 0x3B1 the two-byte branch gives 0xC0 | 0x0E
// = 0xCE, then 0x80 | 0x31 = 0xB1.
void appendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "/a/b//" becomes "a/b", and a text of slashes only becomes empty, which Browse takes as the top.
// The result is a view into s.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view lastPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Builds the row for a file entry; Dir and Files keep their defaults. The caller passes the name
// because it has already cut it out of e.P.
Item fileItem(const Point& p, const Entry& e, std::string_view name) {
  Item it;
  it.Name = std::string(name);
  it.Path = e.P;
  it.Size = e.S;
  it.ModTime = Time::LocalFromUnixNano(e.M);
  it.Orig = OriginalPath(p, e.P);
  return it;
}

// Sorts items by their lower-cased names (byte order), keeping the point
// order of names that differ only in case.
void sortByLowerName(std::vector<Item>& items) {
  // Each name is lowered once here instead of in every comparison; the index leads back to the
  // item.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keys.emplace_back(lowerText(items[i].Name), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  // Each index occurs once in keys, so no item is moved from twice.
  for (auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

}  // namespace

// --- records ---

Json Item::ToJSON() const {
  Json j;
  j["name"] = Name;
  j["path"] = Path;
  j["dir"] = Dir;
  j["size"] = Size;
  // A folder with no files below it therefore lacks the key just as a file does.
  if (Files != 0) j["files"] = Files;
  j["mod_time"] = TimeToJSON(ModTime);
  if (!Orig.empty()) j["orig"] = Orig;
  return j;
}

Json Version::ToJSON() const {
  Json j;
  j["point"] = Point;
  j["taken"] = TimeToJSON(Taken);
  j["size"] = Size;
  j["mod_time"] = TimeToJSON(ModTime);
  return j;
}

// --- lower case ---

void lowerTextInto(std::string& out, std::string_view s) {
  // Clearing first means s must not be a view into out. The reserve is enough for the whole
  // result, since no mapping in lowerRune needs more UTF-8 bytes than its source.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t n = Utf8Decode(s, i, cp);
    // Not valid UTF-8 at this position: one byte is copied as it is and decoding resumes at the
    // next, so a bad byte cannot swallow the text after it.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    const char32_t lc = lowerRune(cp);
    if (lc == cp)
      out.append(s.substr(i, n));
    else
      appendRune(out, lc);
    i += n;
  }
}

std::string lowerText(std::string_view s) {
  std::string out;
  lowerTextInto(out, s);
  return out;
}

// --- the cache ---

int64_t PointMemory(const Point& p) {
  // Heap strings beyond the small-string buffer cost their capacity plus
  // the allocator's bookkeeping.
  auto str = [](const std::string& s) -> int64_t {
    // 17 is the terminator plus 16 bytes of bookkeeping: a capacity of 31 counts as 48, and one of
    // 15 or less is already within the size of its record.
    return s.capacity() > 15 ? static_cast<int64_t>(s.capacity()) + 17 : 0;
  };
  // Capacity rather than size, because unused room in the vector is held in memory too.
  int64_t n = sizeof(Point) + static_cast<int64_t>(p.Entries.capacity() * sizeof(Entry));
  for (const auto& s : p.Sources) n += sizeof(SourceInfo) + str(s.Path) + str(s.Label);
  for (const Entry& e : p.Entries) {
    n += str(e.P);
    if (e.C.capacity() > 0) n += static_cast<int64_t>(e.C.capacity() * sizeof(BlobId)) + 16;
  }
  return n;
}

void SetPointCacheLimits(const PointCacheLimits& limits) {
  PointCache& c = cache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.limits = limits;
  // A limit of 0 would make evictLocked drop even the newest point.
  if (c.limits.points < 1) c.limits.points = 1;
  c.evictLocked();
}

Result<PointRef> CachedPoint(const Repo& r, const std::string& name) {
  PointCache& c = cache();
  {
    std::lock_guard<std::mutex> lk(c.mu);
    for (const auto& s : c.slots)
      if (s.dir == r.Dir() && s.name == name) return s.point;
  }
  // Loading may take seconds for a large point: never under the lock. Two
  // callers missing at once both load; the later store wins.
  VW_ASSIGN(Point loaded, r.LoadPoint(name));
  auto point = std::make_shared<const Point>(std::move(loaded));
  const int64_t bytes = PointMemory(*point);
  std::lock_guard<std::mutex> lk(c.mu);
  // Looked up again because the lock was released during the load and another caller may have
  // stored the same point meanwhile. Replacing that slot keeps one slot per key and its place in
  // the eviction order.
  auto it = std::find_if(c.slots.begin(), c.slots.end(),
                         [&](const CacheSlot& s) { return s.dir == r.Dir() && s.name == name; });
  if (it != c.slots.end()) {
    it->point = point;
    it->bytes = bytes;
  } else {
    c.slots.push_back(CacheSlot{r.Dir(), name, point, bytes});
  }
  c.evictLocked();
  return point;
}

void ForgetCache(const std::string& dir) {
  PointCache& c = cache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.slots.erase(std::remove_if(c.slots.begin(), c.slots.end(),
                               [&](const CacheSlot& s) { return s.dir == dir; }),
                c.slots.end());
}

// --- reading a point ---

std::string OriginalPath(const Point& p, std::string_view pointPath) {
  // Without a slash, find gives npos and the label below is the whole path.
  const size_t slash = pointPath.find('/');
  const std::string_view label = pointPath.substr(0, slash);
  for (const SourceInfo& s : p.Sources) {
    if (s.Label != label) continue;
    if (slash == std::string_view::npos) return s.Path;
    return winpath::Join(s.Path, winpath::FromSlash(pointPath.substr(slash + 1)));
  }
  return "";
}

// The pointer leads into p.Entries and is valid only while the point lives unchanged.
const Entry* find(const Point& p, std::string_view pointPath) {
  auto it = std::lower_bound(p.Entries.begin(), p.Entries.end(), pointPath,
                             [](const Entry& e, std::string_view v) { return e.P < v; });
  if (it != p.Entries.end() && it->P == pointPath) return &*it;
  return nullptr;
}

std::vector<Item> Browse(const Point& p, std::string_view folder) {
  folder = trimSlashes(folder);
  // The closing slash keeps "docs" from matching "docs2/a.txt". An empty prefix matches every
  // path.
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  std::vector<Item> dirs, files;
  // Keys are views into the point's own path texts, which outlive the call.
  std::unordered_map<std::string_view, size_t> dirIndex;
  for (const Entry& e : p.Entries) {
    const std::string_view path = e.P;
    // The length test also drops the entry of the folder itself, which is shorter than the prefix.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = path.substr(prefix.size());
    const size_t slash = rest.find('/');
    // What passes this test is a folder entry or something deeper. For folder "C/docs", the path
    // "C/docs/a/b.txt" leaves "a/b.txt" and counts towards the folder "a", whether or not "a" has
    // an entry of its own.
    if (slash == std::string_view::npos && !e.Dir) {
      files.push_back(fileItem(p, e, rest));
      continue;
    }
    const std::string_view name = rest.substr(0, slash);
    // Stores the position the new folder is about to get. An index stays right when dirs
    // reallocates; a pointer would not.
    auto [it, added] = dirIndex.try_emplace(name, dirs.size());
    if (added) {
      Item d;
      d.Name = std::string(name);
      d.Path = prefix + d.Name;
      d.Dir = true;
      d.Orig = OriginalPath(p, d.Path);
      dirs.push_back(std::move(d));
    }
    // Folder entries only make the row exist; files alone add to its count and size.
    if (!e.Dir) {
      Item& d = dirs[it->second];
      d.Files += 1;
      d.Size += e.S;
    }
  }
  // Sorting moves the rows, so the positions in dirIndex are of no use from here on.
  sortByLowerName(dirs);
  sortByLowerName(files);
  if (folder.empty()) {
    // The top folders are the sources: show where they came from, in the
    // order of their labels. A label without a source keeps its own name.
    for (Item& d : dirs)
      if (!d.Orig.empty()) d.Name = d.Orig;
  }
  dirs.reserve(dirs.size() + files.size());
  for (Item& f : files) dirs.push_back(std::move(f));
  return dirs;
}

std::vector<Item> Search(const Point& p, std::string_view text, int limit) {
  std::vector<Item> out;
  // Also keeps the cast of limit below from turning a negative number into a huge one.
  if (limit < 1) return out;
  const std::string query = lowerText(TrimSpace(text));
  std::string lowered;
  for (const Entry& e : p.Entries) {
    if (e.Dir) continue;
    const std::string_view name = lastPart(e.P);
    if (!query.empty()) {
      // One buffer serves all entries, which saves an allocation per name.
      lowerTextInto(lowered, name);
      if (lowered.find(query) == std::string::npos) continue;
    }
    out.push_back(fileItem(p, e, name));
    if (out.size() >= static_cast<size_t>(limit)) break;
  }
  return out;
}

Result<std::vector<Version>> Versions(const Repo& r, std::string_view pointPath) {
  VW_ASSIGN(std::vector<Summary> points, r.ListPoints());
  std::vector<Version> out;
  // The content of the version added last: size, time and blobs.
  int64_t lastS = 0, lastM = 0;
  std::vector<BlobId> lastC;
  // Walks the list from its back, so a later match can move the last version to the point reached
  // further on.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    auto pt = CachedPoint(r, it->Name);
    if (!pt) continue;
    const Entry* e = find(**pt, pointPath);
    if (!e) continue;
    // A point skipped above leaves the last content untouched, so a gap does not split a version.
    // If the walk meets contents X, Y, a point without the file, then Y, the result is X and one Y
    // under the last point met.
    if (!out.empty() && e->S == lastS && e->M == lastM && e->C == lastC) {
      // The same content one point further back: it appeared there first.
      out.back().Point = (*pt)->Name;
      out.back().Taken = (*pt)->Started;
      continue;
    }
    Version v;
    v.Point = (*pt)->Name;
    v.Taken = (*pt)->Started;
    v.Size = e->S;
    v.ModTime = Time::LocalFromUnixNano(e->M);
    out.push_back(std::move(v));
    lastS = e->S;
    lastM = e->M;
    // A copy, because the point may leave the cache and be freed once pt goes out of scope.
    lastC = e->C;
  }
  return out;
}

}  // namespace vw::repo
