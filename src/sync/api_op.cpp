// One outbox row as one request to the service's API.
#include <array>
#include <string>
#include <type_traits>
#include <variant>

#include "records/json.hpp"
#include "records/outbox.hpp"
#include "sync/push.hpp"

namespace quillmere::sync {
namespace {

// A URL is base, path, encoded id and suffix in turn: a "flag" row for id "m1" goes to
// /api/mailbox/messages/m1/flag.
struct Op {
  std::string_view kind;
  std::string_view method;
  std::string_view path;    // before the id
  std::string_view suffix;  // after the id
};

// "send" carries the row's payload as it is; every other kind names its id in the path and
// carries its payload record's one further member, if any, as the body.
constexpr std::array<Op, 12> kOps{{
    {"send", "POST", "/api/mailbox/send", ""},
    {"move", "PATCH", "/api/mailbox/messages/", ""},
    {"flag", "POST", "/api/mailbox/messages/", "/flag"},
    {"trash", "DELETE", "/api/mailbox/messages/", ""},
    {"unread", "POST", "/api/mailbox/messages/", "/mark-unread"},
    {"restore", "POST", "/api/mailbox/messages/", "/restore"},
    {"mark_read", "POST", "/api/mailbox/messages/", "/mark-read"},
    {"file_move", "PATCH", "/api/files/", ""},
    {"file_rename", "PATCH", "/api/files/", ""},
    {"file_trash", "DELETE", "/api/files/", ""},
    {"file_delete", "DELETE", "/api/files/", "/permanent"},
    {"file_restore", "POST", "/api/files/", "/restore"},
}};

// Matches the kind exactly. The pointer refers into the constant table, so it stays valid; an
// unknown kind gives nullptr.
const Op* find_op(std::string_view kind) {
  for (const Op& op : kOps)
    if (op.kind == kind) return &op;
  return nullptr;
}

// Builds a one-member object. An absent value is written as an explicit null, so a move without a
// parent sends {"parentId":null} rather than leaving the member out.
std::string member_body(std::string_view name, const std::optional<std::string>& value) {
  std::string out = "{";
  records::write_string(name, out);
  out += ':';
  if (value)
    records::write_string(*value, out);
  else
    out += "null";
  out += '}';
  return out;
}

}  // namespace

// The four retryable client errors must be tested before the general 4xx range, which would
// otherwise make them Permanent. What is neither 2xx nor 4xx is Transient: 404 is Permanent, while
// 302 and 503 are Transient.
PushOutcome classify_status(int status) {
  if (status >= 200 && status <= 299) return PushOutcome::Delivered;
  if (status == 401 || status == 408 || status == 425 || status == 429) return PushOutcome::Transient;
  if (status >= 400 && status <= 499) return PushOutcome::Permanent;
  return PushOutcome::Transient;
}

// Percent-encodes byte by byte, so that an id cannot add a path separator or start a query: "a/b?"
// becomes "a%2Fb%3F", and a two-byte UTF-8 character becomes two escapes.
std::string path_segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    // char may be signed; without the cast a byte of 0x80 or above could give a negative index
    // into the hex digits.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '~' || c == ':' || c == '@' || c == '.';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // "." and ".." are dot segments that a URL parser removes: encode them whole.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// Has three results: a request, an empty optional for a kind that is not in the table, and an
// error for a payload that does not parse. push_api_op treats the last two alike.
Result<std::optional<net::HttpRequest>> api_request_for(std::string_view base,
                                                        const CsrfTokens& tokens,
                                                        const store::OutboxRow& row) {
  // File operations and mailbox operations carry different CSRF tokens, chosen by the prefix of
  // the kind.
  const bool files = row.kind.size() >= 5 && row.kind.starts_with("file_");
  net::HttpRequest req;
  req.headers.emplace_back("X-CSRF-Token", files ? tokens.filesMutate : tokens.mailboxMutate);
  const Op* op = find_op(row.kind);
  if (!op) return std::optional<net::HttpRequest>{};
  req.method = std::string(op->method);
  req.url = std::string(base) + std::string(op->path);
  // The payload is passed on without being parsed here. The row's opId goes along as the
  // idempotency key, so repeated attempts of one row carry the same key.
  if (op->kind == "send") {
    req.headers.emplace_back("Idempotency-Key", row.opId);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = row.payloadJson;
    return std::optional<net::HttpRequest>(std::move(req));
  }
  auto payload = QM_TRY(records::parse_outbox_payload(row.kind, row.payloadJson));
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Every payload alternative must have an id member for this to compile. Alternatives not
        // named below leave the body unset.
        req.url += path_segment(p.id) + std::string(op->suffix);
        if constexpr (std::is_same_v<P, records::MovePayload>)
          req.body = member_body("parentId", p.parentId);
        else if constexpr (std::is_same_v<P, records::FlagPayload>)
          req.body = member_body("flag", p.flag);
        else if constexpr (std::is_same_v<P, records::RenamePayload>)
          req.body = member_body("headersBlob", p.headersBlob);
      },
      payload);
  // Requests without a body, such as "trash", get no Content-Type.
  if (req.body) req.headers.emplace_back("Content-Type", "application/json");
  return std::optional<net::HttpRequest>(std::move(req));
}

Result<PushOutcome> push_api_op(net::HttpClient& net, std::string_view base,
                                const CsrfTokens& tokens, const store::OutboxRow& row,
                                bool resumed) {
  auto req = api_request_for(base, tokens, row);
  // A payload that does not read now never will: holding the row would block the queue.
  if (!req || !*req) return PushOutcome::Permanent;
  // A failure to get any response is returned as an error, not as a PushOutcome.
  auto resp = QM_TRY(net::send_same_origin_request(net, **req));
  // Has to come before classify_status, which would call 404 and 410 Permanent. For a resumed row
  // they count as delivered, since the target being gone fits an earlier attempt that took effect.
  if (resumed && (resp.status == 404 || resp.status == 410)) return PushOutcome::Delivered;
  return classify_status(resp.status);
}

Result<CsrfTokens> fetch_csrf_tokens(net::HttpClient& net, std::string_view base) {
  net::HttpRequest req{"GET", std::string(base) + "/api/auth/csrf-token", {}, std::nullopt};
  auto resp = QM_TRY(net::send_same_origin_request(net, req));
  auto v = QM_TRY(records::parse_value(resp.body));
  const records::Value* m = v.find("mailboxMutate");
  const records::Value* f = v.find("filesMutate");
  // Both members must be present and be strings; one token alone is not accepted.
  if (!m || !f || !m->string() || !f->string()) return fail("no csrf token");
  return CsrfTokens{*m->string(), *f->string()};
}

}  // namespace quillmere::sync
