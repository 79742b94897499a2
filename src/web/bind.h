// Request binding: the first JSON value of a body into a request record. Keys
// match exactly or, failing that, without regard to case; null and missing
// keys leave a field empty; anything after the first value is ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "task/image_model.h"
#include "util/error.h"

namespace web {

struct PathList {
  std::vector<std::string> Paths;  // "paths"
};

struct IDList {
  std::vector<std::string> IDs;  // "ids"
  // "keepChanged" (restore): a file that is no longer the result kerno wrote
  // is renamed aside and the original put back all the same.
  bool KeepChanged = false;
};

struct FolderPath {
  std::string Path;  // "path"
};

struct IDsAndOption {
  std::vector<std::string> IDs;                                // "ids"
  std::shared_ptr<task::Option> Option = std::make_shared<task::Option>();  // "option"
};

// Each fails (with the JSON reader's message) on an empty body, invalid JSON, a
// top-level value other than an object or null, a value of the wrong type, or
// a string holding a control character (byte < 0x20 or 0x7f, NUL included).
util::Error Bind(std::string_view body, PathList& out);
util::Error Bind(std::string_view body, IDList& out);
util::Error Bind(std::string_view body, IDsAndOption& out);
util::Error Bind(std::string_view body, FolderPath& out);

}  // namespace web
