// The embedded file table: the placeholder picture shown when no thumbnail can
// be made, compiled into the binary.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace web {

// The bytes of the table's file `name` ("/no-thumbnail.png"). With useLocal
// false they are the embedded bytes, prepared once for the life of the
// process and shared (callers only read them); with useLocal true the file is
// read from its path in the source tree, relative to the working directory.
util::Result<std::string_view> FSByte(bool useLocal, const std::string& name);
// FSByte, but a failure throws, so that the request ends with 500.
std::string_view FSMustByte(bool useLocal, const std::string& name);

}  // namespace web
