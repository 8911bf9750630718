/*
 * Turns a call's payload into the list of values for a command, guided by the command's argument
 * declarations. read_arguments walks the declarations and puts an empty value in the place of
 * application, window and holder arguments, so positions in the result match the declarations.
 * read_value_arg reads the others by kind and wraps a failure in a refusal that names the key and
 * the command. Record arguments go through readers found by name in a process-wide registry; they
 * must be registered before such a call is read, since a missing one panics.
 */
#include "commands/args.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/secret.hpp"
#include "records/texts.hpp"

namespace quillmere::commands {
using namespace quillmere::base;
namespace texts = records::texts;
namespace {

struct Readers {
  RecordReader single = nullptr;
  RecordReader list = nullptr;
};

struct RecordRegistry {
  std::shared_mutex mu;
  std::map<std::string, Readers, std::less<>> readers;
};

// Built at first use, so a registration made during static initialisation finds it ready whatever
// the order of the files.
RecordRegistry& record_registry() {
  static RecordRegistry r;
  return r;
}

// Returns a copy, so the caller keeps no reference into the map once the lock is released. An
// unknown name gives two null readers.
Readers find_readers(std::string_view name) {
  auto& r = record_registry();
  std::shared_lock lock(r.mu);
  auto it = r.readers.find(name);
  return it == r.readers.end() ? Readers{} : it->second;
}

// What a refusal names for the value found at the top of an argument. The call's null is the
// unit value; everything else is named as the record reader names it.
std::string found(const records::Value& v) {
  if (v.is_null()) return "unit value";
  return records::found_text(v);
}

template <class T>
Result<ArgValue> plain(const records::Value& v, std::string_view command, std::string_view key) {
  auto r = records::read_value<T>(v);
  if (!r) return fail(texts::invalid_args(key, command, error_text(std::move(r.error()))));
  return ArgValue(std::move(*r));
}

// The confirmation dialog's kind: one of three texts, or a map holding one of them as its only
// key with the unit value.
Result<DialogKind> dialog_kind(const records::Value& v) {
  constexpr std::string_view expected = "one of `info`, `warning`, `error`";
  auto by_name = [&](const std::string& s) -> Result<DialogKind> {
    if (s == "info") return DialogKind::Info;
    if (s == "warning") return DialogKind::Warning;
    if (s == "error") return DialogKind::Error;
    return fail("unknown variant `" + s + "`, expected " + std::string(expected));
  };
  if (const auto* s = v.string()) return by_name(*s);
  if (const auto* o = v.object()) {
    // A map {"info": null} gives Info just as the plain text does, while {"info": 1} is refused
    // for its value's type. The name is checked first, so an unknown one is reported whatever its
    // value.
    if (o->size() != 1) return fail(texts::invalid_value("map", "map with a single key"));
    auto kind = by_name(o->begin()->first);
    if (!kind) return kind;
    if (!o->begin()->second.is_null())
      return fail(texts::invalid_type(found(o->begin()->second), "unit variant"));
    return kind;
  }
  return fail(texts::invalid_type(found(v), "string or map"));
}

// A text given as the list of its UTF-8 bytes; the list read on the way is wiped.
Result<ArgValue> text_from_bytes(const records::Value& v, std::string_view command,
                                 std::string_view key) {
  auto bytes = records::read_value<std::vector<std::uint8_t>>(v);
  if (!bytes) return fail(texts::invalid_args(key, command, error_text(std::move(bytes.error()))));
  // On the heap even when short: a short text moved on would leave its bytes in the frame.
  std::string text;
  // 32 is more than the in-place room of the common standard libraries' strings, so even a text of
  // 3 bytes gets a heap block.
  text.reserve(std::max<std::size_t>(bytes->size(), 32));
  text.assign(bytes->begin(), bytes->end());
  // Done before the UTF-8 check, so the list is wiped whether the text is accepted or refused.
  secure_wipe(bytes->data(), bytes->size());
  if (!records::valid_utf8(text)) {
    secure_wipe(text.data(), text.size());
    return fail(texts::invalid_args(key, command, texts::invalid_value("byte list", "UTF-8 bytes")));
  }
  return ArgValue(std::move(text));
}

}  // namespace

// Registering a name again replaces both of its readers, and the exclusive lock keeps lookups out
// meanwhile.
void register_record_reader(std::string_view name, RecordReader single, RecordReader list) {
  auto& r = record_registry();
  std::unique_lock lock(r.mu);
  r.readers[std::string(name)] = Readers{single, list};
}

bool has_record_reader(std::string_view name) { return find_readers(name).single != nullptr; }

std::string holder_missing_text(std::string_view command, std::string_view key) {
  return "the holder for key `" + std::string(key) + "` of command `" + std::string(command) +
         "` was never registered";
}

Result<ArgValue> read_value_arg(std::string_view command, const ArgDecl& a,
                                const records::Value* call) {
  const std::string_view key = a.key;
  // This comes before the look at a.optional, so a raw-bytes body is refused even for an argument
  // that may be left out.
  if (!call) return fail(texts::invalid_args(key, command, texts::bytes_payload(command, key)));
  const records::Value* v = call->find(key);
  // For an optional argument an absent key and a null are the same and give the empty value. For a
  // required one the refusals differ: a missing key, or a unit value where the declared kind was
  // expected.
  if (!v || v->is_null()) {
    if (a.optional) return ArgValue();
    if (!v) return fail(texts::invalid_args(key, command, texts::missing_key(command, key)));
    return fail(
        texts::invalid_args(key, command, texts::invalid_type("unit value", expectation(a))));
  }
  switch (a.kind) {
    case ArgKind::Text:
      // Only a declaration with bytes_form takes the list of bytes; otherwise an array goes to the
      // ordinary text reader.
      if (a.bytes_form && v->array()) return text_from_bytes(*v, command, key);
      return plain<std::string>(*v, command, key);
    case ArgKind::Bool:
      return plain<bool>(*v, command, key);
    case ArgKind::I64:
      return plain<std::int64_t>(*v, command, key);
    case ArgKind::U16: {
      // Read at its declared width and then widened, so the unsigned kinds are all stored as a
      // 64-bit value.
      auto r = records::read_value<std::uint16_t>(*v);
      if (!r) return fail(texts::invalid_args(key, command, error_text(std::move(r.error()))));
      return ArgValue(std::uint64_t{*r});
    }
    case ArgKind::U32: {
      auto r = records::read_value<std::uint32_t>(*v);
      if (!r) return fail(texts::invalid_args(key, command, error_text(std::move(r.error()))));
      return ArgValue(std::uint64_t{*r});
    }
    case ArgKind::U64:
      return plain<std::uint64_t>(*v, command, key);
    case ArgKind::TextList:
      return plain<std::vector<std::string>>(*v, command, key);
    case ArgKind::ByteList:
      return plain<std::vector<std::uint8_t>>(*v, command, key);
    case ArgKind::DialogKind: {
      auto r = dialog_kind(*v);
      if (!r) return fail(texts::invalid_args(key, command, error_text(std::move(r.error()))));
      return ArgValue(*r);
    }
    case ArgKind::Record:
    case ArgKind::RecordList: {
      Readers readers = find_readers(a.record);
      RecordReader read = a.kind == ArgKind::Record ? readers.single : readers.list;
      if (!read) QM_PANIC("no reader registered for a record argument");
      auto r = read(*v);
      if (!r) return fail(texts::invalid_args(key, command, error_text(std::move(r.error()))));
      return ArgValue(std::move(*r));
    }
    // These kinds have no value in the payload. read_arguments deals with them itself, so reaching
    // this point means a wrong caller.
    case ArgKind::Holder:
    case ArgKind::App:
    case ArgKind::Window:
      break;
  }
  QM_PANIC("not a value argument");
}

Result<std::vector<ArgValue>> read_arguments(const CommandInfo& info, const records::Value* call,
                                             AppHandle& app) {
  std::vector<ArgValue> out;
  out.reserve(info.args.size());
  for (const ArgDecl& a : info.args) {
    switch (a.kind) {
      case ArgKind::App:
      case ArgKind::Window:
        out.emplace_back();
        continue;
      case ArgKind::Holder:
        // Only the holder's presence is checked here; the empty value added next keeps its
        // position.
        if (!app.states().has(a.holder)) return fail(holder_missing_text(info.name, a.key));
        out.emplace_back();
        continue;
      default:
        break;
    }
    out.push_back(QM_TRY(read_value_arg(info.name, a, call)));
  }
  return out;
}

}  // namespace quillmere::commands
