// Reading a command argument from its JSON text: the written record, or the reading error.
#pragma once

#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quillmere::records::args_testing {

template <class T>
std::string arg(std::string_view text) {
  auto v = parse_value(text);
  if (!v) return "parse: " + v.error().root_display();
  auto r = read_value<T>(*v);
  if (!r) return error_text(r.error());
  return write(*r);
}

struct Row {
  std::string (*read)(std::string_view);
  std::string input, want;
};

}  // namespace quillmere::records::args_testing
