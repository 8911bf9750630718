// The command table: every command's name, how it runs, who owns its body and the arguments it
// declares, in declaration order. The rows are in commands.def; this is their parsed form.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "commands/states.hpp"

namespace quillmere::commands {

enum class Mode : std::uint8_t { Sync, Task };

// The subsystem whose body answers the command.
enum class Owner : std::uint8_t {
  Shell,         // start-up, log, windows, confirmation dialog
  Surface,       // a body written in the command surface itself
  Dispatcher,    // a store body answered inside the dispatcher
  Keys,          // keys, encryption and share keys
  Api,           // the service's API client
  LocalData,     // local data commands
  ExternalMail,  // external mail accounts
  Sync,          // pull and push
  Drive,         // drive control
};

enum class ArgKind : std::uint8_t {
  Text,        // str
  Bool,        // bool
  I64,         // i64
  U16,         // u16
  U32,         // u32
  U64,         // u64
  TextList,    // [str]
  ByteList,    // [u8]
  DialogKind,  // dlgkind
  Record,      // X
  RecordList,  // [X]
  Holder,      // key=Store ...
  App,         // app
  Window,      // window
};

struct ArgDecl {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  bool optional = false;
  std::string_view record;  // Record and RecordList: the record's name
  HolderKind holder = HolderKind::Store;
  // Text: the value may also come as the list of its UTF-8 bytes (a passphrase the interface
  // sends as bytes, so that its page's engine holds no string of it).
  bool bytes_form = false;
};

struct CommandInfo {
  std::string_view name;
  Mode mode = Mode::Sync;
  Owner owner = Owner::LocalData;
  std::string_view notation;  // the arguments as commands.def writes them
  std::vector<ArgDecl> args;
  // The call carries secrets (passphrases, keys, passwords): its parsed copies are wiped after
  // the body ran.
  bool sensitive = false;
  std::size_t index = 0;
};

// All commands, in the order of commands.def (alphabetical).
std::span<const CommandInfo> command_table();
// Exact, case-sensitive match; nullptr for any other name.
const CommandInfo* find_command(std::string_view name);

// The expectation text of a value kind as reading errors give it ("a string", "u32",
// "struct WebRequest", ...).
std::string expectation(const ArgDecl& a);

}  // namespace quillmere::commands
