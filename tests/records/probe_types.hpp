// The record types records-probe knows, by name. Add every new record type here.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/helpers.hpp"
#include "records/outbox.hpp"
#include "records/record.hpp"

namespace quillmere::records::probe {

// The written form of the read record, or the reading error's text; ok tells which.
struct Outcome {
  bool ok;
  std::string text;
};
using ProbeFn = std::function<Outcome(std::string_view)>;

template <class T>
Outcome from_text(std::string_view text) {
  auto r = read_json<T>(text);
  if (!r) return {false, lib::json_error_text(r.error())};
  return {true, write(*r)};
}

template <class T>
Outcome from_value(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return {false, v.error().root_display()};
  auto r = read_value<T>(*v);
  if (!r) return {false, error_text(r.error())};
  return {true, write(*r)};
}

struct Entry {
  ProbeFn text;
  ProbeFn value;
};

#define QM_PROBE(Type) {#Type, {from_text<Type>, from_value<Type>}}

inline const std::map<std::string, Entry, std::less<>>& probe_types() {
  static const std::map<std::string, Entry, std::less<>> types = {
      QM_PROBE(IdPayload),
      QM_PROBE(MovePayload),
      QM_PROBE(RenamePayload),
      QM_PROBE(FlagPayload),
  };
  return types;
}

}  // namespace quillmere::records::probe
