// Compressing one image end to end, and undoing it.
#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "img/compress.h"
#include "img/detect.h"
#include "task/errors.h"
#include "task/image_model.h"
#include "util/fs.h"
#include "util/path.h"

namespace task {
namespace {

// A program that exits cleanly but leaves an empty or foreign file must not
// pass for a compression: the user would keep a broken picture.
bool resultLooksRight(const std::string& output, const std::string& want) {
  auto head = util::ReadFilePrefix(output, 12);
  if (head.err || head.value.size() < 4) return false;
  if (want == "webp") {
    return head.value.size() >= 12 && head.value.compare(0, 4, "RIFF") == 0 && head.value.compare(8, 4, "WEBP") == 0;
  }
  return img::DetectBytesFormat(std::string_view(head.value).substr(0, 4)) == want;
}

// The tools run in BinDir, so a relative image path would name a file there:
// hand them paths anchored at the service's own working directory.
std::string anchored(const std::string& p) {
  if (util::path::IsAbs(util::path::kNative, p)) return p;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return p;
  return util::path::Join(cwd, p);
}

const util::Error errorBadResult = util::Error::New("compressed result is not a valid image");

}  // namespace

util::Error TaskImage::Compress() {
  std::scoped_lock lock(*this);
  return compressLocked();
}

void TaskImage::putBackAfterFailure() {
  if (backupPath.empty()) return;
  if (unbackup() && !backupPath.empty()) {
    // The copy back failed: Path may hold a rejected or partial result, so the
    // backup is now the only sound original. Keep it and mark the image, so
    // that no later backup() copies Path over it.
    originalOnlyInBackup = true;
  }
}

util::Error TaskImage::compressLocked() {
  if (IsCompressed) return errorAlreadyCompressed;
  if (originalOnlyInBackup) {
    // An earlier failure left the original only in the cache: put it back first.
    if (util::Error e = unbackup(); e && !backupPath.empty()) return e;
  }
  const std::string format = img::DetectFileFormat(OriginalImagePath());
  if (format != "png" && format != "jpg" && format != "gif") return errorFormatNotSupported;

  int64_t mtimeNs = 0;
  if (auto st = util::Stat(Path); !st.err) mtimeNs = st.value.mtimeNs;

  const bool replacing = isReplacing();
  replacingDecision_ = replacing ? 1 : 0;
  bool madeBackup = false;
  if (replacing) {
    if (util::Error e = backup()) {
      replacingDecision_ = -1;
      return e;
    }
    madeBackup = true;
  }
  // Only a backup made by this run is put back on failure: an older one (left
  // by an unrecognised format) may predate changes the user made since.
  auto fail = [&](util::Error e) {
    if (madeBackup) putBackAfterFailure();
    replacingDecision_ = -1;
    return e;
  };

  const std::string output = OutputPath();
  const std::string in = anchored(Path), out = anchored(output);
  util::Result<std::string> r;
  if (!option->Format.empty()) {
    if (option->Format == "webp_lossless") {
      r = img::CompressWebp(in, out, true);
    } else if (option->Format == "webp_lossy") {
      r = img::CompressWebp(in, out, false);
    } else {
      // The backup stays: the image is untouched and its copy sits in the cache.
      replacingDecision_ = -1;
      return errorFormatNotSupported;
    }
  } else if (format == "gif") {
    r = img::Gifsicle(in, out);
  } else if (format == "jpg") {
    r = img::Cjpeg(in, out);
  } else {
    r = img::CompressPng(in, out);
  }
  if (r.err) return fail(r.err);

  auto st = util::Stat(output);
  if (st.err) return fail(st.err);
  if (!resultLooksRight(output, option->Format.empty() ? format : "webp")) return fail(errorBadResult);
  if (st.value.size >= OriginalSize) return fail(ErrorCompressLarger);

  CompressedSize = st.value.size;
  IsCompressed = true;
  // Users keep folders sorted by date: the result carries the image's time.
  if (mtimeNs != 0) (void)util::SetModTime(output, mtimeNs);
  if (isReplacingWithDifferentFormat()) (void)std::remove(Path.c_str());  // the original lives on in the backup
  return {};
}

util::Error TaskImage::Restore() {
  std::scoped_lock lock(*this);
  if (!IsCompressed) {
    if (originalOnlyInBackup) {
      // Restoring is how a user asks for the original back after a failed put-back.
      if (util::Error e = unbackup(); e && !backupPath.empty()) return e;
      return {};
    }
    return errorNotCompressed;
  }
  if (isReplacing()) {
    util::Error e = unbackup();
    if (e && !backupPath.empty()) return e;  // the copy back failed: still compressed, backup kept
  } else {
    (void)std::remove(CompressedImagePath().c_str());  // a failure to delete is ignored
  }
  IsCompressed = false;
  CompressedSize = 0;
  replacingDecision_ = -1;
  return {};
}

}  // namespace task
