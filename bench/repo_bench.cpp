// Repository hot paths: the chunker, blob encoding (identifier, frame,
// compression, encryption) and, beside them, OpenSSL's own SHA-256,
// HMAC-SHA-256 and AES-256-GCM and the two DEFLATE engines, on this machine.
//
//   bin/bench/repo_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "repo/chunker.h"
#include "repo/compress.h"
#include "repo/crypto.h"
#include "repo/repo.h"

namespace {

using namespace vw;
using namespace vw::repo;

// A fixed seed gives the same bytes at each call. Only whole groups of 8 bytes are filled, so for
// a length that is no multiple of 8 the last n % 8 bytes stay zero.
std::string randomData(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Text-like data that deflates to roughly a third.
std::string textData(size_t n) {
  static const char* words[] = {"backup", "the", "restore", "file", "of", "chunk", "and", "point",
                                "office", "invoice", "2024", "report", "to", "a", "data", "drive"};
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    // 16 is the number of words and must follow the list.
    s += words[rng() % 16];
    s += (rng() % 11 == 0) ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// Serves a string as a file. It keeps a reference, so the string must outlive it, and a position
// of its own, so each new object reads from the start again.
class MemFile : public platform::ReadFile {
 public:
  explicit MemFile(const std::string& d) : d_(d) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once everything is read this is 0, so Read() returns 0 and copies nothing.
    size_t k = std::min(n, d_.size() - pos_);
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Result<size_t> ReadAt(char*, size_t, int64_t) override { return Fail("unused"); }

 private:
  const std::string& d_;
  size_t pos_ = 0;
};

// The whole chunker as the backup pass uses it: reads through the file
// interface into its buffer (refilled by moving the rest to the front),
// cuts, views.
void BM_ChunkerRandom(benchmark::State& state) {
  const std::string data = randomData(64 << 20);
  size_t chunks = 0;
  for (auto _ : state) {
    // Both objects keep their place in the data, so each iteration needs a fresh pair; an empty
    // chunk ends the pass.
    MemFile f(data);
    Chunker c(f, kDefaultChunker);
    while (true) {
      auto ch = c.Next();
      if (!ch || ch->empty()) break;
      ++chunks;
      benchmark::DoNotOptimize(ch->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  // The bytes of all iterations over the chunks of all iterations: 64 MiB cut into 64 chunks each
  // time would show 1024.
  state.counters["avg_chunk_KiB"] =
      static_cast<double>(data.size()) * static_cast<double>(state.iterations()) / static_cast<double>(chunks) / 1024;
}
BENCHMARK(BM_ChunkerRandom)->Unit(benchmark::kMillisecond);

// Cutting alone: the cut points of 64 MiB of random data already in
// memory, with the default parameters (no reads, no buffer moves).
void BM_ChunkerCutOnly(benchmark::State& state) {
  const std::string data = randomData(64 << 20);
  MemFile none(data);
  Chunker c(none, kDefaultChunker);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t chunks = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < data.size();) {
      // cut() gives a length from the current position, not an offset into the data; it must be at
      // least 1 for the loop to advance.
      pos += c.cut(p + pos, data.size() - pos);
      ++chunks;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["chunks"] = static_cast<double>(chunks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChunkerCutOnly)->Unit(benchmark::kMillisecond);

// The gear loop alone over every byte (no minimum skipped): the hash's own
// speed.
void BM_GearHashEveryByte(benchmark::State& state) {
  const std::string data = randomData(8 << 20);
  const auto* g = gearTable().data();
  for (auto _ : state) {
    uint64_t fp = 0, hits = 0;
    for (unsigned char b : data) {
      // Each step shifts the older bytes up by one bit, so a byte's share has left the 64-bit
      // value after 64 more bytes.
      fp = (fp << 1) + g[b];
      // The mask takes the top 22 bits, zero about once in 4,194,304 positions of random data, so
      // about twice in these 8 MiB. The count keeps the test in the loop, as DoNotOptimize() needs
      // its result.
      hits += (fp & 0xfffffc0000000000ULL) == 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_GearHashEveryByte)->Unit(benchmark::kMillisecond);

struct Repos {
  std::string root;
  std::unique_ptr<Repo> plain, encrypted;
  Repos() {
    char tmpl[] = "/tmp/vw-repo-bench-XXXXXX";
    root = mkdtemp(tmpl);
    plain = std::move(*Repo::Create(root + "/p", "", "BENCH", "bench", "b"));
    encrypted = std::move(*Repo::Create(root + "/e", "bench password", "BENCH", "bench", "b"));
  }
  ~Repos() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};
// Made at the first call and shared by the blob and point benchmarks; its destructor removes the
// folder when the process exits normally. peakLoadMiB() must keep its forked child from running
// that destructor.
Repos& repos() {
  static Repos r;
  return r;
}

// Blob encoding as the backup pass does it for a new chunk: identifier,
// then the frame (compression tried when asked, sealing when encrypted).
// Args: encrypted, compress, text (else random) data.
void BM_BlobEncode(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0, compress = state.range(1) != 0, text = state.range(2) != 0;
  const Repo& r = encrypted ? *repos().encrypted : *repos().plain;
  const std::string chunk = text ? textData(1 << 20) : randomData(1 << 20);
  size_t out = 0;
  for (auto _ : state) {
    BlobId id = r.BlobID(chunk);
    auto enc = r.encode(chunk, compress, id.Hex());
    out = enc->Bytes.size();
    benchmark::DoNotOptimize(enc->Bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  // The framed size over the raw size, so what the frame itself adds is counted too.
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(chunk.size());
  state.SetLabel(std::string(encrypted ? "encrypted" : "plain") + (compress ? "+deflate" : "") +
                 (text ? " text" : " random"));
}
// Text without compression, {0, 0, 1} and {1, 0, 1}, is left out of the eight combinations.
BENCHMARK(BM_BlobEncode)
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_BlobDecode(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0, compress = state.range(1) != 0;
  const Repo& r = encrypted ? *repos().encrypted : *repos().plain;
  const std::string chunk = textData(1 << 20);
  const std::string id = r.BlobID(chunk).Hex();
  // Framed once, ahead of the loop, so only decoding is timed. decode() gets the same identifier
  // as encode() did.
  const std::string framed = r.encode(chunk, compress, id)->Bytes;
  for (auto _ : state) {
    auto d = r.decode(framed, id);
    benchmark::DoNotOptimize(d->data());
  }
  // Counts the decoded bytes, not the framed ones, so the rate compares with that of
  // BM_BlobEncode.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.SetLabel(std::string(encrypted ? "encrypted" : "plain") + (compress ? "+deflate" : ""));
}
BENCHMARK(BM_BlobDecode)->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

// OpenSSL's own speeds, for comparison.
void BM_OpenSSL_SHA256(benchmark::State& state) {
  const std::string data = randomData(1 << 20);
  unsigned char md[32];
  unsigned int len;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_SHA256)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_HMAC_SHA256(benchmark::State& state) {
  const std::string data = randomData(1 << 20), key(32, 'k');
  // Goes through the repository's own HmacSha256(), so the figure includes whatever that wrapper
  // adds to OpenSSL.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::HmacSha256(key, data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_HMAC_SHA256)->Unit(benchmark::kMicrosecond);

void BM_OpenSSL_AES256GCM(benchmark::State& state) {
  const std::string data = randomData(1 << 20);
  std::string out(data.size() + 16, '\0');
  unsigned char key[32] = {1}, iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    // Setting the key each time puts the key schedule into the measured time, while the context is
    // allocated just once.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // GCM works as a stream, so the ciphertext is complete already; this call finishes the tag,
    // which stays in the context as it is not read out, and sets n to 0.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_OpenSSL_AES256GCM)->Unit(benchmark::kMicrosecond);

// Raw DEFLATE level 1: the engine in use against zlib. Arg: text (else random).
void BM_Deflate(benchmark::State& state) {
  const bool libdeflate = state.range(0) != 0, text = state.range(1) != 0;
  const std::string data = text ? textData(1 << 20) : randomData(1 << 20);
  std::string out;
  bool kept = false;
  for (auto _ : state) {
    // For 1 MiB the limit is 1,048,576 * 97 / 100 = 1,017,118 bytes. A false result is shown as
    // ratio 1, and the size of out is then not used.
    kept = libdeflate ? compress::DeflateRawBelow(data, data.size() * 97 / 100, out)
                      : compress::ZlibDeflateRawBelow(data, data.size() * 97 / 100, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = kept ? static_cast<double>(out.size()) / static_cast<double>(data.size()) : 1.0;
  state.SetLabel(std::string(libdeflate ? compress::DeflateEngine() : "zlib") + (text ? " text" : " random"));
}
BENCHMARK(BM_Deflate)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0})->Unit(benchmark::kMicrosecond);

void BM_Inflate(benchmark::State& state) {
  const std::string data = textData(1 << 20);
  std::string deflated;
  compress::DeflateRawBelow(data, data.size(), deflated);
  for (auto _ : state) {
    auto d = compress::InflateRaw(deflated);
    benchmark::DoNotOptimize(d->data());
  }
  // Rated by the inflated size, not by the compressed bytes read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMicrosecond);

// A point of a million files (paths of about 60 characters, one or two
// blobs each): saving it, and loading it, with the peak memory of a load
// measured in a child process that does nothing else.
Point bigPoint(size_t n) {
  Point p;
  p.Name = "2024-03-05_143000";
  p.Status = "ok";
  p.Sources = {{"C:\\Users\\Ann\\Documents", "C_Users_Ann_Documents"}};
  std::mt19937_64 rng(3);
  p.Entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Entry e;
    e.P = "C_Users_Ann_Documents/Projects/folder" + std::to_string(i / 100) + "/report-" + std::to_string(i) + ".docx";
    e.S = static_cast<int64_t>(rng() % 5000000);
    e.M = 1709649000000000000 + static_cast<int64_t>(rng() % 1000000000000);
    // One blob for even i and two for odd, so a million files hold 1.5 million identifiers.
    for (size_t k = 0; k < 1 + i % 2; ++k) {
      BlobId id;
      for (auto& b : id.bytes) b = static_cast<uint8_t>(rng());
      e.C.push_back(id);
    }
    p.Entries.push_back(std::move(e));
  }
  return p;
}

void BM_PointSave1M(benchmark::State& state) {
  const Repo& r = state.range(0) ? *repos().encrypted : *repos().plain;
  Point p = bigPoint(1000000);
  for (auto _ : state) {
    auto st = r.SavePoint(p);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // The file name repeats the Name set in bigPoint(); both must change together, as must the names
  // passed to LoadPoint() below.
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(
                                   r.Dir() + "/points/2024-03-05_143000.hbp")) / (1 << 20);
  state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_PointSave1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The peak resident size, in MiB, of a forked child that loads the point
// (the child starts with the parent's pages, so this is an upper bound).
double peakLoadMiB(const Repo& r) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto p = r.LoadPoint("2024-03-05_143000");
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // A load that fails or gives another number of entries reports -1, so its memory is not taken
    // for a result.
    long kib = p && p->Entries.size() == 1000000 ? ru.ru_maxrss : -1;
    (void)!write(fds[1], &kib, sizeof kib);
    // _exit() skips static destructors; with exit() the child would run that of Repos and delete
    // the repositories the parent still uses.
    _exit(0);
  }
  // The parent must drop its write end: a child that dies without writing then ends the read,
  // which would otherwise wait for ever. kib keeps its -1 in that case.
  close(fds[1]);
  long kib = -1;
  (void)!read(fds[0], &kib, sizeof kib);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024;
}

// Loads the point BM_PointSave1M left in the same repository, so that benchmark must have run
// earlier in this process; the order of registration sees to it unless a filter leaves it out.
void BM_PointLoad1M(benchmark::State& state) {
  const Repo& r = state.range(0) ? *repos().encrypted : *repos().plain;
  for (auto _ : state) {
    auto p = r.LoadPoint("2024-03-05_143000");
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p->Entries.data());
  }
  // Measured after the timed loop, so the fork and the extra load do not count.
  state.counters["peak_MiB"] = peakLoadMiB(r);
  state.SetLabel(state.range(0) ? "encrypted" : "plain");
}
BENCHMARK(BM_PointLoad1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
