/*
 * Turns chain records into JSON and back, and loads and saves them on disk. One field list per
 * record type serves both directions; nested records and lists are decoded afterwards by their own
 * readers, from the chain down through versions to volumes, layout and partitions. Loading goes
 * from readChainFile through ParseChain to ChainFromJSON, so size and nesting are bounded before
 * the text is parsed. A failure at any level fails the whole chain, and loadChains then leaves
 * that chain out.
 */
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
  // Success with nullptr means there is nothing to read, so a caller tests the pointer after the
  // status. The pointer refers into the parsed document and is good only while that lives.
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

// Each record's members in their written order. The index, the layout and
// the lists of records are read by their record's reader after the plain
// members.
constexpr auto partFields = [](auto& r, auto&& f) {
  // The record is taken as auto&, so one list serves a const record being written and a mutable
  // one being read. A member left out for being empty, 0 or false reads back as the same value,
  // which keeps the round trip exact.
  f("number", r.Number);
  f("type", r.Type);
  f("gpt", r.GPT, Put::kUnlessEmpty);
  f("mbr", r.MBR, Put::kUnlessEmpty);
  f("size", r.Size);
  f("letter", r.Letter, Put::kUnlessEmpty);
  f("fs", r.FS, Put::kUnlessEmpty);
  f("label", r.Label, Put::kUnlessEmpty);
  f("used", r.Used, Put::kUnlessEmpty);
  f("boot", r.Boot, Put::kUnlessEmpty);
  f("system", r.System, Put::kUnlessEmpty);
  f("active", r.Active, Put::kUnlessEmpty);
};

constexpr auto layoutFields = [](auto& r, auto&& f) {
  f("firmware", r.Firmware);
  f("style", r.Style);
  f("disk_size", r.DiskSize);
  f("disk_model", r.DiskModel);
  f("disk_number", r.DiskNumber);
  f("partitions", r.Partitions);
  f("maker", r.Maker);
  f("model", r.Model);
  f("os", r.OS);
  f("build", r.Build);
};

constexpr auto volumeFields = [](auto& r, auto&& f) {
  f("letter", r.Letter);
  f("wim", r.Wim);
  f("label", r.Label, Put::kUnlessEmpty);
  f("size", r.Size);
  f("used", r.Used);
  f("system", r.System, Put::kUnlessEmpty);
};

constexpr auto versionFields = [](auto& r, auto&& f) {
  f("name", r.Name);
  f("time", r.Taken);
  f("index", r.Index);
  f("used", r.Used);
  f("added", r.Added);
  f("layout", r.Layout, Put::kUnlessEmpty);
  f("volumes", r.Volumes);
};

constexpr auto chainFields = [](auto& r, auto&& f) {
  f("format", r.Format);
  f("id", r.ID);
  f("created", r.Created);
  f("computer", r.Computer);
  f("job", r.Job);
  f("job_id", r.JobID);
  f("volumes", r.Volumes);
  f("versions", r.Versions);
};

// Reads the plain members of one record by its field list.
template <class R, class Fields>
Status readPlain(R& rec, LooseDecoder& d, Fields&& fields) {
  ReadFields(rec, d, fields);
  return decodeErr(d);
}

Result<PartInfo> partFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a partition is not an object");
  PartInfo p;
  LooseDecoder d(j);
  VW_TRY(readPlain(p, d, partFields));
  return p;
}

Result<ImageVolume> volumeFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a volume is not an object");
  ImageVolume v;
  LooseDecoder d(j);
  VW_TRY(readPlain(v, d, volumeFields));
  if (!ValidLetter(v.Letter)) return Fail("chain: a volume's letter is not a drive letter");
  // The comparison is exact: for letter "C" only "C.wim" passes, not "c.wim". Code that builds the
  // name from the letter and code that uses Wim therefore reach the same file.
  if (v.Wim != v.Letter + ".wim") return Fail("chain: drive " + v.Letter + ": has another image file name");
  return v;
}

Result<ImageVersion> versionFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: a version is not an object");
  ImageVersion v;
  LooseDecoder d(j);
  VW_TRY(readPlain(v, d, versionFields));
  VW_ASSIGN(const Json* index, object(d, "index"));
  if (index) {
    for (const auto& [letter, n] : index->items()) {
      if (!ValidLetter(letter)) return Fail("chain: an index names no drive letter");
      if (!n.is_number_integer()) return Fail("json: index of drive " + letter + ": is not an integer");
      v.Index[letter] = n.get<int64_t>();
    }
  }
  VW_ASSIGN(const Json* layout, object(d, "layout"));
  // Without a layout, v.Layout stays empty; an empty object "{}" gives a layout that is present,
  // with zero values.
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
  // Lstat describes the name itself and not a link's target, so a link is refused here.
  VW_ASSIGN(auto info, fs.Lstat(path));
  if (!info.isRegular || info.isLink) return Fail("chain: " + path + " is not a file");
  if (info.size > static_cast<int64_t>(kMaxChainBytes)) return Fail("chain: " + path + " is too large");
  VW_ASSIGN(auto f, fs.OpenRead(path));
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    VW_ASSIGN(size_t n, f->Read(buf, sizeof buf));
    if (n == 0) break;
    // The size is tested again as bytes arrive, since the file may have grown after Lstat. Testing
    // before the append keeps text within the limit; a file of exactly 8 MiB still passes.
    if (text.size() + n > kMaxChainBytes) return Fail("chain: " + path + " is too large");
    text.append(buf, n);
  }
  return text;
}

}  // namespace

bool ValidLetter(std::string_view s) { return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z'; }

// Counts open brackets without matching their kinds, leaving syntax to the parser. With maxDepth
// 1, "[1]" passes and "[[1]]" fails at the second bracket, where depth becomes 2.
bool NestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string. A backslash at
      // the very end moves i past the text and the loop stops.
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

Json ToJSON(const PartInfo& p) { return WriteFields(p, partFields); }
Json ToJSON(const DiskLayout& l) { return WriteFields(l, layoutFields); }
Json ToJSON(const ImageVolume& v) { return WriteFields(v, volumeFields); }
Json ToJSON(const ImageVersion& v) { return WriteFields(v, versionFields); }
Json ToJSON(const ImageChain& c) { return WriteFields(c, chainFields); }

Result<DiskLayout> LayoutFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("json: the layout is not an object");
  DiskLayout l;
  LooseDecoder d(j);
  VW_TRY(readPlain(l, d, layoutFields));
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
  // A new ImageChain starts with the right format name. Without the clear, a record that has no
  // "format" would keep that default and pass the check below.
  c.Format.clear();
  LooseDecoder d(j);
  VW_TRY(readPlain(c, d, chainFields));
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
    // The handle lives only inside this lambda, so it is gone before the removal or the rename
    // below. Truncating also takes over a .tmp left by an interrupted save.
    VW_ASSIGN(auto f, fs.Create(tmp, platform::CreateMode::kTruncate, 0644));
    VW_TRY(f->Write(text));
    VW_TRY(f->Sync());
    return f->Close();
  }();
  if (!written) {
    (void)fs.Remove(tmp);
    return written;
  }
  // Both names are in Dir, so the rename stays within one folder. Once it succeeds the new record
  // counts; the folder flush after it is best effort.
  VW_TRY(fs.Rename(tmp, winpath::Join(Dir, kChainFile)));
  (void)fs.SyncDir(Dir);
  return Ok();
}

Result<ImageChain> loadChain(const std::string& chainFolder) {
  VW_ASSIGN(std::string text, readChainFile(winpath::Join(chainFolder, kChainFile)));
  VW_ASSIGN(ImageChain chain, ParseChain(text));
  // save() writes into Dir, which is not in the JSON, so it has to be set before a loaded chain
  // can be saved again.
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
    // One damaged chain does not hide the others, but it is also unseen by callers that count or
    // remove chains.
    if (!chain) continue;
    out.push_back(std::move(*chain));
  }
  // Callers rely on this order: chooseChain looks only at the front, and retention removes from
  // the tail. Equal times keep the listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const ImageChain& a, const ImageChain& b) { return b.Created.Before(a.Created); });
  return out;
}

}  // namespace vw::image
