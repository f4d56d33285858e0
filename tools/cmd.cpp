// Stand-in for cmd.exe: "cmd.exe /C <line>" runs the line with /bin/sh -c.
// Without "/C" it is the command prompt: it reads lines from its input,
// runs each with /bin/sh -c, and ends at "exit" (any case) or the end of
// its input.
//
// The line is taken exactly as it was given after "/C" (the runner passes it
// as one argument; further arguments are joined with blanks, as a command
// line would hold them). The last line received is kept in the machine's
// state folder as "cmd.last" for tests.
//
// A line that names a batch file of the simulated computer (".cmd" or
// ".bat", a Windows path, quoted or not) runs that file as cmd.exe would, in
// the small dialect the deployment kit's scripts need: "@echo off", "rem",
// "set NAME=value", "%NAME%" and "%~dp0" (the batch file's folder),
// "exit /b N", and commands with or without "call", their output dropped
// by ">nul". A command is found by its path, or by its name (with .exe,
// .cmd or .bat added when it has none) in the batch's folder and in the
// folders of PATH. A program is started with its Windows path as its own
// name; a batch file found so is run line by line in turn. The exit code is
// that of the last command, 9009 for a command that is not found.
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "platform/process.h"

namespace {

using vw::EqualFoldAscii;
using vw::HasSuffix;
using vw::ToLowerAscii;

struct Batch {
  std::map<std::string, std::string> env;  // upper-case name -> value
};

bool isBatchName(const std::string& path) {
  std::string low = ToLowerAscii(path);
  return HasSuffix(low, ".cmd") || HasSuffix(low, ".bat");
}

std::string unquote(std::string s) {
  s = vw::TrimSpace(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string expand(const Batch& b, const std::string& line, const std::string& self) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
      continue;
    }
    if (line.compare(i, 5, "%~dp0") == 0) {
      std::string dir = vw::winpath::Parent(self);
      out += dir + (dir.empty() || dir.back() == '\\' ? "" : "\\");
      i += 4;
      continue;
    }
    size_t end = line.find('%', i + 1);
    if (end == std::string::npos) {
      out += line.substr(i);
      break;
    }
    std::string name = vw::ToUpperAscii(line.substr(i + 1, end - i - 1));
    if (auto it = b.env.find(name); it != b.env.end()) out += it->second;
    i = end;
  }
  return out;
}

std::string hostOf(const std::string& win) {
  auto h = vw::platform::HostPath(win);
  return h ? *h : "";
}

bool isFile(const std::string& win) {
  std::string h = hostOf(win);
  return !h.empty() && ::access(h.c_str(), F_OK) == 0;
}

// The Windows path of a command, "" when it is not found.
std::string findCommand(const Batch& b, const std::string& name, const std::string& self) {
  std::vector<std::string> exts{""};
  if (vw::winpath::Ext(name).empty()) exts = {".exe", ".cmd", ".bat"};
  auto tryIn = [&](const std::string& dir) -> std::string {
    for (const auto& e : exts) {
      std::string p = dir.empty() ? name + e : vw::winpath::Join(dir, name + e);
      if (isFile(p)) return p;
    }
    return "";
  };
  if (name.find('\\') != std::string::npos || name.find('/') != std::string::npos ||
      name.find(':') != std::string::npos) {
    return tryIn("");
  }
  std::vector<std::string> dirs;
  if (!self.empty()) dirs.push_back(vw::winpath::Parent(self));
  if (auto it = b.env.find("PATH"); it != b.env.end()) {
    for (auto& d : vw::Split(it->second, ";"))
      if (!vw::TrimSpace(d).empty()) dirs.push_back(unquote(d));
  }
  for (const auto& d : dirs) {
    if (auto p = tryIn(d); !p.empty()) return p;
  }
  return "";
}

int runBatch(Batch& b, const std::string& file, const std::vector<std::string>& args);

constexpr int kNothing = -1;  // a line that ran nothing

int runProgram(const std::string& win, const std::vector<std::string>& args, bool quiet) {
  std::string host = hostOf(win);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (quiet) {
      int fd = ::open("/dev/null", O_WRONLY);
      if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(win.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(host.c_str(), argv.data());
    std::perror("cmd.exe stand-in");
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int runLine(Batch& b, std::string line, const std::string& self) {
  line = expand(b, vw::TrimSpace(line), self);
  if (!line.empty() && line[0] == '@') line = vw::TrimSpace(line.substr(1));
  std::string low = ToLowerAscii(line);
  // Lines that run nothing leave the exit code as it was.
  if (line.empty() || low == "echo off" || low == "rem" || vw::HasPrefix(low, "rem ") || vw::HasPrefix(low, "::")) return kNothing;
  if (vw::HasPrefix(low, "set ")) {
    std::string rest = vw::TrimSpace(line.substr(4));
    size_t eq = rest.find('=');
    if (eq == std::string::npos) return 1;
    b.env[vw::ToUpperAscii(rest.substr(0, eq))] = rest.substr(eq + 1);
    return 0;
  }
  if (vw::HasPrefix(low, "exit")) {
    auto words = vw::platform::SplitCommandLine(line);
    return words.size() >= 3 ? std::atoi(words[2].c_str()) : 0;
  }
  if (vw::HasPrefix(low, "call ")) line = vw::TrimSpace(line.substr(5));
  bool quiet = false;
  for (std::string redir : {"2>&1", "2>nul", "1>nul", ">nul"}) {
    for (size_t at; (at = ToLowerAscii(line).find(redir)) != std::string::npos;) {
      if (redir[0] != '2') quiet = true;
      line.erase(at, redir.size());
    }
  }
  auto words = vw::platform::SplitCommandLine(line);
  if (words.empty()) return 0;
  std::string target = findCommand(b, words[0], self);
  if (target.empty()) {
    std::printf("'%s' is not recognized as an internal or external command,\noperable program or batch file.\n",
                words[0].c_str());
    return 9009;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  std::string head;
  std::ifstream(hostOf(target), std::ios::binary).read(head.assign(4, '\0').data(), 4);
  if (isBatchName(target) && head != "\x7f" "ELF") return runBatch(b, target, args);
  return runProgram(target, args, quiet);
}

int runBatch(Batch& b, const std::string& file, const std::vector<std::string>&) {
  std::ifstream in(hostOf(file), std::ios::binary);
  if (!in) {
    std::printf("The system cannot find the path specified.\n");
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  int rc = 0;
  for (auto raw : vw::Split(ss.str(), "\n")) {
    std::string line = vw::TrimSpace(raw);
    std::string low = ToLowerAscii(line);
    if (vw::HasPrefix(low, "exit")) return runLine(b, line, file);
    if (int code = runLine(b, line, file); code != kNothing) rc = code;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  // Switches before /C (/D, /Q, /S...) change nothing here.
  while (i < argc && argv[i][0] == '/' && std::string(argv[i]) != "/C" && std::string(argv[i]) != "/c") ++i;
  if (i >= argc) {
    std::printf("Microsoft Windows [Version 10.0.19045]\n\n");
    std::string typed;
    for (;;) {
      std::printf("X:\\windows\\system32>");
      std::fflush(stdout);
      if (!std::getline(std::cin, typed)) break;
      std::string word = typed.substr(0, typed.find_first_of(" \t\r"));
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word == "exit") break;
      if (!typed.empty()) (void)std::system(typed.c_str());
      std::printf("\n");
    }
    return 0;
  }
  std::string line;
  for (int k = i + 1; k < argc; ++k) {
    if (k > i + 1) line += ' ';
    line += argv[k];
  }
  if (const char* state = std::getenv("VW_MACHINE_STATE"); state && *state) {
    std::ofstream(std::string(state) + "/cmd.last", std::ios::binary | std::ios::trunc) << line;
  }
  if (std::string file = unquote(line); isBatchName(file) && vw::winpath::IsAbs(file) && isFile(file)) {
    Batch b;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (size_t eq = kv.find('='); eq != std::string::npos) b.env[vw::ToUpperAscii(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
    // The host's search path means nothing on the simulated computer.
    b.env["PATH"] = "";
    return runBatch(b, file, {});
  }
  std::fflush(nullptr);
  execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
  std::perror("cmd.exe stand-in: /bin/sh");
  return 1;
}
