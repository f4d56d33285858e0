/*
 * Proposes folders worth backing up by probing known wildcard paths on fixed drives and the usual
 * folders of the user profiles. DetectSources passes one collector first to accountingData, once
 * per fixed drive, and then to userFolders. These two propose paths without checking that they are
 * folders, because the collector itself drops whatever is not an existing folder or is already
 * listed. The order of the calls therefore matters: the first proposal of a path keeps its kind,
 * name and note.
 */
#include "engine/detect.h"

#include <set>
#include <string_view>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/machine.h"

namespace vw::engine {

Json Suggestion::ToJSON() const {
  Json j = Json::object();
  j["kind"] = Kind;
  j["name"] = Name;
  j["path"] = Path;
  if (!Note.empty()) j["note"] = Note;
  return j;
}

namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Wildcard match of one name element: '*' any run of characters, '?' one
// character; letters compare without regard to case, as the Windows file
// system matches names.
bool matchName(std::string_view pat, std::string_view name) {
  // starP is the last '*' met in the pattern, and starN the place in the name where the run it
  // covers ends. Only the last star is ever retried, so no recursion is needed.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && (pat[p] == '?' || foldAscii(pat[p]) == foldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // Mismatch after a star: let it swallow one more character and retry behind it. With "a*bc"
      // against "abbc", 'c' fails on the second 'b' (n = 2), so p returns to 2 and n to starN = 2,
      // and "bc" then matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up, so only stars, which may stand for nothing, can be left over: "Tally*"
  // matches "Tally".
  return p == pat.size();
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The paths below root that match pattern (elements separated by '\'),
// each wildcard element's matches in the order the folder lists them.
// Unreadable folders contribute nothing.
std::vector<std::string> globUnder(const std::string& root, std::string_view pattern) {
  // Holds the paths that match the elements handled so far; each round replaces them with their
  // matches one level deeper.
  std::vector<std::string> found{root};
  for (const std::string& elem : Split(pattern, "\\")) {
    std::vector<std::string> next;
    for (const std::string& dir : found) {
      if (!hasWildcard(elem)) {
        std::string p = winpath::Join(dir, elem);
        // Any existing entry passes, not just folders, since a pattern may end in a file such as
        // "tally.ini".
        if (platform::fs().Lstat(p)) next.push_back(std::move(p));
        continue;
      }
      auto entries = platform::fs().ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (matchName(elem, e.name)) next.push_back(winpath::Join(dir, e.name));
      }
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  return found;
}

// The list being built, with the lower-case forms already in it.
class suggestions {
 public:
  void add(std::string kind, std::string name, std::string_view path, std::string note = {}) {
    std::string clean = winpath::Clean(path);
    std::string key = ToLowerAscii(clean);
    // The key is stored only once the folder test has passed. "C:\Tally\Data" and "C:\TALLY\data"
    // share one key, so the second is dropped.
    if (seen_.count(key) || !platform::IsDir(clean)) return;
    seen_.insert(std::move(key));
    list_.push_back(Suggestion{std::move(kind), std::move(name), std::move(clean), std::move(note)});
  }
  // Empties the collector, so it is called once, after the last add.
  std::vector<Suggestion> take() { return std::move(list_); }

 private:
  std::set<std::string> seen_;
  std::vector<Suggestion> list_;
};

void accountingData(suggestions& out, const std::string& root) {
  // The ini files come before the fixed paths, so a folder found both ways keeps the note naming
  // its ini.
  for (const char* pat : {"Tally*\\tally.ini", "Program Files\\Tally*\\tally.ini",
                          "Program Files (x86)\\Tally*\\tally.ini"}) {
    for (const std::string& ini : globUnder(root, pat)) {
      std::string data = tallyIniData(ini);
      if (data.empty()) continue;
      // A relative value counts from the ini's own folder: "Data" in "C:\Tally\tally.ini" gives
      // "C:\Tally\Data".
      if (!winpath::IsAbs(data)) data = winpath::Join(winpath::Parent(ini), data);
      out.add("tally", "Tally data", data, "from " + ini);
    }
  }
  for (const char* pat : {"Tally*\\Data", "Users\\Public\\Tally*\\Data", "Program Files\\Tally*\\Data",
                          "Program Files (x86)\\Tally*\\Data"}) {
    for (const std::string& dir : globUnder(root, pat)) out.add("tally", "Tally data", dir);
  }
  for (const char* pat : {"Busy*\\DATA", "BusyWin*\\DATA"}) {
    for (const std::string& dir : globUnder(root, pat)) out.add("busy", "BUSY accounting data", dir);
  }
  for (const char* pat : {"Marg*\\Data", "MargERP*\\Data"}) {
    for (const std::string& dir : globUnder(root, pat)) out.add("marg", "Marg ERP data", dir);
  }
}

bool notAProfile(const std::string& name) {
  std::string lower = ToLowerAscii(name);
  return lower == "public" || lower == "default" || lower == "default user" || lower == "all users" ||
         HasPrefix(lower, "defaultapp");
}

void userFolders(suggestions& out) {
  std::string sysDrive = platform::Getenv("SystemDrive").value_or("");
  if (sysDrive.empty()) sysDrive = "C:";
  const std::string users = sysDrive + "\\Users";
  auto entries = platform::fs().ReadDir(users);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (!e.isDir || notAProfile(e.name)) continue;
    const std::string profile = winpath::Join(users, e.name);
    // A folder without AppData is a leftover, not a profile.
    if (!platform::IsDir(winpath::Join(profile, "AppData"))) continue;
    for (const char* folder : {"Desktop", "Documents", "Pictures", "Downloads"}) {
      out.add("user", e.name + ": " + folder, winpath::Join(profile, folder));
      out.add("user", e.name + ": " + folder + " (OneDrive)", winpath::Join({profile, "OneDrive", folder}));
    }
    // This lies inside the Documents folder proposed above, yet both stay listed: add compares
    // whole paths, not nesting.
    out.add("outlook", e.name + ": Outlook data files", winpath::Join({profile, "Documents", "Outlook Files"}),
            "PST files");
    out.add("outlook", e.name + ": Outlook data files",
            winpath::Join({profile, "AppData", "Local", "Microsoft", "Outlook"}),
            "PST files; tip: exclude *.ost");
  }
}

}  // namespace

std::string tallyIniData(const std::string& file) {
  auto text = platform::ReadWholeFile(file);
  if (!text) return "";
  for (const std::string& raw : Split(*text, "\n")) {
    // Trimming also removes the '\r' that splitting at "\n" leaves on CR LF lines.
    std::string line = TrimSpace(raw);
    std::string lower = ToLowerAscii(line);
    if (!HasPrefix(lower, "data") || HasPrefix(lower, "data path")) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The prefix test above lets keys such as "database" through; this exact comparison stops
    // them.
    if (ToLowerAscii(TrimSpace(std::string_view(line).substr(0, eq))) != "data") continue;
    std::string value = TrimSpace(std::string_view(line).substr(eq + 1));
    size_t b = value.find_first_not_of('"');
    // An empty or quotes-only value ends the search; later "data" lines are not tried.
    if (b == std::string::npos) return "";
    size_t e = value.find_last_not_of('"');
    // For "D:\Books" written in quotes (10 characters), b = 1 and e = 8, so the 8 characters
    // between them are returned.
    return value.substr(b, e - b + 1);
  }
  return "";
}

std::vector<Suggestion> DetectSources() {
  suggestions out;
  for (const auto& d : platform::listDrives()) {
    if (d.type != "fixed") continue;
    accountingData(out, d.root);
  }
  userFolders(out);
  return out.take();
}

}  // namespace vw::engine
