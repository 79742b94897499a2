// The fixed task error values.
#include "task/errors.h"

namespace task {

const util::Error errorFormatNotSupported = util::Error::New("format not supported");
const util::Error errorAlreadyCompressed = util::Error::New("already comporessed");
const util::Error errorNotCompressed = util::Error::New("not compressed");
const util::Error errorNoBackup = util::Error::New("no backup");
const util::Error ErrorCompressFailed = util::Error::New("COMPRESS_FAILED");
const util::Error ErrorCompressLarger = util::Error::New("COMPRESS_LARGER");
const util::Error ErrorCompressFileFailed = util::Error::New("COMPRESS_FILE_FAILED");
const util::Error errorRemoved = util::Error::New("removed from the list");

}  // namespace task
