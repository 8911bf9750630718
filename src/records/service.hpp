// Answers of the service's API, the upload session's records and the proxied-request result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.hpp"

namespace quillmere::records {

struct Bundle {
  std::string filesMutate;
};
QM_RECORD_KEYS(Bundle, filesMutate);

struct Created {
  std::string id;
};
QM_RECORD_KEYS(Created, id);

struct Quota {
  std::uint64_t usedBytes = 0;
  std::uint64_t limitBytes = 0;
  bool isReadOnly = false;
};
QM_RECORD_KEYS(Quota, usedBytes, limitBytes, isReadOnly);

struct Account {
  Quota quota;
};
QM_RECORD_KEYS(Account, quota);

struct Detail {
  std::string ciphertextBlob;
};
QM_RECORD_KEYS(Detail, ciphertextBlob);

struct DoneId {
  std::string id;
};
QM_RECORD_KEYS(DoneId, id);

struct SessionAnswer {
  std::string id;
  std::uint64_t receivedBytes = 0;
  std::optional<DoneId> done;
};
QM_RECORD_KEYS(SessionAnswer, (id, Default), (receivedBytes, Default), (done, Default));

// The body that opens an upload session; none members are left out.
struct UploadSessionRequest {
  std::optional<std::string> headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::optional<std::string> opId;
  std::optional<std::string> replaces;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD_KEYS(UploadSessionRequest, (headersBlob, SkipNone), sizeBytes, (parentId, SkipNone),
               (opId, SkipNone), (replaces, SkipNone), (expectedVersion, SkipNone));

// The result of every proxied request.
struct WebResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
QM_RECORD_KEYS(WebResponse, status, headers, body);

Result<Bundle> parse_csrf_bundle(std::string_view body);
Result<Created> parse_created(std::string_view body);
Result<Account> parse_account(std::string_view body);
Result<Detail> parse_detail(std::string_view body);
Result<SessionAnswer> parse_session_answer(std::string_view body);

// The encrypted content of a file answer without copying it when the JSON string holds no
// escape: the view points into body, or into storage when escapes had to be resolved.
Result<std::string_view> parse_detail_blob(std::string_view body, std::string& storage);

std::string serialize_upload_session_request(const UploadSessionRequest& r);
std::string serialize_web_response(const WebResponse& r);

// Builds a WebResponse from what the transport received: header names in lower case, values
// holding a byte other than tab or 0x20-0x7E left out, the body as lossy UTF-8.
WebResponse make_web_response(std::uint16_t status,
                              const std::vector<std::pair<std::string, std::string>>& raw_headers,
                              std::string_view body_bytes);

// The answer of an upload that the service reports as already finished: {"id":"..."}.
std::string finished_upload_body(const SessionAnswer& a);

}  // namespace quillmere::records
