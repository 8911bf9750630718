// Small records that exercise one value type each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/helpers.hpp"
#include "records/record.hpp"

namespace quillmere::records::testing {

struct U32 {
  std::uint32_t v = 0;
};
QM_RECORD(U32, QM_FIELD(v, "v"));
struct U64 {
  std::uint64_t v = 0;
};
QM_RECORD(U64, QM_FIELD(v, "v"));
struct I64 {
  std::int64_t v = 0;
};
QM_RECORD(I64, QM_FIELD(v, "v"));
struct Flag {
  bool v = false;
};
QM_RECORD(Flag, QM_FIELD(v, "v"));

struct Att {
  std::string filename;
  std::string mime;
  std::string bytesB64;
};
QM_RECORD(Att, QM_FIELD(filename, "filename"), QM_FIELD(mime, "mime"),
          QM_FIELD(bytesB64, "bytesB64"));

// Defaulted members at the end of the array form may be left off.
struct Tail {
  std::string id;
  std::uint32_t limit = 50;
  std::optional<std::string> note;
  std::optional<std::string> hint;
};
QM_RECORD(Tail, QM_FIELD(id, "id"), QM_FIELD(limit, "limit", Default), QM_FIELD(note, "note"),
          QM_FIELD(hint, "hint", Default | SkipNone));
// Tail again, declared by its member names.
struct KeysTail {
  std::string id;
  std::uint32_t limit = 50;
  std::optional<std::string> note;
  std::optional<std::string> hint;
};
QM_RECORD_KEYS(KeysTail, id, (limit, Default), note, (hint, Default | SkipNone));

using TextMap = std::map<std::string, std::uint32_t>;
using NumberMap = std::map<std::uint64_t, std::string>;
using NumberSet = std::set<std::uint64_t>;
using TextPair = std::pair<std::string, std::string>;
using IdNumberPair = std::pair<std::string, std::int64_t>;

// The written form of a read value, or the reading error's text.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) return base::json_error_text(r.error());
  return write(*r);
}

template <class T>
std::string value_outcome(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return "parse: " + v.error().root_display();
  auto r = read_value<T>(*v);
  if (!r) return error_text(r.error());
  return write(*r);
}

}  // namespace quillmere::records::testing
