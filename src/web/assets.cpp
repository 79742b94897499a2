// The embedded file table.
#include "web/assets.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/fs.h"
#include "util/path.h"

namespace web {

// Serves named files either from bytes linked into the binary or from the source tree. Both ways
// look up the cleaned name in one table, so a name outside it fails with ENOENT in either mode.
// The table is built on first use. Embedded entries are then prepared once each, while local reads
// go to disk on every call.
extern const unsigned char kNoThumbnailPng[];
extern const std::size_t kNoThumbnailPngSize;

namespace {

struct EscFile {
  const unsigned char* compressed;  // the embedded bytes (stored as they are)
  int64_t size;
  int64_t modtime;
  std::string local;
  bool isDir;
  std::once_flag once;
  std::string_view data;  // set on first use
  std::string name;       // set on first use
};

std::map<std::string, EscFile>& escData() {
  static std::map<std::string, EscFile>* table = [] {
    auto* t = new std::map<std::string, EscFile>();  // lives for the process
    // A once_flag can be neither copied nor moved, so operator[] builds the entry in place and the
    // fields are filled through the reference.
    auto& png = (*t)["/no-thumbnail.png"];
    png.compressed = kNoThumbnailPng;
    png.size = static_cast<int64_t>(kNoThumbnailPngSize);
    png.modtime = 1547476855;
    png.local = "assets/no-thumbnail.png";
    png.isDir = false;
    auto& root = (*t)["/"];
    root.compressed = nullptr;
    root.size = 0;
    root.modtime = 0;
    root.local = "assets";
    root.isDir = true;
    return t;
  }();
  return *table;
}

util::Result<EscFile*> prepare(const std::string& name) {
  std::string clean = util::path::CleanSlash(name);
  auto& table = escData();
  auto it = table.find(clean);
  if (it == table.end()) return {nullptr, util::Error::Errno("open", name, ENOENT)};
  EscFile* f = &it->second;
  std::call_once(f->once, [&] {
    f->name = util::path::Base(util::path::Flavor::Posix, name);
    // The folder entry has size 0 and a null pointer: data stays an empty view and the lookup
    // still succeeds.
    if (f->size == 0) return;
    f->data = std::string_view(reinterpret_cast<const char*>(f->compressed), static_cast<size_t>(f->size));
  });
  return {f, {}};
}

}  // namespace

util::Result<std::string_view> FSByte(bool useLocal, const std::string& name) {
  if (!useLocal) {
    auto f = prepare(name);
    if (f.err) return {{}, f.err};
    return {f.value->data, {}};
  }
  auto& table = escData();
  auto it = table.find(util::path::CleanSlash(name));
  if (it == table.end()) return {{}, util::Error::Errno("open", name, ENOENT)};
  auto bytes = util::ReadFile(it->second.local);
  if (bytes.err) return {{}, bytes.err};
  // Local reads are for development; keep each result alive for the process like the embedded bytes.
  static std::mutex mu;
  static std::map<std::string, std::string> kept;
  // Guards the map shared by all calls; the file is read before the lock is taken, so a slow disk
  // holds up nobody else.
  std::scoped_lock lock(mu);
  kept[name] = std::move(bytes.value);
  return {kept[name], {}};
}

std::string_view FSMustByte(bool useLocal, const std::string& name) {
  auto r = FSByte(useLocal, name);
  if (r.err) throw std::runtime_error(r.err.Message());
  return r.value;
}

}  // namespace web
