#include "image/chain.h"

#include <algorithm>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace vw::image {

namespace {

Status decodeErr(const LooseDecoder& d) {
  if (d.ok()) return Ok();
  return Fail(d.errors().front());
}

// A nested record: an object, or missing / null (nullopt).
Result<const Json*> object(const LooseDecoder& d, std::string_view name) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_object()) return Fail("json: field " + std::string(name) + " is not an object");
  return m;
}

// A list of records: an array, or missing / null (empty).
Result<const Json*> array(const LooseDecoder& d, std::string_view name) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_array()) return Fail("json: field " + std::string(name) + " is not a list");
  return m;
}

Result<PartInfo> partFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a partition is not an object");
  PartInfo p;
  LooseDecoder d(j);
  d.Get("number", p.Number);
  d.Get("type", p.Type);
  d.Get("gpt", p.GPT);
  d.Get("mbr", p.MBR);
  d.Get("size", p.Size);
  d.Get("letter", p.Letter);
  d.Get("fs", p.FS);
  d.Get("label", p.Label);
  d.Get("used", p.Used);
  d.Get("boot", p.Boot);
  d.Get("system", p.System);
  d.Get("active", p.Active);
  VW_TRY(decodeErr(d));
  return p;
}

Result<ImageVolume> volumeFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a volume is not an object");
  ImageVolume v;
  LooseDecoder d(j);
  d.Get("letter", v.Letter);
  d.Get("wim", v.Wim);
  d.Get("label", v.Label);
  d.Get("size", v.Size);
  d.Get("used", v.Used);
  d.Get("system", v.System);
  VW_TRY(decodeErr(d));
  if (!ValidLetter(v.Letter)) return Fail("chain: a volume's letter is not a drive letter");
  if (v.Wim != v.Letter + ".wim") return Fail("chain: drive " + v.Letter + ": has another image file name");
  return v;
}

Result<ImageVersion> versionFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a version is not an object");
  ImageVersion v;
  LooseDecoder d(j);
  d.Get("name", v.Name);
  d.Get("time", v.Taken);
  d.Get("used", v.Used);
  d.Get("added", v.Added);
  VW_TRY(decodeErr(d));
  VW_ASSIGN(const Json* index, object(d, "index"));
  if (index) {
    for (const auto& [letter, n] : index->items()) {
      if (!ValidLetter(letter)) return Fail("chain: an index names no drive letter");
      if (!n.is_number_integer()) return Fail("json: index of drive " + letter + ": is not an integer");
      v.Index[letter] = n.get<int64_t>();
    }
  }
  VW_ASSIGN(const Json* layout, object(d, "layout"));
  if (layout) {
    VW_ASSIGN(DiskLayout l, LayoutFromJSON(*layout));
    v.Layout = std::move(l);
  }
  VW_ASSIGN(const Json* vols, array(d, "volumes"));
  if (vols) {
    for (const auto& e : *vols) {
      VW_ASSIGN(ImageVolume vol, volumeFromJSON(e));
      v.Volumes.push_back(std::move(vol));
    }
  }
  return v;
}

Result<std::string> readChainFile(const std::string& path) {
  auto& fs = platform::fs();
  VW_ASSIGN(auto info, fs.Lstat(path));
  if (!info.isRegular || info.isLink) return Fail("chain: " + path + " is not a file");
  if (info.size > static_cast<int64_t>(kMaxChainBytes)) return Fail("chain: " + path + " is too large");
  VW_ASSIGN(auto f, fs.OpenRead(path));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    VW_ASSIGN(size_t n, f->Read(buf, sizeof buf));
    if (n == 0) break;
    if (text.size() + n > kMaxChainBytes) return Fail("chain: " + path + " is too large");
    text.append(buf, n);
  }
  return text;
}

}  // namespace

bool ValidLetter(std::string_view s) { return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z'; }

bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Json ToJSON(const PartInfo& p) {
  Json j;
  j["number"] = p.Number;
  j["type"] = p.Type;
  if (!p.GPT.empty()) j["gpt"] = p.GPT;
  if (p.MBR != 0) j["mbr"] = p.MBR;
  j["size"] = p.Size;
  if (!p.Letter.empty()) j["letter"] = p.Letter;
  if (!p.FS.empty()) j["fs"] = p.FS;
  if (!p.Label.empty()) j["label"] = p.Label;
  if (p.Used != 0) j["used"] = p.Used;
  if (p.Boot) j["boot"] = true;
  if (p.System) j["system"] = true;
  if (p.Active) j["active"] = true;
  return j;
}

Json ToJSON(const DiskLayout& l) {
  Json j;
  j["firmware"] = l.Firmware;
  j["style"] = l.Style;
  j["disk_size"] = l.DiskSize;
  j["disk_model"] = l.DiskModel;
  j["disk_number"] = l.DiskNumber;
  Json parts = Json::array();
  for (const auto& p : l.Partitions) parts.push_back(ToJSON(p));
  j["partitions"] = std::move(parts);
  j["maker"] = l.Maker;
  j["model"] = l.Model;
  j["os"] = l.OS;
  j["build"] = l.Build;
  return j;
}

Json ToJSON(const ImageVolume& v) {
  Json j;
  j["letter"] = v.Letter;
  j["wim"] = v.Wim;
  if (!v.Label.empty()) j["label"] = v.Label;
  j["size"] = v.Size;
  j["used"] = v.Used;
  if (v.System) j["system"] = true;
  return j;
}

Json ToJSON(const ImageVersion& v) {
  Json j;
  j["name"] = v.Name;
  j["time"] = TimeToJSON(v.Taken);
  Json index = Json::object();
  for (const auto& [letter, n] : v.Index) index[letter] = n;
  j["index"] = std::move(index);
  j["used"] = v.Used;
  j["added"] = v.Added;
  if (v.Layout) j["layout"] = ToJSON(*v.Layout);
  Json vols = Json::array();
  for (const auto& vol : v.Volumes) vols.push_back(ToJSON(vol));
  j["volumes"] = std::move(vols);
  return j;
}

Json ToJSON(const ImageChain& c) {
  Json j;
  j["format"] = c.Format;
  j["id"] = c.ID;
  j["created"] = TimeToJSON(c.Created);
  j["computer"] = c.Computer;
  j["job"] = c.Job;
  j["job_id"] = c.JobID;
  j["volumes"] = c.Volumes;
  Json versions = Json::array();
  for (const auto& v : c.Versions) versions.push_back(ToJSON(v));
  j["versions"] = std::move(versions);
  return j;
}

Result<DiskLayout> LayoutFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: the layout is not an object");
  DiskLayout l;
  LooseDecoder d(j);
  d.Get("firmware", l.Firmware);
  d.Get("style", l.Style);
  d.Get("disk_size", l.DiskSize);
  d.Get("disk_model", l.DiskModel);
  d.Get("disk_number", l.DiskNumber);
  d.Get("maker", l.Maker);
  d.Get("model", l.Model);
  d.Get("os", l.OS);
  d.Get("build", l.Build);
  VW_TRY(decodeErr(d));
  VW_ASSIGN(const Json* parts, array(d, "partitions"));
  if (parts) {
    for (const auto& e : *parts) {
      VW_ASSIGN(PartInfo p, partFromJSON(e));
      l.Partitions.push_back(std::move(p));
    }
  }
  return l;
}

Result<ImageChain> ChainFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a chain is not an object");
  ImageChain c;
  c.Format.clear();
  LooseDecoder d(j);
  d.Get("format", c.Format);
  d.Get("id", c.ID);
  d.Get("created", c.Created);
  d.Get("computer", c.Computer);
  d.Get("job", c.Job);
  d.Get("job_id", c.JobID);
  d.Get("volumes", c.Volumes);
  VW_TRY(decodeErr(d));
  if (c.Format != kChainFormat) return Fail("chain: not a chain of this program");
  for (const auto& letter : c.Volumes) {
    if (!ValidLetter(letter)) return Fail("chain: a volume is not a drive letter");
  }
  VW_ASSIGN(const Json* versions, array(d, "versions"));
  if (versions) {
    for (const auto& e : *versions) {
      VW_ASSIGN(ImageVersion v, versionFromJSON(e));
      c.Versions.push_back(std::move(v));
    }
  }
  return c;
}

Result<ImageChain> ParseChain(std::string_view text) {
  if (text.size() > kMaxChainBytes) return Fail("chain: the chain file is too large");
  if (!NestingWithin(text, kMaxChainDepth)) return Fail("chain: the chain file nests too deep");
  VW_ASSIGN(Json j, ParseJSON(text));
  return ChainFromJSON(j);
}

Status ImageChain::save() const {
  const std::string text = DumpJSON(ToJSON(*this), 2);
  const std::string tmp = winpath::Join(Dir, std::string(kChainFile) + ".tmp");
  auto& fs = platform::fs();
  // Flushed before the rename, so that a power cut leaves the old record or
  // the new one, never a torn file.
  Status written = [&]() -> Status {
    VW_ASSIGN(auto f, fs.Create(tmp, platform::CreateMode::kTruncate, 0644));
    VW_TRY(f->Write(text));
    VW_TRY(f->Sync());
    return f->Close();
  }();
  if (!written) {
    (void)fs.Remove(tmp);
    return written;
  }
  VW_TRY(fs.Rename(tmp, winpath::Join(Dir, kChainFile)));
  (void)fs.SyncDir(Dir);
  return Ok();
}

Result<ImageChain> loadChain(const std::string& chainFolder) {
  VW_ASSIGN(std::string text, readChainFile(winpath::Join(chainFolder, kChainFile)));
  VW_ASSIGN(ImageChain chain, ParseChain(text));
  chain.Dir = chainFolder;
  return chain;
}

std::vector<ImageChain> loadChains(const std::string& jobFolder) {
  std::vector<ImageChain> out;
  const std::string root = winpath::Join(jobFolder, kChainsFolder);
  auto entries = platform::fs().ReadDir(root);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.isDir || e.isLink) continue;
    auto chain = loadChain(winpath::Join(root, e.name));
    if (!chain) continue;
    out.push_back(std::move(*chain));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ImageChain& a, const ImageChain& b) { return b.Created.Before(a.Created); });
  return out;
}

}  // namespace vw::image
