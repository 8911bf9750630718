// Reading a call's arguments by the kinds its command declares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "commands/bodies.hpp"
#include "commands/table.hpp"
#include "records/json.hpp"

namespace quillmere::commands {

// Reads one value argument from the call's payload (call is null for a raw-bytes body). The
// error is the whole refusal text "invalid args `{key}` for command `{command}`: {reason}".
Result<ArgValue> read_value_arg(std::string_view command, const ArgDecl& arg,
                                const records::Value* call);

// Reads every argument in declaration order and stops at the first one that cannot be read.
Result<std::vector<ArgValue>> read_arguments(const CommandInfo& info, const records::Value* call,
                                             AppHandle& app);

// The holder refusal, which the start-up's registration of every holder rules out.
std::string holder_missing_text(std::string_view command, std::string_view key);

// True when a record reader is registered under the name.
bool has_record_reader(std::string_view name);

}  // namespace quillmere::commands
