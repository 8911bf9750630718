// Records: declare a struct once, and read it from JSON text, read it from a command call's
// parsed value, and write it as compact JSON.
//
//   struct MovePayload {
//     std::string id;                       // plain type: required
//     std::optional<std::string> parentId;  // std::optional: optional (absent or null: none)
//     std::uint32_t limit = 50;             // with records::Default: absent takes the
//   };                                      //   initial value (and may be left off the end
//                                           //   of the array form)
//   QM_RECORD(MovePayload,
//             QM_FIELD(id, "id"),
//             QM_FIELD(parentId, "parentId"),
//             QM_FIELD(limit, "limit", records::Default));
//
//   // From JSON text; a failure's text ends in " at line {} column {}":
//   Result<MovePayload> r = records::read_text<MovePayload>(text);
//   // From a call's parsed value; a failure's text has no position:
//   Result<MovePayload> a = records::read_value<MovePayload>(value);
//   std::string json = records::write(record);
//
// A record whose keys are its member names lists the members alone; a member with flags goes in
// parentheses with them. This declares the same record as the QM_RECORD above:
//   QM_RECORD_KEYS(MovePayload, id, parentId, (limit, records::Default));
//
// QM_RECORD goes in the struct's own namespace, after the struct. Field flags: Default (see
// above; on a std::optional member it makes the member omittable from the array form as well),
// SkipNone (the writer leaves a none optional member out instead of writing null). Record
// options go through QM_RECORD_OPTS(Type, options, fields...): NoArrayForm refuses the array
// form. Value types: std::string, base::SecretString (read like text; the reader's scratch copy
// is wiped), bool, std::uint8_t/16/32/64, std::int64_t, std::optional,
// std::vector, std::pair, std::unordered_set / std::set, std::unordered_map / std::map keyed by
// std::string or std::uint64_t, nested records, and enums declared with QM_ENUM_TEXT.
//
// A type with an unusual JSON form gets its own specialisation of records::Codec<T> with the
// four static members the built-in ones have (read, read_value, write, expecting).
//
// Command arguments (the command surface):
//   Result<Value> call = records::parse_value(call_json);
//   Result<T> arg = records::read_arg<T>(call.value(), "store_move", "payload");
//   // failure text: "invalid args `payload` for command `store_move`: missing field `id`"
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "records/json.hpp"
#include "records/texts.hpp"

namespace quillmere::records {

// Field flags.
inline constexpr unsigned Default = 1;
// Flags are bits, so Default | SkipNone sets both. This one affects writing alone: a reader
// already takes an absent optional member as none.
inline constexpr unsigned SkipNone = 2;
// Record options.
inline constexpr unsigned NoArrayForm = 1;

// Left undefined, so using a type without a specialisation stops the build instead of failing at
// run time.
template <class T, class = void>
struct Codec;  // specialised below for every value type

// Ties a JSON key to a member of R. The Member alias is how the record codec finds the codec for
// the member's own type.
template <class R, class M>
struct Field {
  using Member = M;
  // A view, not a copy: the key's characters must outlive the descriptor, as those of a string
  // literal do.
  std::string_view key;
  M R::*member;
  unsigned flags;
};

// Deduces the record and member types from the member pointer, so QM_FIELD need not spell them.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, unsigned flags = 0) {
  return {key, member, flags};
}

// The compile-time description of a record, which Codec<R> walks for reading and writing alike.
template <class R, class... F>
struct RecordDesc {
  std::string_view name;
  unsigned options;
  // The order matters: a field's index is its place in the array form, its bit in the mask of seen
  // members, and its turn when writing. Reordering the list changes which array form is accepted.
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

// R has to be named by the caller, since nothing in the arguments of a record without fields would
// give it; the field types are deduced.
template <class R, class... F>
constexpr RecordDesc<R, F...> record_desc(std::string_view name, unsigned options, F... f) {
  return {name, options, std::tuple<F...>(f...)};
}

// Defines a function that is found by argument-dependent lookup through std::type_identity<Type>,
// which is why it must stand in the struct's own namespace. Self is the name QM_FIELD uses to form
// member pointers. __VA_OPT__ drops the comma when no fields are listed.
#define QM_RECORD_NAMED(Type, Name, Options, ...)                                             \
  [[maybe_unused]] constexpr auto qm_record_desc(std::type_identity<Type>) {                  \
    using Self = Type;                                                                        \
    return ::quillmere::records::record_desc<Type>(Name, Options __VA_OPT__(, ) __VA_ARGS__); \
  }
// The type's spelling in the macro call becomes the record's name in error texts, so a qualified
// spelling would show up there too.
#define QM_RECORD(Type, ...) QM_RECORD_NAMED(Type, #Type, 0, __VA_ARGS__)
#define QM_RECORD_OPTS(Type, Options, ...) QM_RECORD_NAMED(Type, #Type, Options, __VA_ARGS__)
// Usable just inside a QM_RECORD list, where Self is defined. The key is given apart from the
// member, so the two may differ.
#define QM_FIELD(member, key, ...) \
  ::quillmere::records::field(key, &Self::member __VA_OPT__(, ) __VA_ARGS__)
// No comma follows the 0 because each generated field brings its own leading comma.
#define QM_RECORD_KEYS(Type, ...)                                                        \
  [[maybe_unused]] constexpr auto qm_record_desc(std::type_identity<Type>) {             \
    using Self = Type;                                                                   \
    return ::quillmere::records::record_desc<Type>(#Type, 0 QM_KEY_FIELDS(__VA_ARGS__)); \
  }
// Each member as ", QM_FIELD(member, "member"[, flags])". Every rescan of QM_KEYS_EXPAND takes
// one member: a record lists at most 64.
#define QM_KEY_FIELDS(...) __VA_OPT__(QM_KEYS_EXPAND(QM_KEY_FIELDS_NEXT(__VA_ARGS__)))
// Emits one member and leaves the rest for a later scan. A macro is not expanded again inside its
// own expansion, so the tail names QM_KEY_FIELDS_AGAIN followed by a separate QM_KEYS_PARENS. For
// (id, parentId) the first pass yields the field for id, and the next pass turns the tail into a
// call with parentId.
#define QM_KEY_FIELDS_NEXT(first, ...) \
  , QM_KEY_FIELD(first) __VA_OPT__(QM_KEY_FIELDS_AGAIN QM_KEYS_PARENS(__VA_ARGS__))
#define QM_KEY_FIELDS_AGAIN() QM_KEY_FIELDS_NEXT
// Kept apart from the name before it, so that the call forms one scan later rather than at once.
#define QM_KEYS_PARENS ()
// Three levels of four nested calls give 4 * 4 * 4 = 64 innermost passes. That agrees with the
// 64-member bound asserted in Codec<R>; raising one without the other gains nothing.
#define QM_KEYS_EXPAND(...) \
  QM_KEYS_EXPAND3(QM_KEYS_EXPAND3(QM_KEYS_EXPAND3(QM_KEYS_EXPAND3(__VA_ARGS__))))
#define QM_KEYS_EXPAND3(...) \
  QM_KEYS_EXPAND2(QM_KEYS_EXPAND2(QM_KEYS_EXPAND2(QM_KEYS_EXPAND2(__VA_ARGS__))))
#define QM_KEYS_EXPAND2(...) \
  QM_KEYS_EXPAND1(QM_KEYS_EXPAND1(QM_KEYS_EXPAND1(QM_KEYS_EXPAND1(__VA_ARGS__))))
#define QM_KEYS_EXPAND1(...) __VA_ARGS__
// A bare member name, or a parenthesised (member, flags).
#define QM_KEY_FIELD(m) QM_KEY_FIELD_CAT(QM_KEY_FIELD_, QM_KEY_IS_PAREN(m))(m)
// A bare member name: the key is the same name as text, with no flags.
#define QM_KEY_FIELD_0(m) QM_FIELD(m, #m)
// m arrives with its parentheses, so placing it after the macro name makes it the argument list:
// (limit, records::Default) becomes a call with two arguments.
#define QM_KEY_FIELD_1(m) QM_KEY_FIELD_FLAGS m
#define QM_KEY_FIELD_FLAGS(m, ...) QM_FIELD(m, #m, __VA_ARGS__)
// The extra step lets QM_KEY_IS_PAREN expand to 0 or 1 first; pasting directly would join the
// unexpanded name.
#define QM_KEY_FIELD_CAT(a, b) QM_KEY_FIELD_CAT_(a, b)
#define QM_KEY_FIELD_CAT_(a, b) a##b
// Gives the second item of a list. For id the probe is not called, the list is "QM_KEY_PAREN_PROBE
// id, 0" and the answer is 0. For (limit, flags) the probe turns into "~, 1", which pushes the 0
// to third place, and the answer is 1.
#define QM_KEY_IS_PAREN(m) QM_KEY_SECOND_(QM_KEY_PAREN_PROBE m, 0, )
#define QM_KEY_PAREN_PROBE(...) ~, 1
// Passes the list on once more, so that the comma produced by the probe separates arguments.
#define QM_KEY_SECOND_(...) QM_KEY_SECOND(__VA_ARGS__)
#define QM_KEY_SECOND(a, b, ...) b

template <class T>
concept Record = requires {
  qm_record_desc(std::type_identity<T>{});
};

// Enums written and read as fixed texts:
//   enum class SigVerdict { None, Good, Failed };
//   QM_ENUM_TEXT(SigVerdict, {SigVerdict::None, "none"}, {SigVerdict::Good, "good"}, ...);
template <class E>
struct EnumName {
  // One row of an enum's table. Both directions search the table from the front, so the first
  // matching row wins.
  E value;
  std::string_view text;
};
// The array is static, so the returned span stays valid after the function returns. Like a
// record's descriptor, the function is found through the enum's namespace and belongs there.
#define QM_ENUM_TEXT(Type, ...)                                                    \
  [[maybe_unused]] inline auto qm_enum_names(std::type_identity<Type>) {           \
    static constexpr ::quillmere::records::EnumName<Type> names[] = {__VA_ARGS__}; \
    return std::span<const ::quillmere::records::EnumName<Type>>(names);           \
  }
// An enum without a QM_ENUM_TEXT table does not satisfy this, so it has no codec and cannot be a
// member.
template <class T>
concept TextEnum = std::is_enum_v<T> && requires {
  qm_enum_names(std::type_identity<T>{});
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads one whole text as T: the value, then only whitespace.
template <class T>
Result<T> read_text(std::string_view text);
// The same, giving the bare JsonError (message, line, column).
template <class T>
std::expected<T, JsonError> read_json(std::string_view text);
// Reads T from an already parsed value (command arguments): errors carry no position.
template <class T>
Result<T> read_value(const Value& v);
// Writes T as compact JSON.
template <class T>
std::string write(const T& v);
// Appends to out without clearing it, so a record can be written into the middle of a longer text.
template <class T>
void write_to(const T& v, std::string& out) {
  Codec<T>::write(v, out);
}
// Reads the argument under key of a command call. Every failure is the command surface's
// refusal text "invalid args `{key}` for command `{command}`: {error}".
template <class T>
Result<T> read_arg(const Value& call, std::string_view command, std::string_view key);

// ---------------------------------------------------------------------------------------------
// Plain value types.

template <>
struct Codec<std::string> {
  static std::string_view expecting() { return texts::a_string; }
  // The pattern shared by the scalar readers: peek past whitespace, consume on the expected first
  // byte, report the end of the text as such, and let invalid_type() name whatever else is there.
  static bool read(TextReader& r, std::string& out) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      if (!r.string_body(s)) return false;
      // Copied at once, because s may refer to the reader's scratch buffer, which the next string
      // reuses.
      out.assign(s);
      return true;
    }
    if (c < 0) return r.fail_peek(texts::eof_value);
    return r.invalid_type(texts::a_string);
  }
  // The path for parsed values reports through err and has no position to give. It uses the same
  // message builders as the text path, so the wording of a type error agrees.
  static bool read_value(const Value& v, std::string& out, std::string& err) {
    if (const auto* s = v.string()) {
      out = *s;
      return true;
    }
    err = texts::invalid_type(found_text(v), texts::a_string);
    return false;
  }
  static void write(const std::string& v, std::string& out) { write_string(v, out); }
};

// Secret texts read and written like text; the reader's scratch copy is wiped.
template <>
struct Codec<base::SecretString> {
  static std::string_view expecting() { return texts::a_string; }
  static bool read(TextReader& r, base::SecretString& out) {
    int c = r.peek_ws();
    if (c == '"') {
      r.eat();
      std::string_view s;
      // The outcome is held in ok so that the wipe also runs after a failed read. The order is
      // fixed: s may refer to the scratch buffer, so the secret has to be built before the buffer
      // is wiped.
      bool ok = r.string_body(s);
      if (ok) out = base::SecretString(s);
      r.wipe_scratch();
      return ok;
    }
    if (c < 0) return r.fail_peek(texts::eof_value);
    // Reached just for values that are not strings, so the error text does not quote a string's
    // contents.
    return r.invalid_type(texts::a_string);
  }
  static bool read_value(const Value& v, base::SecretString& out, std::string& err) {
    if (const auto* s = v.string()) {
      out = base::SecretString(*s);
      return true;
    }
    err = texts::invalid_type(found_text(v), texts::a_string);
    return false;
  }
  static void write(const base::SecretString& v, std::string& out) { write_string(v.view(), out); }
};

template <>
struct Codec<bool> {
  static std::string_view expecting() { return texts::a_boolean; }
  // out is set before the remaining letters are checked, so it means something only when the call
  // returns true.
  static bool read(TextReader& r, bool& out) {
    int c = r.peek_ws();
    if (c == 't') {
      r.eat();
      out = true;
      return r.ident("rue");
    }
    if (c == 'f') {
      r.eat();
      out = false;
      return r.ident("alse");
    }
    if (c < 0) return r.fail_peek(texts::eof_value);
    return r.invalid_type(texts::a_boolean);
  }
  static bool read_value(const Value& v, bool& out, std::string& err) {
    if (const auto* b = v.boolean()) {
      out = *b;
      return true;
    }
    err = texts::invalid_type(found_text(v), texts::a_boolean);
    return false;
  }
  static void write(bool v, std::string& out) { out += v ? "true" : "false"; }
};

// The type names used in error texts. The last branch stands for std::int64_t and catches whatever
// else is passed, so a type added to RecordInteger needs its own branch here.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else
    return "i64";
}

// Exact types, not a size or signedness test: a std::int32_t member, for example, has no codec.
template <class T>
concept RecordInteger = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
    std::is_same_v<T, std::int64_t>;

// The range check shared by both paths; false with err set when n does not fit T.
template <class T>
bool integer_from(const Number& n, T& out, std::string& err) {
  // Works on the number as already classified, so text and parsed values accept the same range and
  // use the same words.
  constexpr auto name = integer_name<T>();
  // A Float is a type error; it is not rounded or cut to an integer.
  if (n.kind == Number::Kind::Float) {
    err = texts::invalid_type(found_number(n), name);
    return false;
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.kind == Number::Kind::Signed) {
      out = n.i;
      return true;
    }
    // A number held as unsigned fits up to 9223372036854775807; one more is an invalid value,
    // where the cast alone would change it.
    if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
      err = texts::invalid_value(found_number(n), name);
      return false;
    }
    out = static_cast<T>(n.u);
    return true;
  } else {
    // A number held as signed is refused for unsigned types whatever its size. For std::uint8_t,
    // 255 passes and 256 fails against the maximum of 255.
    if (n.kind == Number::Kind::Signed || n.u > std::numeric_limits<T>::max()) {
      err = texts::invalid_value(found_number(n), name);
      return false;
    }
    out = static_cast<T>(n.u);
    return true;
  }
}

template <RecordInteger T>
struct Codec<T> {
  static std::string_view expecting() { return integer_name<T>(); }
  static bool read(TextReader& r, T& out) {
    int c = r.peek_ws();
    // A minus sign is admitted for unsigned types too, so that a negative number is judged by
    // integer_from() rather than refused for its first byte.
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.number(n)) return false;
      std::string err;
      if (integer_from(n, out, err)) return true;
      // The digits are already consumed, so the range error is placed at the end of the number.
      r.fail_late(std::move(err));
      return r.fix_position();
    }
    if (c < 0) return r.fail_peek(texts::eof_value);
    return r.invalid_type(integer_name<T>());
  }
  // Rebuilds a Number from whichever numeric alternative the value holds, then applies the check
  // that the text path uses. Other alternatives are type errors.
  static bool read_value(const Value& v, T& out, std::string& err) {
    Number n;
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
      n.kind = Number::Kind::Unsigned, n.u = *u;
    } else if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
      n.kind = Number::Kind::Signed, n.i = *i;
    } else if (const auto* d = std::get_if<double>(&v.v)) {
      n.kind = Number::Kind::Float, n.d = *d;
    } else {
      err = texts::invalid_type(found_text(v), integer_name<T>());
      return false;
    }
    return integer_from(n, out, err);
  }
  static void write(T v, std::string& out) {
    if constexpr (std::is_signed_v<T>)
      write_i64(v, out);
    else
      write_u64(v, out);
  }
};

template <TextEnum E>
struct Codec<E> {
  static std::string_view expecting() { return "a string"; }
  // An exact, case-sensitive comparison with each row. On failure the message lists the whole
  // table: "bad" against none and good gives "unknown variant `bad`, expected one of `none`,
  // `good`".
  static bool from_text(std::string_view s, E& out, std::string& err) {
    for (const auto& n : qm_enum_names(std::type_identity<E>{})) {
      if (n.text == s) {
        out = n.value;
        return true;
      }
    }
    std::string list;
    for (const auto& n : qm_enum_names(std::type_identity<E>{})) {
      if (!list.empty()) list += ", ";
      list += "`";
      list += n.text;
      list += "`";
    }
    err = "unknown variant `" + std::string(s) + "`, expected one of " + list;
    return false;
  }
  static bool read(TextReader& r, E& out) {
    // An owned copy, since the text is still needed for the error message after the reader has
    // moved on.
    std::string s;
    if (!Codec<std::string>::read(r, s)) return false;
    std::string err;
    if (from_text(s, out, err)) return true;
    r.fail_late(std::move(err));
    return r.fix_position();
  }
  static bool read_value(const Value& v, E& out, std::string& err) {
    std::string s;
    if (!Codec<std::string>::read_value(v, s, err)) return false;
    return from_text(s, out, err);
  }
  // A value without a row is written as null. This codec refuses null when reading, while the
  // std::optional codec reads it as none.
  static void write(E v, std::string& out) {
    for (const auto& n : qm_enum_names(std::type_identity<E>{})) {
      if (n.value == v) {
        write_string(n.text, out);
        return;
      }
    }
    out += "null";
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string_view expecting() { return Codec<T>::expecting(); }
  // The first byte decides: n can start no JSON value but null, so T's codec is not tried for it.
  // Otherwise T is read into a temporary, and out keeps its old content if that fails.
  static bool read(TextReader& r, std::optional<T>& out) {
    if (r.peek_ws() == 'n') {
      r.eat();
      out.reset();
      return r.ident("ull");
    }
    T v{};
    if (!Codec<T>::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  static bool read_value(const Value& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T x{};
    if (!Codec<T>::read_value(v, x, err)) return false;
    out = std::move(x);
    return true;
  }
  // A none is written as null here. Leaving the member out altogether is up to the record codec,
  // which sees SkipNone before calling this.
  static void write(const std::optional<T>& v, std::string& out) {
    if (v)
      Codec<T>::write(*v, out);
    else
      out += "null";
  }
};

// Lists and sets: anything with push_back, or with insert.
template <class C>
struct SeqCodec {
  using T = typename C::value_type;
  static std::string_view expecting() { return texts::a_sequence; }
  // Chosen at compile time. With insert, an element equal to an earlier one is dropped without an
  // error, so ["a","a"] read into a set gives one element.
  static void add(C& c, T&& v) {
    if constexpr (requires { c.push_back(std::move(v)); })
      c.push_back(std::move(v));
    else
      c.insert(std::move(v));
  }
  static bool read(TextReader& r, C& out) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) return r.fail_peek(texts::eof_value);
      return r.invalid_type(texts::a_sequence);
    }
    // A failed open() has already restored the depth, so this path must not call close().
    if (!r.open()) return false;
    out.clear();
    bool first = true, ok = true;
    for (;;) {
      bool has = false;
      // Failures leave the loop by break instead of returning, so that close() below balances
      // open() on each path.
      if (!r.next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      T v{};
      if (!Codec<T>::read(r, v)) {
        ok = false;
        break;
      }
      add(out, std::move(v));
    }
    r.close();
    if (!ok) {
      // The clean-up runs first and fix_position() second, so a late error gets the position where
      // the reader then stands. An error that already has its position keeps it.
      r.end_after_error(']');
      return r.fix_position();
    }
    return r.end_seq();
  }
  static bool read_value(const Value& v, C& out, std::string& err) {
    const auto* a = v.array();
    if (!a) {
      err = texts::invalid_type(found_text(v), texts::a_sequence);
      return false;
    }
    // Earlier content is replaced, not added to. If a later element fails, out holds the elements
    // read before it, so callers must not use it after false.
    out.clear();
    for (const auto& e : *a) {
      T x{};
      if (!Codec<T>::read_value(e, x, err)) return false;
      add(out, std::move(x));
    }
    return true;
  }
  // Elements go out in the container's own order: as stored for a vector, sorted for std::set,
  // unspecified for std::unordered_set.
  static void write(const C& v, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(e, out);
    }
    out += ']';
  }
};
template <class T, class A>
struct Codec<std::vector<T, A>> : SeqCodec<std::vector<T, A>> {};
template <class T, class H, class E, class A>
struct Codec<std::unordered_set<T, H, E, A>> : SeqCodec<std::unordered_set<T, H, E, A>> {};
template <class T, class L, class A>
struct Codec<std::set<T, L, A>> : SeqCodec<std::set<T, L, A>> {};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string_view expecting() { return texts::a_pair; }
  // Exactly two elements. Each step runs while ok still holds, so the first failure is the one
  // reported and close() is reached either way. [] fails with length 0 and [1] with length 1.
  static bool read(TextReader& r, std::pair<A, B>& out) {
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) return r.fail_peek(texts::eof_value);
      return r.invalid_type(texts::a_pair);
    }
    if (!r.open()) return false;
    bool first = true, has = false;
    bool ok = r.next_element(first, has);
    if (ok && !has) ok = r.fail_late(texts::invalid_length(0, texts::a_pair));
    if (ok) ok = Codec<A>::read(r, out.first);
    if (ok) ok = r.next_element(first, has);
    if (ok && !has) ok = r.fail_late(texts::invalid_length(1, texts::a_pair));
    if (ok) ok = Codec<B>::read(r, out.second);
    r.close();
    if (!ok) {
      r.end_after_error(']');
      return r.fix_position();
    }
    // A third element is not counted here: end_seq() refuses it as trailing characters.
    return r.end_seq();
  }
  static bool read_value(const Value& v, std::pair<A, B>& out, std::string& err) {
    const auto* a = v.array();
    if (!a) {
      err = texts::invalid_type(found_text(v), texts::a_pair);
      return false;
    }
    if (a->size() < 2) {
      // With a single element, a fault in that element is reported ahead of the wrong length,
      // which is the order the text path gives.
      if (!a->empty() && !Codec<A>::read_value((*a)[0], out.first, err)) return false;
      err = texts::invalid_length(a->size(), texts::a_pair);
      return false;
    }
    if (!Codec<A>::read_value((*a)[0], out.first, err)) return false;
    if (!Codec<B>::read_value((*a)[1], out.second, err)) return false;
    // Checked after both elements were read, so an element of the wrong type is reported before
    // the surplus. Unlike the text path, the size is known and goes into the message.
    if (a->size() > 2) {
      err = texts::invalid_length(a->size(), texts::fewer_elements);
      return false;
    }
    return true;
  }
  static void write(const std::pair<A, B>& v, std::string& out) {
    out += '[';
    Codec<A>::write(v.first, out);
    out += ',';
    Codec<B>::write(v.second, out);
    out += ']';
  }
};

// Maps keyed by text (a repeated key keeps the later value) or by an unsigned 64-bit integer
// written as decimal digits inside quotes.
template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using T = typename M::mapped_type;
  // The two key types have separate reading and writing branches; a third type would fall into the
  // integer branch, so it is refused at compile time.
  static_assert(std::is_same_v<K, std::string> || std::is_same_v<K, std::uint64_t>);
  static std::string_view expecting() { return texts::a_map; }

  static bool numeric_key(TextReader& r, std::uint64_t& key) {
    // At the key's opening quote.
    r.eat();
    int c = r.peek();
    // Tested with peek(), not peek_ws(), so a space after the quote is refused before the integer
    // codec could skip it.
    if (!(c == '-' || (c >= '0' && c <= '9'))) return r.fail_here(texts::expected_numeric_key);
    if (!Codec<std::uint64_t>::read(r, key)) return false;
    // The number must run up to the closing quote: "12" passes, while "12a" and "12 " stop here.
    if (r.peek() != '"') return r.fail_peek(texts::expected_quote);
    r.eat();
    return true;
  }
  // Kept apart from read() so that it can return at a failure while read() still closes the level.
  static bool read_entries(TextReader& r, M& out) {
    bool first = true;
    for (;;) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        std::string_view k;
        bool has = false;
        if (!r.next_key(first, has, k)) return false;
        if (!has) return true;
        // Copied before the colon and the value are read, since the value may reuse the buffer
        // that k refers to.
        key.assign(k);
      } else {
        // Keys of an integer map are read by the number rules, not as strings.
        int c = r.peek_ws();
        // Left unconsumed for end_map(), as next_key() does on the text-key branch.
        if (c == '}') return true;
        if (!first) {
          if (c != ',') {
            if (c < 0) return r.fail_peek(texts::eof_object);
            return r.fail_peek(texts::expected_object_comma);
          }
          r.eat();
          c = r.peek_ws();
        } else if (c < 0) {
          return r.fail_peek(texts::eof_object);
        }
        first = false;
        // A brace here follows a comma, because one without a comma returned at the top of the
        // loop.
        if (c == '}') return r.fail_peek(texts::trailing_comma);
        if (c < 0) return r.fail_peek(texts::eof_value);
        if (c != '"') return r.fail_peek(texts::key_must_be_string);
        if (!numeric_key(r, key)) return false;
      }
      if (!r.colon()) return false;
      T v{};
      if (!Codec<T>::read(r, v)) return false;
      // Both key types replace on repetition: {"1":2,"1":3} gives 3 for key 1. A record differs,
      // since it refuses a repeated declared key.
      out.insert_or_assign(std::move(key), std::move(v));
    }
  }
  static bool read(TextReader& r, M& out) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) return r.fail_peek(texts::eof_value);
      return r.invalid_type(texts::a_map);
    }
    if (!r.open()) return false;
    out.clear();
    bool ok = read_entries(r, out);
    r.close();
    if (!ok) {
      r.end_after_error('}');
      return r.fix_position();
    }
    return r.end_map();
  }
  static bool read_value(const Value& v, M& out, std::string& err) {
    const auto* o = v.object();
    if (!o) {
      err = texts::invalid_type(found_text(v), texts::a_map);
      return false;
    }
    out.clear();
    for (const auto& [k, e] : *o) {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = k;
      } else {
        // The first byte is tested before parsing, so that an empty key or one such as true gets
        // the numeric-key message rather than being judged as some other JSON value.
        if (k.empty() || !(k[0] == '-' || (k[0] >= '0' && k[0] <= '9'))) {
          err = std::string(texts::expected_numeric_key);
          return false;
        }
        // The key's text is parsed as a small JSON document: "12" becomes the number 12. Text
        // after the number makes the parse fail, and the message is then the missing quote that
        // numeric_key() would report.
        auto parsed = parse_value(k);
        if (!parsed || !Codec<std::uint64_t>::read_value(*parsed, key, err)) {
          // When the parse worked but the number does not fit, err already holds the integer
          // codec's message and is kept.
          if (!parsed) err = std::string(texts::expected_quote);
          return false;
        }
      }
      T x{};
      if (!Codec<T>::read_value(e, x, err)) return false;
      out.insert_or_assign(std::move(key), std::move(x));
    }
    return true;
  }
  static void write(const M& v, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      if constexpr (std::is_same_v<K, std::string>) {
        write_string(k, out);
      } else {
        // JSON keys must be strings, so the digits are quoted: key 7 is written as "7", the form
        // numeric_key() reads.
        out += '"';
        write_u64(k, out);
        out += '"';
      }
      out += ':';
      Codec<T>::write(e, out);
    }
    out += '}';
  }
};
template <class K, class T, class H, class E, class A>
struct Codec<std::unordered_map<K, T, H, E, A>> : MapCodec<std::unordered_map<K, T, H, E, A>> {};
template <class K, class T, class L, class A>
struct Codec<std::map<K, T, L, A>> : MapCodec<std::map<K, T, L, A>> {};

// ---------------------------------------------------------------------------------------------
// Records.

template <class T>
struct is_optional : std::false_type {};
// Tells optional members by their type, so no flag is needed to make a member optional.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads a record from an object or from an array in member order, and writes the object form.
// Members are visited by index sequences over desc, so each step knows the member's type at
// compile time.
template <Record R>
struct Codec<R> {
  static constexpr auto desc = qm_record_desc(std::type_identity<R>{});
  static constexpr std::size_t N = decltype(desc)::size;
  // The mask of seen members has one bit per member in 64 bits; a further member would shift past
  // its end.
  static_assert(N <= 64, "a record holds at most 64 members");

  static std::string expecting() { return texts::struct_expecting(desc.name); }
  static std::string array_expecting() { return texts::struct_array_expecting(desc.name, N); }

  template <std::size_t I>
  static constexpr bool optional_member() {
    using F = std::tuple_element_t<I, decltype(desc.fields)>;
    return is_optional<typename F::Member>::value;
  }

  // Calls f.template operator()<I>() for the member whose key matches; -1 when none does.
  template <class F>
  static int match(std::string_view key, F&& f) {
    // The fold over || stops at the first equal key, so f runs at most once. f gets the index as a
    // template argument because each member may have a different type.
    int found = -1;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(desc.fields).key == key
                  ? (found = static_cast<int>(I), f.template operator()<I>(), true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<N>{});
    return found;
  }

  static bool read_object(TextReader& r, R& out) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
      std::string_view key;
      bool has = false;
      if (!r.next_key(first, has, key)) return false;
      if (!has) break;
      bool ok = true;
      int idx = match(key, [&]<std::size_t I>() {
        const auto& f = std::get<I>(desc.fields);
        // Tested before the value is read, so a repeated declared key fails even if both values
        // are the same. Repeated undeclared keys are not tracked. The message uses the
        // descriptor's key, not the view into the text.
        if (seen & (std::uint64_t{1} << I)) {
          ok = r.fail_late(texts::duplicate_field(f.key));
          return;
        }
        seen |= std::uint64_t{1} << I;
        ok = r.colon() &&
             Codec<typename std::decay_t<decltype(f)>::Member>::read(r, out.*(f.member));
      });
      // An undeclared member is skipped, yet its value must still be well-formed JSON.
      if (idx < 0) ok = r.colon() && r.skip_value();
      if (!ok) return false;
    }
    return finish_object(seen, out, [&](std::string e) { return r.fail_late(std::move(e)); });
  }

  // Shared by both object readers; fail is how each one records an error. The fold over && stops
  // at the first missing member in declaration order, so one name is reported even when several
  // are absent.
  template <class Fail>
  static bool finish_object(std::uint64_t seen, R& out, Fail&& fail) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((ok = finish_member<I>(seen, out, fail)) && ...);
    }
    (std::make_index_sequence<N>{});
    return ok;
  }
  template <std::size_t I, class Fail>
  static bool finish_member(std::uint64_t seen, R& out, Fail& fail) {
    if (seen & (std::uint64_t{1} << I)) return true;
    const auto& f = std::get<I>(desc.fields);
    // The member keeps what out already held, which is its initial value because the entry points
    // start from T{}. The test precedes the optional one, so an optional member with Default keeps
    // its initial value instead of becoming none.
    if (f.flags & Default) return true;
    if constexpr (optional_member<I>()) {
      (out.*(f.member)).reset();
      return true;
    } else {
      return fail(texts::missing_field(f.key));
    }
  }

  // Elements are matched to members by position. Elements beyond the last member are left for
  // end_seq() to refuse.
  static bool read_array(TextReader& r, R& out) {
    bool first = true, ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((ok =
                  [&] {
                    const auto& f = std::get<I>(desc.fields);
                    bool has = false;
                    if (!r.next_element(first, has)) return false;
                    if (!has) {
                      // The closing bracket is still unconsumed, so later members find no element
                      // either. With id, parentId and a Default limit, ["a",null] is complete, but
                      // ["a"] fails at parentId: being optional does not make a member omittable
                      // in this form.
                      if (f.flags & Default) return true;
                      return r.fail_late(texts::invalid_length(I, array_expecting()));
                    }
                    return Codec<typename std::decay_t<decltype(f)>::Member>::read(r,
                                                                                   out.*(f.member));
                  }()) &&
             ...);
    }
    (std::make_index_sequence<N>{});
    return ok;
  }

  static bool read(TextReader& r, R& out) {
    int c = r.peek_ws();
    if (c == '{') {
      if (!r.open()) return false;
      bool ok = read_object(r, out);
      r.close();
      if (!ok) {
        r.end_after_error('}');
        return r.fix_position();
      }
      return r.end_map();
    }
    // With NoArrayForm a list falls through to the type error below, like a number or a string.
    if (c == '[' && !(desc.options & NoArrayForm)) {
      if (!r.open()) return false;
      bool ok = read_array(r, out);
      r.close();
      if (!ok) {
        r.end_after_error(']');
        return r.fix_position();
      }
      return r.end_seq();
    }
    if (c < 0) return r.fail_peek(texts::eof_value);
    return r.invalid_type(expecting());
  }

  // The same rules as read(), applied to a parsed value: undeclared keys are ignored and absent
  // members go through finish_object(). There is no test for repeated keys here; a second
  // occurrence would overwrite the first.
  static bool read_value(const Value& v, R& out, std::string& err) {
    if (const auto* o = v.object()) {
      std::uint64_t seen = 0;
      for (const auto& [key, member] : *o) {
        bool ok = true;
        match(key, [&]<std::size_t I>() {
          const auto& f = std::get<I>(desc.fields);
          seen |= std::uint64_t{1} << I;
          ok = Codec<typename std::decay_t<decltype(f)>::Member>::read_value(member,
                                                                             out.*(f.member), err);
        });
        if (!ok) return false;
      }
      return finish_object(seen, out, [&](std::string e) {
        err = std::move(e);
        return false;
      });
    }
    if (const auto* a = v.array(); a && !(desc.options & NoArrayForm)) {
      bool ok = true;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((ok =
                    [&] {
                      const auto& f = std::get<I>(desc.fields);
                      // Running out of elements has the same meaning as in read_array(): fine for
                      // a Default member, a length error for others.
                      if (I >= a->size()) {
                        if (f.flags & Default) return true;
                        err = texts::invalid_length(I, array_expecting());
                        return false;
                      }
                      return Codec<typename std::decay_t<decltype(f)>::Member>::read_value(
                          (*a)[I], out.*(f.member), err);
                    }()) &&
               ...);
      }
      (std::make_index_sequence<N>{});
      if (!ok) return false;
      // Reached once the members have been read, so a bad element is reported before a surplus
      // one.
      if (a->size() > N) {
        err = texts::invalid_length(a->size(), texts::fewer_elements);
        return false;
      }
      return true;
    }
    err = texts::invalid_type(found_text(v), expecting());
    return false;
  }

  static void write(const R& v, std::string& out) {
    out += '{';
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            const auto& f = std::get<I>(desc.fields);
            const auto& m = v.*(f.member);
            if constexpr (optional_member<I>()) {
              // The test comes before the comma and before first changes, so a skipped member
              // leaves no stray comma. With id "a" and parentId none, the result is {"id":"a"}
              // with SkipNone and {"id":"a","parentId":null} without it.
              if ((f.flags & SkipNone) && !m) return;
            }
            if (!first) out += ',';
            first = false;
            write_string(f.key, out);
            out += ':';
            Codec<typename std::decay_t<decltype(f)>::Member>::write(m, out);
          }(),
          ...);
    }
    (std::make_index_sequence<N>{});
    out += '}';
  }
};

// ---------------------------------------------------------------------------------------------

template <class T>
std::expected<T, JsonError> read_json(std::string_view text) {
  TextReader r(text);
  // Value-initialised, so that Default members absent from the text have their initial values.
  T out{};
  // finish() runs just after a successful read; otherwise it could replace the first error with
  // one about the remaining text.
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto r = read_json<T>(text);
  // Wraps the positioned error in the library's Error; callers that need line and column as
  // numbers use read_json().
  if (!r) return std::unexpected(Error::json(std::move(r.error())));
  return std::move(*r);
}

template <class T>
Result<T> read_value(const Value& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read_value(v, out, err)) return fail(std::move(err));
  return out;
}

template <class T>
std::string write(const T& v) {
  std::string out;
  // A starting capacity, not a limit: longer output grows the string.
  out.reserve(128);
  Codec<T>::write(v, out);
  return out;
}

template <class T>
Result<T> read_arg(const Value& call, std::string_view command, std::string_view key) {
  const Value* v = call.find(key);
  // An absent argument is refused even when T is std::optional; an argument present as null reads
  // as none. Both failures here are wrapped with the key and command, so the caller sees which
  // argument was at fault.
  if (!v) return fail(texts::invalid_args(key, command, texts::missing_key(command, key)));
  T out{};
  std::string err;
  if (!Codec<T>::read_value(*v, out, err)) return fail(texts::invalid_args(key, command, err));
  return out;
}

}  // namespace quillmere::records
