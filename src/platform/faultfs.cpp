#include "platform/faultfs.h"

namespace vw::platform {

namespace {

class FaultReadFile : public ReadFile {
 public:
  FaultReadFile(FaultFS& owner, std::unique_ptr<ReadFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    if (auto e = owner_.check("read", path_)) return vw::Fail(*e);
    return inner_->Read(buf, n);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (auto e = owner_.check("read", path_)) return vw::Fail(*e);
    return inner_->ReadAt(buf, n, off);
  }

 private:
  FaultFS& owner_;
  std::unique_ptr<ReadFile> inner_;
  std::string path_;
};

class FaultWriteFile : public WriteFile {
 public:
  FaultWriteFile(FaultFS& owner, std::unique_ptr<WriteFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  Status Write(std::string_view data) override {
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    auto [allowed, err] = owner_.takeBudget(path_, data.size());
    if (allowed > 0) VW_TRY(inner_->Write(data.substr(0, allowed)));
    if (err) return vw::Fail(*err);
    return Ok();
  }
  Status WriteAt(std::string_view data, int64_t off) override {
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    auto [allowed, err] = owner_.takeBudget(path_, data.size());
    if (allowed > 0) VW_TRY(inner_->WriteAt(data.substr(0, allowed), off));
    if (err) return vw::Fail(*err);
    return Ok();
  }
  Status Truncate(int64_t size) override {
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    return inner_->Truncate(size);
  }
  Status Sync() override {
    if (auto e = owner_.check("sync", path_)) return vw::Fail(*e);
    return inner_->Sync();
  }
  Status Close() override {
    if (auto e = owner_.check("close", path_)) {
      (void)inner_->Close();  // the handle is gone either way
      return vw::Fail(*e);
    }
    return inner_->Close();
  }

 private:
  FaultFS& owner_;
  std::unique_ptr<WriteFile> inner_;
  std::string path_;
};

}  // namespace

void FaultFS::Fail(std::string op, std::string pathPart, int code, bool once) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.push_back(Fault{std::move(op), std::move(pathPart), code, once, false});
}

void FaultFS::FailWritesAfter(std::string pathPart, int64_t bytes, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  budgets_.push_back(Budget{std::move(pathPart), bytes, code});
}

void FaultFS::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}

void FaultFS::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
  budgets_.clear();
  hook_ = nullptr;
}

int FaultFS::Injected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return injected_;
}

std::optional<Error> FaultFS::check(const std::string& op, const std::string& path, const std::string& alias,
                                    const std::string& path2) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& f : faults_) {
      if (f.used) continue;
      bool opMatch = f.op == "*" || f.op == op || (!alias.empty() && f.op == alias);
      bool pathMatch = path.find(f.pathPart) != std::string::npos ||
                       (!path2.empty() && path2.find(f.pathPart) != std::string::npos);
      if (!opMatch || !pathMatch) continue;
      if (f.once) f.used = true;
      ++injected_;
      std::string shown = path2.empty() ? path : path + " " + path2;
      return Error::Path(op, shown, WinErr(f.code));
    }
    hook = hook_;
  }
  if (hook) {
    if (auto e = hook(op, path)) {
      std::lock_guard<std::mutex> lk(mu_);
      ++injected_;
      return e;
    }
  }
  return std::nullopt;
}

std::pair<size_t, std::optional<Error>> FaultFS::takeBudget(const std::string& path, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& b : budgets_) {
    if (path.find(b.pathPart) == std::string::npos) continue;
    if (static_cast<int64_t>(n) <= b.left) {
      b.left -= static_cast<int64_t>(n);
      return {n, std::nullopt};
    }
    size_t allowed = static_cast<size_t>(b.left);
    b.left = 0;
    ++injected_;
    return {allowed, Error::Path("write", path, WinErr(b.code))};
  }
  return {n, std::nullopt};
}

#define VW_FAULT(op, path)                         \
  do {                                             \
    if (auto _e = check(op, path)) return vw::Fail(*_e); \
  } while (0)

Result<FileInfo> FaultFS::Stat(const std::string& path) {
  VW_FAULT("stat", path);
  return base_.Stat(path);
}

Result<FileInfo> FaultFS::Lstat(const std::string& path) {
  VW_FAULT("lstat", path);
  return base_.Lstat(path);
}

Result<std::vector<FileInfo>> FaultFS::ReadDir(const std::string& path) {
  VW_FAULT("readdir", path);
  return base_.ReadDir(path);
}

Result<std::unique_ptr<ReadFile>> FaultFS::OpenRead(const std::string& path) {
  VW_FAULT("open", path);
  VW_ASSIGN(auto f, base_.OpenRead(path));
  return std::unique_ptr<ReadFile>(new FaultReadFile(*this, std::move(f), path));
}

Result<std::unique_ptr<WriteFile>> FaultFS::Create(const std::string& path, CreateMode mode, uint32_t perm) {
  if (auto e = check("open", path, "create")) return vw::Fail(*e);
  VW_ASSIGN(auto f, base_.Create(path, mode, perm));
  return std::unique_ptr<WriteFile>(new FaultWriteFile(*this, std::move(f), path));
}

Status FaultFS::Mkdir(const std::string& path, uint32_t perm) {
  VW_FAULT("mkdir", path);
  return base_.Mkdir(path, perm);
}

Status FaultFS::MkdirAll(const std::string& path, uint32_t perm) {
  VW_FAULT("mkdir", path);
  return base_.MkdirAll(path, perm);
}

Status FaultFS::Rename(const std::string& from, const std::string& to) {
  if (auto e = check("rename", from, "", to)) return vw::Fail(*e);
  return base_.Rename(from, to);
}

Status FaultFS::Remove(const std::string& path) {
  VW_FAULT("remove", path);
  return base_.Remove(path);
}

Status FaultFS::RemoveAll(const std::string& path) {
  VW_FAULT("remove", path);
  return base_.RemoveAll(path);
}

Status FaultFS::SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) {
  VW_FAULT("chtimes", path);
  return base_.SetTimes(path, atimeNs, mtimeNs);
}

Status FaultFS::Chmod(const std::string& path, uint32_t perm) {
  VW_FAULT("chmod", path);
  return base_.Chmod(path, perm);
}

Status FaultFS::SyncDir(const std::string& path) {
  VW_FAULT("sync", path);
  return base_.SyncDir(path);
}

Status FaultFS::Symlink(const std::string& target, const std::string& link) {
  VW_FAULT("symlink", link);
  return base_.Symlink(target, link);
}

}  // namespace vw::platform
