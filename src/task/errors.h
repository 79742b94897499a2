// The fixed task error values. Their texts are what logs and clients see;
// "already comporessed" is the wire text clients match, so keep the spelling.
#pragma once

#include <string>

#include "util/error.h"

namespace task {

extern const util::Error errorFormatNotSupported;  // "format not supported"
extern const util::Error errorAlreadyCompressed;   // "already comporessed"
extern const util::Error errorNotCompressed;        // "not compressed"
extern const util::Error errorNoBackup;             // "no backup"
extern const util::Error ErrorCompressFailed;       // "COMPRESS_FAILED"
extern const util::Error ErrorCompressLarger;       // "COMPRESS_LARGER"; compared by identity
extern const util::Error ErrorCompressFileFailed;   // "COMPRESS_FILE_FAILED"
// An image removed from the list while a request about it was under way.
extern const util::Error errorRemoved;              // "removed from the list"

// Why a compression failed, in plain words for the list: the error's own
// message but for a few that mean something else to a user.
std::string ReasonForUser(const util::Error& e);

}  // namespace task
