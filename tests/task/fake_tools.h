// A fake tool folder for compression tests: scripts named NAME.exe that write a
// result of a chosen size, fail, or take their time, and image files that carry
// only the signature bytes the service looks at.
#pragma once

#include <string>

#include "cfg/cfg.h"
#include "support/temp_dir.h"

namespace testing_support {

// Content with a format's signature followed by filler, `size` bytes in all.
inline std::string FakeImage(const std::string& format, size_t size) {
  std::string head;
  if (format == "png") head = std::string("\x89PNG\r\n\x1a\n", 8);
  if (format == "jpg") head = "\xFF\xD8\xFF\xE0";
  if (format == "gif") head = "GIF89a";
  if (format == "bmp") head = "BM";
  std::string s = head;
  for (size_t i = 0; s.size() < size; ++i) s += static_cast<char>('a' + i % 26);
  s.resize(size);
  return s;
}

// Behaviour of every fake program: each writes a RESULT_SIZE-byte file of its
// output format, made of its input's first bytes and the end that format must
// have (below 12 bytes: only the input's first bytes, a truncated file), or
// exits with FAIL_STATUS, after sleeping SLEEP seconds.
// The size of a fake result unless a test sets another.
constexpr int kFakeResultSize = 20;

struct FakeTools {
  explicit FakeTools(const TempDir& dir, const std::string& sub = "bin") : bin(dir / sub) {
    // Runs while the fake tool works: counts running tools in $bin/running to measure parallelism.
    const std::string pre =
        "b=$(dirname \"$0\"); . \"$b/settings\"\n"
        "mkdir -p \"$b/running\"; t=\"$b/running/$$\"; : > \"$t\"\n"
        "n=$(ls \"$b/running\" | wc -l); echo \"$n\" >> \"$b/concurrency\"\n"
        "echo \"$(basename \"$0\") $*\" >> \"$b/calls\"\n"
        "sleep \"$SLEEP\"; rm -f \"$t\"\n"
        "if [ \"$FAIL_STATUS\" != 0 ]; then echo \"$FAIL_TEXT\" >&2; exit \"$FAIL_STATUS\"; fi\n"
        "emit() { if [ \"$RESULT_SIZE\" -lt 12 ]; then head -c \"$RESULT_SIZE\" \"$2\"; return; fi; case $1 in\n"
        "  png) head -c $((RESULT_SIZE - 12)) \"$2\"; printf '\\000\\000\\000\\000IEND\\256\\102\\140\\202' ;;\n"
        "  jpg) head -c $((RESULT_SIZE - 2)) \"$2\"; printf '\\377\\331' ;;\n"
        "  gif) head -c $((RESULT_SIZE - 1)) \"$2\"; printf ';' ;;\n"
        "  webp) n=$((RESULT_SIZE - 8)); printf 'RIFF'\n"
        "    printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o\\\\%03o' $((n % 256)) $((n / 256 % 256)) $((n / 65536 % 256)) $((n / 16777216)))\"\n"
        "    printf 'WEBP'; head -c $((RESULT_SIZE - 12)) \"$2\" ;;\n"
        "esac; }\n";
    dir.WriteScript(sub + "/pngquant-mod.exe", pre + "out=${2#--output=}; emit png \"$1\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"");
    dir.WriteScript(sub + "/advpng.exe", "exit 0");
    dir.WriteScript(sub + "/advdef.exe", "exit 0");
    dir.WriteScript(sub + "/cjpeg-mod.exe", pre + "eval last=\\${$#}; emit jpg \"$last\"");
    dir.WriteScript(sub + "/gifsicle.exe", pre + "emit gif \"$5\" > \"$4.tmp\" && mv \"$4.tmp\" \"$4\"");
    const std::string webp = pre +
        "while [ \"$1\" != -o ]; do shift; done; out=$2; shift 3\n"
        "emit webp \"$1\" > \"$out\"";
    dir.WriteScript(sub + "/cwebp.exe", webp);
    dir.WriteScript(sub + "/gif2webp.exe", webp);
    Set(kFakeResultSize, 0, 0);
    conf::CFG.BinDir = bin;
  }

  void Set(int resultSize, int failStatus, double sleepSeconds, const std::string& failText = "") const {
    std::string s = "RESULT_SIZE=" + std::to_string(resultSize) + "\nFAIL_STATUS=" + std::to_string(failStatus) +
                    "\nSLEEP=" + std::to_string(sleepSeconds) + "\nFAIL_TEXT='" + failText + "'\n";
    WriteRaw(bin + "/settings", s);
  }

  static void WriteRaw(const std::string& path, const std::string& s);

  std::string bin;
};

inline void FakeTools::WriteRaw(const std::string& path, const std::string& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
  }
}

}  // namespace testing_support
