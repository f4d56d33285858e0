// Restore-point files: names, their JSON, and saving, listing, loading and
// deleting points.
//
// A point file is the JSON value (HTML-sensitive characters escaped, one
// final line break), gzip level 1, framed by Repo::encode without DEFLATE,
// associated text "point:<name>" (.hbp) or "sum:<name>" (.sum). The JSON is
// written and read as a stream: a point of millions of entries never exists
// as a JSON document tree in memory, nor uncompressed in one piece.
#include <algorithm>
#include <istream>

#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/compress.h"
#include "repo/pointio.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

std::string sumPath(const Repo& r, const std::string& name) {
  return winpath::Join(r.pointsDir(), name + ".sum");
}
std::string hbpPath(const Repo& r, const std::string& name) {
  return winpath::Join(r.pointsDir(), name + ".hbp");
}

}  // namespace

std::string newPointName(const Time& start, const std::set<std::string>& taken) {
  const std::string base = LocalStamp(start, '_');
  std::string name = base;
  for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

bool validPointName(std::string_view n) {
  if (n.size() < 17 || !ParseStamp(n.substr(0, 17), '_')) return false;
  std::string_view rest = n.substr(17);
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string summaryJSON(const Summary& s) {
  std::string out = "{";
  pointio::AppendSummaryMembers(out, s);
  out += "}\n";
  return out;
}

Result<std::string> pointio::ReadEncoded(const Repo& r, const std::string& path,
                                         std::string_view assoc, uint64_t maxFile) {
  VW_ASSIGN(auto f, fsys::fs().OpenRead(path));
  std::string framed;
  char buf[64 * 1024];
  for (;;) {
    VW_ASSIGN(size_t n, f->Read(buf, sizeof buf));
    if (n == 0) break;
    if (framed.size() + n > maxFile) return Fail(ErrDamaged);
    framed.append(buf, n);
  }
  return r.decode(framed, assoc);
}

Status pointio::WriteEncoded(const Repo& r, const std::string& path, std::string_view gz,
                             std::string_view assoc) {
  VW_ASSIGN(Encoded enc, r.encode(gz, false, assoc));
  return writeAtomic(path, enc.Bytes, ReplaceMode::kReplace);
}

Result<Repo::PointFiles> Repo::PreparePoint(Point& p) const {
  std::sort(p.Entries.begin(), p.Entries.end(),
            [](const Entry& a, const Entry& b) { return a.P < b.P; });
  PointFiles out;
  out.Name = p.Name;
  {
    VW_ASSIGN(Encoded hbp, encode(pointio::GzipPoint(p), false, "point:" + p.Name));
    out.Hbp = std::move(hbp.Bytes);
  }
  VW_ASSIGN(Encoded sum, encode(pointio::GzipSummary(p), false, "sum:" + p.Name));
  out.Sum = std::move(sum.Bytes);
  return out;
}

Status Repo::WritePoint(const PointFiles& files) const {
  VW_TRY(writeAtomic(hbpPath(*this, files.Name), files.Hbp, ReplaceMode::kReplace));
  return writeAtomic(sumPath(*this, files.Name), files.Sum, ReplaceMode::kReplace);
}

Status Repo::SavePoint(Point& p) const {
  VW_ASSIGN(PointFiles files, PreparePoint(p));
  return WritePoint(files);
}

Result<PointListing> Repo::ScanPoints() const {
  VW_ASSIGN(auto files, fsys::fs().ReadDir(pointsDir()));
  PointListing out;
  for (const auto& f : files) {
    const std::string& fn = f.name;
    if (fn.size() <= 4 || fn.compare(fn.size() - 4, 4, ".sum") != 0) continue;
    if (fn.find(".tmp") != std::string::npos) continue;
    std::string name = fn.substr(0, fn.size() - 4);
    if (!validPointName(name)) continue;
    Summary s;
    Status st = pointio::LoadSummary(*this, sumPath(*this, name), "sum:" + name, s);
    if (!st) {
      if (Is(st.error(), ErrNeedPassword)) return Fail(st.error());
      out.Unreadable.emplace_back(std::move(name), st.error());
      continue;
    }
    s.Name = std::move(name);
    out.Points.push_back(std::move(s));
  }
  std::sort(out.Points.begin(), out.Points.end(),
            [](const Summary& a, const Summary& b) { return a.Name < b.Name; });
  std::sort(out.Unreadable.begin(), out.Unreadable.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<std::vector<Summary>> Repo::ListPoints() const {
  VW_ASSIGN(PointListing listing, ScanPoints());
  // Nothing readable: the failure of the first point by name.
  if (listing.Points.empty() && !listing.Unreadable.empty()) {
    return Fail(listing.Unreadable.front().second);
  }
  return std::move(listing.Points);
}

Result<Point> Repo::LoadPoint(const std::string& name) const {
  if (!validPointName(name)) return Fail("unknown restore point");
  Point p;
  Status st = pointio::LoadPointFile(*this, hbpPath(*this, name), "point:" + name, p);
  if (!st) {
    if (fsys::IsNotExist(st.error())) return Fail("restore point not found");
    return Fail(st.error());
  }
  p.Name = name;
  return p;
}

Status Repo::deletePoint(const std::string& name) const {
  // Names become paths: only real point names may.
  if (!validPointName(name)) return Fail("unknown restore point");
  auto& fs = fsys::fs();
  if (Status st = fs.Remove(sumPath(*this, name)); !st && !fsys::IsNotExist(st.error())) return st;
  // Gone from every listing already; a leftover file list goes at a prune.
  (void)fs.Remove(hbpPath(*this, name));
  return Ok();
}

}  // namespace vw::repo
