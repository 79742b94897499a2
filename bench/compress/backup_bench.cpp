// What a durable backup costs per image: copies photo-sized files into a
// cache folder with util::CopyFile, once plainly and once flushed to stable
// storage (file and folder entry), and prints the mean time per file of each.
//
// Usage: kerno_bench_backup [--dir DIR] [--count N] [--rounds R]
//   DIR     the folder under which the sources and the cache are made (default: /tmp);
//           its file system is the one measured
//   N       files per size and round (default 20)
//   R       rounds; each round runs both modes, in alternating order (default 3)
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Size {
  const char* label;
  size_t bytes;
};
constexpr Size kSizes[] = {{"3 MB", 3u << 20}, {"300 KB", 300u << 10}};

struct Stats {
  std::vector<double> ms;  // one entry per copied file
  double Mean() const {
    double s = 0;
    for (double v : ms) s += v;
    return ms.empty() ? 0 : s / static_cast<double>(ms.size());
  }
  double Median() const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

std::string fileSystemName(const std::string& dir) {
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) != 0) return "unknown";
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(sf.f_type));
      return buf;
    }
  }
}

bool writeSources(const fs::path& dir, const Size& size, int count, std::vector<std::string>& out) {
  std::mt19937_64 rng(size.bytes);
  std::string bytes(size.bytes, '\0');
  for (int i = 0; i < count; ++i) {
    // Different bytes per file, so no layer below can share or skip them.
    for (size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      uint64_t v = rng();
      std::copy_n(reinterpret_cast<const char*>(&v), 8, bytes.data() + k);
    }
    std::string p = (dir / ("src-" + std::to_string(size.bytes) + "-" + std::to_string(i) + ".png")).string();
    if (util::Error e = util::WriteFile(p, bytes)) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return false;
    }
    out.push_back(std::move(p));
  }
  return true;
}

// Copies every source into a fresh cache folder the way a backup does (new
// file, the image's modification time given) and records each copy's time.
bool copyAll(const std::vector<std::string>& sources, const fs::path& cache, bool durable, Stats& stats) {
  std::error_code ec;
  fs::remove_all(cache, ec);
  if (util::Error e = util::MkdirAll(cache.string())) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return false;
  }
  // Start each phase with nothing dirty, so that neither mode pays for the
  // write-back of the other.
  ::sync();
  util::CopyOptions opts;
  opts.durable = durable;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto st = util::Stat(sources[i]);
    opts.mtimeNs = st.err ? 0 : st.value.mtimeNs;
    const std::string dest = (cache / ("backup-" + std::to_string(i))).string();
    const auto t0 = Clock::now();
    util::Error e = util::CopyFile(sources[i], dest, opts);
    const auto t1 = Clock::now();
    if (e) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return false;
    }
    stats.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/tmp";
  int count = 20;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 < argc && a == "--dir") {
      base = argv[++i];
    } else if (i + 1 < argc && a == "--count") {
      count = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--count N] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  if (count <= 0 || rounds <= 0) {
    std::fprintf(stderr, "N and R must be positive\n");
    return 2;
  }

  std::string pattern = (fs::path(base) / "kerno-backup-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror(pattern.c_str());
    return 1;
  }
  const fs::path work = pattern;
  std::printf("folder %s (%s), %d files per size and mode per round, %d rounds\n", work.c_str(),
              fileSystemName(work.string()).c_str(), count, rounds);
  std::printf("%-7s %-8s %6s %10s %10s\n", "size", "mode", "files", "mean ms", "median ms");

  int status = 0;
  for (const Size& size : kSizes) {
    std::vector<std::string> sources;
    if (!writeSources(work, size, count, sources)) {
      status = 1;
      break;
    }
    Stats plain;
    Stats durable;
    for (int r = 0; r < rounds && status == 0; ++r) {
      const bool durableFirst = r % 2 == 1;
      for (int k = 0; k < 2 && status == 0; ++k) {
        const bool d = (k == 0) == durableFirst;
        if (!copyAll(sources, work / "cache" / "backup", d, d ? durable : plain)) status = 1;
      }
    }
    if (status != 0) break;
    std::printf("%-7s %-8s %6zu %10.3f %10.3f\n", size.label, "plain", plain.ms.size(), plain.Mean(),
                plain.Median());
    std::printf("%-7s %-8s %6zu %10.3f %10.3f\n", size.label, "durable", durable.ms.size(), durable.Mean(),
                durable.Median());
    std::printf("%-7s %-8s %6s %10.3f %10.3f\n", size.label, "cost", "", durable.Mean() - plain.Mean(),
                durable.Median() - plain.Median());
    for (const auto& s : sources) std::remove(s.c_str());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
