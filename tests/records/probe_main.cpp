// records-probe: reads one JSON text from standard input as the named record type and prints
// the record's written form, or the reading error's text with its position (exit status 1).
//   records-probe TypeName < input.json
//   records-probe --value TypeName < call-argument.json   (the command-argument rules)
//   records-probe --list
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "probe_types.hpp"

int main(int argc, char** argv) {
  using quillmere::records::probe::probe_types;
  std::string_view mode, name;
  if (argc == 2) {
    name = argv[1];
  } else if (argc == 3 && std::string_view(argv[1]) == "--value") {
    mode = argv[1];
    name = argv[2];
  } else {
    std::fprintf(stderr, "usage: records-probe [--value] TypeName < input.json | --list\n");
    return 2;
  }
  if (name == "--list") {
    for (const auto& [n, _] : probe_types()) std::printf("%s\n", n.c_str());
    return 0;
  }
  auto it = probe_types().find(name);
  if (it == probe_types().end()) {
    std::fprintf(stderr, "unknown record type: %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto out = mode.empty() ? it->second.text(input) : it->second.value(input);
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fputc('\n', stdout);
  return out.ok ? 0 : 1;
}
