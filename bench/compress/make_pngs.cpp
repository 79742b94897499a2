// Writes photo-like RGB PNGs for the compression benchmark: smooth colour
// fields, soft blobs and per-pixel noise, so that the quantiser has to dither
// a real tonal range rather than pick a handful of flat colours.
//
// Usage: kerno_bench_make_pngs OUT_DIR COUNT [WIDTH HEIGHT]
// Every second image carries sRGB and gAMA chunks, as editors' exports do, so
// both recompressors of the PNG recipe get their share of the work.
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Appends v most significant byte first, the order PNG uses for its integers: 45455 (0xB18F)
// becomes 00 00 B1 8F.
void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length field counts only the data, while the CRC covers the four type bytes as well, so both
// are joined in one body first. `kind` must point to at least four characters.
void chunk(std::string& out, const char* kind, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(kind, 4) + data;
  out += body;
  put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Centre and radius are in pixels; the colours are signed offsets between -80 and 80, so a blob
// can darken a channel as well as brighten it.
struct Blob {
  double x, y, r, red, green, blue;
};

// Filter-0 rows of RGB samples.
std::string pixels(int w, int h, unsigned seed) {
  // One engine feeds the phases, the frequency, the blobs and then the noise, so an added or moved
  // draw changes everything drawn after it for the same seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 5.0);
  const double phase[3] = {unit(rng) * 6.28, unit(rng) * 6.28, unit(rng) * 6.28};
  const double freq = 1.0 + unit(rng) * 2.0;
  std::vector<Blob> blobs(6);
  for (auto& b : blobs) {
    b = {unit(rng) * w, unit(rng) * h, (0.08 + unit(rng) * 0.25) * w, unit(rng) * 160 - 80, unit(rng) * 160 - 80,
         unit(rng) * 160 - 80};
  }
  std::string raw;
  // One filter byte per row plus three per pixel: 800 x 600 takes 600 * 2401 = 1440600 bytes.
  raw.reserve(static_cast<size_t>(h) * (1 + 3 * static_cast<size_t>(w)));
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    const double v = static_cast<double>(y) / h;
    for (int x = 0; x < w; ++x) {
      const double u = static_cast<double>(x) / w;
      double c[3];
      for (int k = 0; k < 3; ++k) {
        // The last term tilts the colour vertically: red goes from +20 at the top to nearly -20 at
        // the bottom, blue the other way, and green (k = 1) stays level.
        c[k] = 128 + 70 * std::sin(freq * (u * 3.1 + v * (1.3 + k * 0.4)) + phase[k]) + 40 * (v - 0.5) * (k - 1);
      }
      for (const auto& b : blobs) {
        const double dx = x - b.x;
        const double dy = y - b.y;
        // r acts as the standard deviation: at that distance from the centre about 61% of the
        // offset remains.
        const double g = std::exp(-(dx * dx + dy * dy) / (2 * b.r * b.r));
        c[0] += g * b.red;
        c[1] += g * b.green;
        c[2] += g * b.blue;
      }
      // Shared by the three channels, so it varies brightness; the half-strength draw per channel
      // below adds colour noise.
      const double n = noise(rng);
      for (int k = 0; k < 3; ++k) {
        const double s = std::lround(c[k] + n + noise(rng) * 0.5);
        raw += static_cast<char>(s < 0 ? 0 : s > 255 ? 255 : static_cast<int>(s));
      }
    }
  }
  return raw;
}

bool writePng(const std::string& path, int w, int h, unsigned seed, bool colourChunks) {
  std::string raw = pixels(w, h, seed);
  // Goes in as the buffer's capacity and comes back as the compressed length, hence the resize
  // afterwards.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    return false;
  }
  packed.resize(packedSize);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  // The explicit length keeps the zero bytes, which would otherwise end the string.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  // Both chunks have to come before IDAT.
  if (colourChunks) {
    chunk(png, "sRGB", std::string(1, '\0'));
    std::string gama;
    put32(gama, 45455);
    chunk(png, "gAMA", gama);
  }
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");

  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // Closing comes first so that the file is closed even after a short write, and a failed final
  // flush counts as failure.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s OUT_DIR COUNT [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const int w = argc == 5 ? std::atoi(argv[3]) : 800;
  const int h = argc == 5 ? std::atoi(argv[4]) : 600;
  if (count <= 0 || w <= 0 || h <= 0) {
    std::fprintf(stderr, "COUNT, WIDTH and HEIGHT must be positive\n");
    return 2;
  }
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/photo-%03d.png", i);
    if (!writePng(dir + name, w, h, static_cast<unsigned>(1000 + i), i % 2 == 1)) {
      std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
