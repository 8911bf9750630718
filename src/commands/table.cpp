/*
 * Turns the rows of commands.def into the table that calls are looked up in. The rows are compiled
 * in as text, and the first use of the table parses each argument notation, marks sensitive
 * commands and byte-form arguments, and checks the result. Lookup is a binary search, so it
 * depends on the order verified at that time. Mistakes found while building panic instead of
 * yielding a partial table.
 */
#include "commands/table.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/log.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace {

struct Row {
  std::string_view name;
  Mode mode;
  Owner owner;
  std::string_view notation;
};

// Mode and owner become enumerators here, so a misspelt one in commands.def does not compile; the
// argument notation stays text until build() parses it.
constexpr Row kRows[] = {
#define QM_COMMAND(name, mode, owner, args) {#name, Mode::mode, Owner::owner, args},
#include "commands/commands.def"
#undef QM_COMMAND
};

// Commands whose arguments carry a passphrase, a private key, a password or a copied secret.
constexpr std::string_view kSensitive[] = {
    "cache_key",
    "crypto_generate_key",
    "crypto_rewrap_key",
    "crypto_unlock",
    "crypto_unlock_cached",
    "drive_unlock_from_app",
    "secret_clipboard_copy",
    "store_add_external_account",
    "store_set_external_key",
    "store_update_external_account",
};

// The text arguments that may also come as their UTF-8 bytes (see the table's comment).
constexpr std::pair<std::string_view, std::string_view> kBytesForm[] = {
    {"crypto_rewrap_key", "newPassphrase"},
    {"crypto_rewrap_key", "oldPassphrase"},
    {"crypto_unlock", "passphrase"},
    {"crypto_unlock_cached", "passphrase"},
    {"store_set_external_key", "passphrase"},
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

HolderKind holder_kind(std::string_view s) {
  if (s == "Store") return HolderKind::Store;
  if (s == "Spool") return HolderKind::Spool;
  if (s == "Crypto") return HolderKind::Crypto;
  if (s == "Http") return HolderKind::Http;
  if (s == "Drive") return HolderKind::Drive;
  if (s == "Handoff") return HolderKind::Handoff;
  QM_PANIC("unknown holder in the command table");
}

// Parses one trimmed argument. The bare words app and window come first because they have neither
// '=' nor ':', which the later forms need. For example, "id:str?" gives the key "id", kind Text
// and optional set.
ArgDecl parse_arg(std::string_view a) {
  ArgDecl out;
  if (a == "app" || a == "window") {
    out.key = a;
    out.kind = a == "app" ? ArgKind::App : ArgKind::Window;
    return out;
  }
  if (auto eq = a.find('='); eq != std::string_view::npos) {
    out.key = a.substr(0, eq);
    out.kind = ArgKind::Holder;
    out.holder = holder_kind(a.substr(eq + 1));
    return out;
  }
  auto colon = a.find(':');
  if (colon == std::string_view::npos) QM_PANIC("argument without a kind in the command table");
  out.key = a.substr(0, colon);
  std::string_view k = a.substr(colon + 1);
  // The '?' has to go before the bracket test, which looks at the last character: "[str]?" becomes
  // "[str]", then the list element "str".
  if (k.ends_with('?')) {
    out.optional = true;
    k.remove_suffix(1);
  }
  bool list = k.size() > 2 && k.front() == '[' && k.back() == ']';
  if (list) k = k.substr(1, k.size() - 2);
  // A word that matches no built-in kind is taken as a record name, so "[Foo]" is a RecordList of
  // "Foo". A misspelt kind therefore passes here as a record, and bind_body panics if that name
  // has no reader.
  if (list && k == "str")
    out.kind = ArgKind::TextList;
  else if (list && k == "u8")
    out.kind = ArgKind::ByteList;
  else if (list)
    out.kind = ArgKind::RecordList, out.record = k;
  else if (k == "str")
    out.kind = ArgKind::Text;
  else if (k == "bool")
    out.kind = ArgKind::Bool;
  else if (k == "i64")
    out.kind = ArgKind::I64;
  else if (k == "u16")
    out.kind = ArgKind::U16;
  else if (k == "u32")
    out.kind = ArgKind::U32;
  else if (k == "u64")
    out.kind = ArgKind::U64;
  else if (k == "dlgkind")
    out.kind = ArgKind::DialogKind;
  else
    out.kind = ArgKind::Record, out.record = k;
  return out;
}

std::vector<CommandInfo> build() {
  std::vector<CommandInfo> t;
  t.reserve(std::size(kRows));
  std::size_t bytes_forms = 0;
  for (const Row& r : kRows) {
    CommandInfo c;
    c.name = r.name;
    c.mode = r.mode;
    c.owner = r.owner;
    c.notation = r.notation;
    // The position in the table, taken before the push. The dispatcher uses it as the slot of the
    // command's body.
    c.index = t.size();
    // Matched by exact name, and dispatch wipes the parsed payload only when this is set, so
    // renaming a command means renaming its kSensitive entry too.
    c.sensitive =
        std::find(std::begin(kSensitive), std::end(kSensitive), r.name) != std::end(kSensitive);
    std::string_view rest = r.notation;
    // A trailing comma or blank notation ends the loop, while an empty piece between two commas
    // reaches parse_arg and panics there.
    while (!trim(rest).empty()) {
      auto comma = rest.find(',');
      ArgDecl& a = c.args.emplace_back(parse_arg(trim(rest.substr(0, comma))));
      a.bytes_form = a.kind == ArgKind::Text &&
                     std::find(std::begin(kBytesForm), std::end(kBytesForm),
                               std::pair(c.name, a.key)) != std::end(kBytesForm);
      bytes_forms += a.bytes_form ? 1 : 0;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    t.push_back(std::move(c));
  }
  // Each kBytesForm pair should have marked one argument; a pair whose command or key is misspelt,
  // or whose argument is not text, leaves the count short.
  if (bytes_forms != std::size(kBytesForm))
    QM_PANIC("a byte-form argument of the command table is not a text argument of its command");
  if (!std::is_sorted(t.begin(), t.end(),
                      [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; }))
    QM_PANIC("the command table is not sorted");
  return t;
}

}  // namespace

std::span<const CommandInfo> command_table() {
  // Built once and never changed, so pointers from find_command stay valid, as queued tasks need.
  static const std::vector<CommandInfo> table = build();
  return table;
}

const CommandInfo* find_command(std::string_view name) {
  auto t = command_table();
  // Finds the first name not less than the one asked for, which may be a different command, hence
  // the equality check.
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const CommandInfo& c, std::string_view n) { return c.name < n; });
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

// Holder, app and window arguments give an empty text. With no default case, compilers can warn
// when a new kind is left out.
std::string expectation(const ArgDecl& a) {
  switch (a.kind) {
    case ArgKind::Text:
      return "a string";
    case ArgKind::Bool:
      return "a boolean";
    case ArgKind::I64:
      return "i64";
    case ArgKind::U16:
      return "u16";
    case ArgKind::U32:
      return "u32";
    case ArgKind::U64:
      return "u64";
    case ArgKind::TextList:
    case ArgKind::ByteList:
    case ArgKind::RecordList:
      return "a sequence";
    case ArgKind::DialogKind:
      return "string or map";
    case ArgKind::Record:
      return "struct " + std::string(a.record);
    case ArgKind::Holder:
    case ArgKind::App:
    case ArgKind::Window:
      break;
  }
  return {};
}

}  // namespace quillmere::commands
