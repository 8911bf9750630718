// Writing and binding command bodies.
//
// A body receives the call with its arguments already read in declaration order (a call whose
// arguments cannot be read never reaches it) and returns its reply or its error:
//
//   Result<Reply> store_set_flag_body(Invocation& call) {
//     auto& store = call.holder<store::StoreState>("storeState");
//     const std::string& id = call.text("id");
//     const std::optional<std::string>& flag = call.opt_text("flag");
//     QM_TRY(store::set_flag(store, id, flag));
//     return Reply::null();
//   }
//   // at start-up, before the event loop:
//   commands::bind_body("store_set_flag", &store_set_flag_body);
//
// Record arguments need their reader registered once (register_record<ExternalAccountInput>(
// "ExternalAccountInput") also serves the list form [ExternalAccountInput]); then
// call.record<ExternalAccountInput>("account") gives the value and
// call.record<std::vector<T>>("rows") the list. Accessing a key or kind the command does not
// declare is a programming error (a panic, which the caller gets as "internal error").
// A command whose body was never bound answers that it is not available.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"
#include "commands/table.hpp"
#include "records/record.hpp"

namespace quillmere::commands {

// The level of the native confirmation dialog.
enum class DialogKind : std::uint8_t { Info, Warning, Error };

// One argument as read: none (an optional argument left out or null), or its value.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t,
                 std::vector<std::string>, std::vector<std::uint8_t>, DialogKind, std::any>;

class Invocation {
 public:
  Invocation(const CommandContext& ctx, const CommandInfo& info, std::vector<ArgValue> values)
      : ctx_(ctx), info_(info), values_(std::move(values)) {}
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  const CommandInfo& command() const { return info_; }
  AppHandle& app() const { return ctx_.app; }
  // The label of the calling window.
  const std::string& window() const { return ctx_.window; }

  std::string& text(std::string_view key) { return get<std::string>(key, ArgKind::Text, false); }
  std::optional<std::string> opt_text(std::string_view key);
  bool boolean(std::string_view key) { return get<bool>(key, ArgKind::Bool, false); }
  std::optional<bool> opt_bool(std::string_view key);
  std::int64_t i64(std::string_view key) { return get<std::int64_t>(key, ArgKind::I64, false); }
  std::optional<std::int64_t> opt_i64(std::string_view key);
  std::uint16_t u16(std::string_view key) {
    return static_cast<std::uint16_t>(get<std::uint64_t>(key, ArgKind::U16, false));
  }
  std::uint32_t u32(std::string_view key) {
    return static_cast<std::uint32_t>(get<std::uint64_t>(key, ArgKind::U32, false));
  }
  std::uint64_t u64(std::string_view key) { return get<std::uint64_t>(key, ArgKind::U64, false); }
  std::vector<std::string>& texts(std::string_view key) {
    return get<std::vector<std::string>>(key, ArgKind::TextList, false);
  }
  // [u8]? : none when left out or null.
  const std::vector<std::uint8_t>* opt_bytes(std::string_view key);
  std::optional<DialogKind> dialog_kind(std::string_view key);
  template <class T>
  T& record(std::string_view key) {
    std::size_t i = index_of(key);
    auto k = info_.args[i].kind;
    if (k != ArgKind::Record && k != ArgKind::RecordList) wrong_access(key);
    T* v = std::any_cast<T>(&std::get<std::any>(values_[i]));
    if (!v) wrong_access(key);
    return *v;
  }
  template <class T>
  T& holder(std::string_view key) {
    std::size_t i = index_of(key);
    if (info_.args[i].kind != ArgKind::Holder) wrong_access(key);
    T* h = ctx_.app.states().get<T>(info_.args[i].holder);
    if (!h) wrong_access(key);
    return *h;
  }

 private:
  std::size_t index_of(std::string_view key) const;
  [[noreturn]] void wrong_access(std::string_view key) const;
  template <class T>
  T& get(std::string_view key, ArgKind kind, bool optional) {
    std::size_t i = index_of(key);
    const ArgDecl& a = info_.args[i];
    if (a.kind != kind || a.optional != optional) wrong_access(key);
    return std::get<T>(values_[i]);
  }
  template <class T>
  const T* get_opt(std::string_view key, ArgKind kind) {
    std::size_t i = index_of(key);
    const ArgDecl& a = info_.args[i];
    if (a.kind != kind || !a.optional) wrong_access(key);
    return std::get_if<T>(&values_[i]);
  }

  const CommandContext& ctx_;
  const CommandInfo& info_;
  std::vector<ArgValue> values_;
};

using Body = std::function<Result<Reply>(Invocation&)>;

// Binds the body of a command; returns the body bound before (empty when none). Start-up only,
// before calls are dispatched. An unknown name is a programming error.
Body bind_body(std::string_view command, Body body);

// Record readers by the record's name in the command table.
using RecordReader = Result<std::any> (*)(const records::Value&);
void register_record_reader(std::string_view name, RecordReader single, RecordReader list);

template <class T>
void register_record(std::string_view name) {
  register_record_reader(
      name,
      [](const records::Value& v) -> Result<std::any> {
        auto r = records::read_value<T>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::any(std::move(*r));
      },
      [](const records::Value& v) -> Result<std::any> {
        auto r = records::read_value<std::vector<T>>(v);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::any(std::move(*r));
      });
}

// A reply carrying the JSON form of any value the records writer knows.
template <class T>
Reply json_reply(const T& value) {
  return Reply::value(records::write(value));
}

// The answer of a command without a bound body.
std::string not_available_text(std::string_view command);

}  // namespace quillmere::commands
