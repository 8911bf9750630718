// Every fixed text of the record reader and of the command-argument path, in one place. These
// words reach the interface and the logs, so they are part of the program's behaviour: do not
// reword them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::records::texts {

// Syntax errors of the text reader.
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view expected_quote = "expected `\"`";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view expected_numeric_key =
    "invalid value: expected key to be a number in quotes";

// Expecting texts of the plain value types.
inline constexpr std::string_view a_string = "a string";
inline constexpr std::string_view a_boolean = "a boolean";
inline constexpr std::string_view a_sequence = "a sequence";
inline constexpr std::string_view a_map = "a map";
inline constexpr std::string_view a_pair = "a tuple of size 2";
inline constexpr std::string_view fewer_elements = "fewer elements in array";

// Templates. What was found is one of the found_* texts below.
std::string missing_field(std::string_view key);    // "missing field `{}`"
std::string duplicate_field(std::string_view key);  // "duplicate field `{}`"
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
// "struct {}" and "struct {} with {} element(s)"
std::string struct_expecting(std::string_view name);
std::string struct_array_expecting(std::string_view name, std::size_t members);

// What a reading error names as found.
inline constexpr std::string_view found_null = "null";
inline constexpr std::string_view found_sequence = "sequence";
inline constexpr std::string_view found_map = "map";
std::string found_bool(bool b);                // boolean `true`
std::string found_integer(std::uint64_t v);    // integer `5`
std::string found_integer(std::int64_t v);     // integer `-5`
std::string found_float(double v);             // floating point `1.0`
std::string found_string(std::string_view s);  // string "x"
// The float layout used by found_float: the shortest digits that read back, plain decimal from
// 1e-5 up to below 1e16 with whole values ending in ".0" (1.0, 100.0, -0.0), exponent form
// outside that range (1e300, 1.8446744073709552e19, 2.5e-7).
std::string format_found_float(double v);

// The command surface's texts for arguments.
// "invalid args `{}` for command `{}`: {}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error);
// "command {} missing required key {}"
std::string missing_key(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the IPC call used a bytes payload"
std::string bytes_payload(std::string_view command, std::string_view key);

}  // namespace quillmere::records::texts
