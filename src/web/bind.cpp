// Request binding with Boost.JSON.
#include "web/bind.h"

#include <boost/json.hpp>

#include "util/strings.h"

namespace web {
namespace {

namespace bj = boost::json;

// Turns a JSON body into one of the request records. Each Bind gives bindObject a function that
// picks out the members it knows; bindObject parses the first value, checks that it is an object
// and passes its members on until one returns an error. The converters toStrings and toString
// check types and control characters. A failed Bind may leave the record partly filled, so use the
// record only after success.
const char* kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

// For {"paths":5} the text is: json: cannot unmarshal number into field paths of type []string.
util::Error typeError(const bj::value& v, std::string_view field, std::string_view want) {
  return util::Error::New("json: cannot unmarshal " + std::string(kindName(v)) + " into field " + std::string(field) +
                          " of type " + std::string(want));
}

// Paths, IDs and folders never hold control characters; a NUL above all would
// let the extension check and the file system see two different names.
util::Error controlError(std::string_view field) {
  return util::Error::New("json: control character in field " + std::string(field));
}

// Parses the first JSON value of the body; the rest is ignored.
util::Error parseFirst(std::string_view body, bj::value& out) {
  size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) ++i;
  // An empty or all-blank body is told apart from one that breaks off inside a value, which gives
  // "unexpected EOF" below.
  if (i == body.size()) return util::Error::New("EOF");
  bj::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and accepts whatever follows, where write
  // would report extra characters as an error.
  p.write_some(body.data() + i, body.size() - i, ec);
  if (ec) return util::Error::New("json: " + ec.message());
  // A bare top-level number such as 12 is not done yet, since more digits could follow; finish
  // tells the parser that the input is over. For a body cut off as {"paths":[ it reports
  // incomplete.
  if (!p.done()) {
    p.finish(ec);
    if (ec) return util::Error::New(ec == bj::error::incomplete ? "unexpected EOF" : "json: " + ec.message());
  }
  out = p.release();
  return {};
}

util::Error toStrings(const bj::value& v, std::string_view field, std::vector<std::string>& out) {
  // Clearing first makes null an empty list. It also means that when a body holds both "ids" and
  // "IDS", the later one replaces the earlier instead of adding to it.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, field, "[]string");
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      // A null element keeps its place as an empty string: ["a",null] gives two entries.
      out.emplace_back();
    } else if (e.is_string()) {
      // Passing the size copies a NUL inside the string too, so that HasControl can see it; the
      // pointer alone would end the string there.
      out.emplace_back(e.get_string().c_str(), e.get_string().size());
      if (util::HasControl(out.back())) return controlError(field);
    } else {
      return typeError(e, field, "string");
    }
  }
  return {};
}

util::Error toString(const bj::value& v, std::string_view field, std::string& out) {
  // Unlike in toStrings, null leaves the value already in out standing.
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out.assign(v.get_string().c_str(), v.get_string().size());
  if (util::HasControl(out)) return controlError(field);
  return {};
}

// Calls `assign(key, value)` for every member of the top-level object, in order.
// The body "null" binds nothing.
template <class Assign>
util::Error bindObject(std::string_view body, std::string_view record, Assign assign) {
  bj::value v;
  if (util::Error e = parseFirst(body, v)) return e;
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return util::Error::New("json: cannot unmarshal " + std::string(kindName(v)) + " into value of type " +
                            std::string(record));
  }
  for (const auto& member : v.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    if (util::Error e = assign(key, member.value())) return e;
  }
  return {};
}

}  // namespace

util::Error Bind(std::string_view body, PathList& out) {
  return bindObject(body, "PathList", [&](std::string_view key, const bj::value& v) -> util::Error {
    // Other keys fall through to success, so unknown members are ignored whatever their type.
    if (util::EqualFold(key, "paths")) return toStrings(v, "paths", out.Paths);
    return {};
  });
}

util::Error Bind(std::string_view body, IDList& out) {
  return bindObject(body, "IDList", [&](std::string_view key, const bj::value& v) -> util::Error {
    if (util::EqualFold(key, "ids")) return toStrings(v, "ids", out.IDs);
    if (util::EqualFold(key, "keepChanged")) {
      if (v.is_null()) return {};
      if (!v.is_bool()) return typeError(v, "keepChanged", "bool");
      out.KeepChanged = v.get_bool();
    }
    return {};
  });
}

util::Error Bind(std::string_view body, FolderPath& out) {
  return bindObject(body, "FolderPath", [&](std::string_view key, const bj::value& v) -> util::Error {
    if (util::EqualFold(key, "path")) return toString(v, "path", out.Path);
    return {};
  });
}

util::Error Bind(std::string_view body, IDsAndOption& out) {
  return bindObject(body, "IDsAndOption", [&](std::string_view key, const bj::value& v) -> util::Error {
    if (util::EqualFold(key, "ids")) return toStrings(v, "ids", out.IDs);
    if (!util::EqualFold(key, "option")) return {};
    if (v.is_null()) return {};
    if (!v.is_object()) return typeError(v, "option", "Option");
    for (const auto& m : v.get_object()) {
      std::string_view k(m.key().data(), m.key().size());
      if (util::EqualFold(k, "outputDir")) {
        // Written straight into the object Option points at, so that pointer must not be null on
        // entry; keys that are absent or null keep the values the object had.
        if (util::Error e = toString(m.value(), "option.outputDir", out.Option->OutputDir)) return e;
      } else if (util::EqualFold(k, "format")) {
        if (util::Error e = toString(m.value(), "option.format", out.Option->Format)) return e;
      } else if (util::EqualFold(k, "keepTree")) {
        if (m.value().is_null()) continue;
        if (!m.value().is_bool()) return typeError(m.value(), "option.keepTree", "bool");
        out.Option->KeepTree = m.value().get_bool();
      }
    }
    return {};
  });
}

}  // namespace web
