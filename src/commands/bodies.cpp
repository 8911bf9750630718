/*
 * Gives a command's body access to its arguments by key, and gives an application handle its
 * default answers where there is no clipboard, window or event source. index_of turns a key into
 * its position among the declarations and panics through wrong_access for an undeclared one, as
 * that is a mistake in the program and not in the call. The optional getters turn a null from
 * get_opt into an empty result.
 */
#include "commands/bodies.hpp"

#include "base/log.hpp"
#include "base/secret.hpp"

namespace quillmere::commands {
using namespace quillmere::base;

Invocation::~Invocation() {
  if (!info_.sensitive) return;
  for (auto& v : values_) {
    // Taken by pointer, so the wipe reaches the stored text itself and not a copy.
    if (auto* s = std::get_if<std::string>(&v)) {
      secure_wipe(s->data(), s->size());
    } else if (auto* l = std::get_if<std::vector<std::string>>(&v)) {
      for (auto& e : *l) secure_wipe(e.data(), e.size());
    }
  }
}

// An application without a clipboard (the headless runner, most tests).
Result<void> AppHandle::clipboard_write_secret(std::string_view) {
  return fail("clipboard not available");
}
Result<std::string> AppHandle::clipboard_read() { return fail("clipboard not available"); }
Result<void> AppHandle::clipboard_clear() { return fail("clipboard not available"); }
Result<void> AppHandle::emit_to(std::string_view window, std::string_view, std::string_view) {
  return fail("no window " + std::string(window));
}
// The callback is dropped and never called; the 0 returned can still be given to unlisten, which
// does nothing.
std::uint64_t AppHandle::listen(std::string_view, std::function<void(std::string_view)>) { return 0; }
void AppHandle::unlisten(std::uint64_t) {}

std::size_t Invocation::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < info_.args.size(); ++i)
    if (info_.args[i].key == key) return i;
  wrong_access(key);
}

void Invocation::wrong_access(std::string_view key) const {
  QM_PANIC("command " + std::string(info_.name) + " has no argument `" + std::string(key) +
           "` of the kind asked for");
}

std::optional<std::string> Invocation::opt_text(std::string_view key) {
  const auto* v = get_opt<std::string>(key, ArgKind::Text);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<bool> Invocation::opt_bool(std::string_view key) {
  const auto* v = get_opt<bool>(key, ArgKind::Bool);
  return v ? std::optional<bool>(*v) : std::nullopt;
}

std::optional<std::int64_t> Invocation::opt_i64(std::string_view key) {
  const auto* v = get_opt<std::int64_t>(key, ArgKind::I64);
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// Passes on the pointer from get_opt, where the text getter returns a copy, so the bytes are not
// duplicated.
const std::vector<std::uint8_t>* Invocation::opt_bytes(std::string_view key) {
  return get_opt<std::vector<std::uint8_t>>(key, ArgKind::ByteList);
}

std::optional<DialogKind> Invocation::dialog_kind(std::string_view key) {
  const auto* v = get_opt<DialogKind>(key, ArgKind::DialogKind);
  return v ? std::optional<DialogKind>(*v) : std::nullopt;
}

}  // namespace quillmere::commands
