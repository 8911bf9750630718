#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/log.hpp"
#include "base/secret.hpp"
#include "commands/args.hpp"
#include "commands/bodies.hpp"
#include "commands/runtime.hpp"
#include "commands/table.hpp"

namespace quillmere::commands {
using namespace quillmere::base;

namespace {

struct BodyTable {
  std::shared_mutex mu;
  std::vector<Body> bodies;
};

BodyTable& body_table() {
  static BodyTable* t = [] {
    auto* table = new BodyTable();
    table->bodies.resize(command_table().size());
    return table;
  }();
  return *t;
}

Body body_of(const CommandInfo& info) {
  auto& t = body_table();
  std::shared_lock lock(t.mu);
  return t.bodies[info.index];
}

void wipe_value(records::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) {
    secure_wipe(s->data(), s->size());
  } else if (auto* a = std::get_if<records::Value::Array>(&v.v)) {
    for (auto& e : *a) wipe_value(e);
  } else if (auto* o = std::get_if<records::Value::Object>(&v.v)) {
    for (auto& [k, e] : *o) wipe_value(e);
  }
}

// The parsed payload of one call: null for a raw-bytes body. A text that is not JSON (the host
// always sends JSON) counts as a payload without keys.
struct ParsedCall {
  records::Value value;
  bool bytes = false;
  bool sensitive = false;
  const records::Value* get() const { return bytes ? nullptr : &value; }
  ~ParsedCall() {
    if (sensitive) wipe_value(value);
  }
};

void parse(ParsedCall& call, Payload payload) {
  call.bytes = payload.bytes;
  if (payload.bytes) return;
  auto v = records::parse_value(payload.json);
  if (v) call.value = std::move(*v);
}

// Reads the arguments, runs the body and answers. Argument errors and the body's errors are
// answers; a panic or an exception is recorded in the log and answered "internal error".
void run(const CommandContext& ctx, const CommandInfo& info, const ParsedCall& call,
         ReplySink& sink) {
  try {
    Body body = body_of(info);
    if (!body) {
      sink.answer(Reply::failure(not_available_text(info.name)));
      return;
    }
    auto values = read_arguments(info, call.get(), ctx.app);
    if (!values) {
      sink.answer(Reply::failure(error_text(std::move(values.error()))));
      return;
    }
    Invocation inv(ctx, info, std::move(*values));
    auto reply = body(inv);
    if (!reply) {
      sink.answer(Reply::failure(error_text(std::move(reply.error()))));
      return;
    }
    sink.answer(std::move(*reply));
  } catch (const Panic&) {
    // The record is already in the log.
    sink.answer(Reply::failure("internal error"));
  } catch (const std::exception& e) {
    record_panic(e.what(), __FILE__, __LINE__);
    sink.answer(Reply::failure("internal error"));
  } catch (...) {
    record_panic(std::nullopt, __FILE__, __LINE__);
    sink.answer(Reply::failure("internal error"));
  }
}

// A task owns everything of its call: the name's row, a copy of the context and the payload.
struct Task {
  AppHandle* app;
  std::string window;
  const CommandInfo* info;
  std::string json;
  bool bytes;
  ReplySink sink;
};

}  // namespace

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_available_text(std::string_view command) {
  return "command " + std::string(command) + " is not available in this build";
}

Body bind_body(std::string_view command, Body body) {
  const CommandInfo* info = find_command(command);
  if (!info) QM_PANIC("binding a body to an unknown command");
  for (const ArgDecl& a : info->args) {
    if ((a.kind == ArgKind::Record || a.kind == ArgKind::RecordList) &&
        !has_record_reader(a.record) && body)
      QM_PANIC("binding a body before its record reader is registered");
  }
  auto& t = body_table();
  std::unique_lock lock(t.mu);
  std::swap(t.bodies[info->index], body);
  return body;
}

bool dispatch(const CommandContext& ctx, std::string_view name, Payload payload, ReplySink sink) {
  const CommandInfo* info = find_command(name);
  if (!info) {
    sink.answer(Reply::failure(not_found_text(name)));
    return false;
  }
  if (info->mode == Mode::Sync) {
    ParsedCall call;
    call.sensitive = info->sensitive;
    parse(call, payload);
    run(ctx, *info, call, sink);
    return true;
  }
  auto task = std::make_unique<Task>(
      Task{&ctx.app, ctx.window, info, std::string(payload.json), payload.bytes, std::move(sink)});
  runtime().workers().post([task = std::move(task)]() mutable {
    CommandContext tctx{*task->app, std::move(task->window)};
    {
      ParsedCall call;
      call.sensitive = task->info->sensitive;
      parse(call, Payload{task->json, task->bytes});
      if (task->info->sensitive) secure_wipe(task->json.data(), task->json.size());
      run(tctx, *task->info, call, task->sink);
    }
    // Never leave the page waiting, whatever happened above.
    if (!task->sink.answered()) task->sink.answer(Reply::failure("internal error"));
  });
  return true;
}

}  // namespace quillmere::commands
