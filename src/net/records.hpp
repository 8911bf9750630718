// The JSON records of the API client: what the interface passes to its commands and what the
// service answers about upload sessions. WebResponse and HttpRequest are in net/request.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/request.hpp"
#include "records/record.hpp"

namespace quillmere::net {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Argument `req` of http_request: a request plus an optional Base64 body.
struct WebRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::string> bodyB64;
};
QM_RECORD_OPTS(WebRequest, records::NoArrayForm, QM_FIELD(method, "method"), QM_FIELD(url, "url"),
               QM_FIELD(headers, "headers"), QM_FIELD(body, "body"), QM_FIELD(bodyB64, "bodyB64"));

struct MultipartFilePart {
  std::string name;
  std::string filename;
  std::string mime;
  std::string dataB64;
};
QM_RECORD(MultipartFilePart, QM_FIELD(name, "name"), QM_FIELD(filename, "filename"),
          QM_FIELD(mime, "mime"), QM_FIELD(dataB64, "dataB64"));

// Argument `req` of http_request_multipart.
struct MultipartRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  HeaderPairs fields;
  std::vector<MultipartFilePart> files;
};
QM_RECORD(MultipartRequest, QM_FIELD(method, "method"), QM_FIELD(url, "url"),
          QM_FIELD(headers, "headers"), QM_FIELD(fields, "fields"), QM_FIELD(files, "files"));

// Argument `req` of http_upload_file.
struct UploadRequest {
  std::string url;
  std::string csrf;
  std::string headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::string ciphertextB64;
};
QM_RECORD(UploadRequest, QM_FIELD(url, "url"), QM_FIELD(csrf, "csrf"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(sizeBytes, "sizeBytes"),
          QM_FIELD(parentId, "parentId"), QM_FIELD(ciphertextB64, "ciphertextB64"));

// Argument `req` of http_upload_file_from_store.
struct UploadMeta {
  std::string url;
  std::string csrf;
  std::string headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::optional<std::string> opId;
};
QM_RECORD(UploadMeta, QM_FIELD(url, "url"), QM_FIELD(csrf, "csrf"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(sizeBytes, "sizeBytes"),
          QM_FIELD(parentId, "parentId"), QM_FIELD(opId, "opId"));

// Argument `req` of http_blob_replace.
struct BlobReplaceRequest {
  std::string url;
  std::string csrf;
  std::uint64_t sizeBytes = 0;
  std::string ciphertextB64;
  std::optional<std::string> headersBlob;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD(BlobReplaceRequest, QM_FIELD(url, "url"), QM_FIELD(csrf, "csrf"),
          QM_FIELD(sizeBytes, "sizeBytes"), QM_FIELD(ciphertextB64, "ciphertextB64"),
          QM_FIELD(headersBlob, "headersBlob"), QM_FIELD(expectedVersion, "expectedVersion"));

// Argument `req` of http_blob_replace_from_store.
struct BlobReplaceMeta {
  std::string url;
  std::string csrf;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> headersBlob;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD(BlobReplaceMeta, QM_FIELD(url, "url"), QM_FIELD(csrf, "csrf"),
          QM_FIELD(sizeBytes, "sizeBytes"), QM_FIELD(headersBlob, "headersBlob"),
          QM_FIELD(expectedVersion, "expectedVersion"));

// The body that opens an upload session; absent members are left out.
struct UploadSessionRequest {
  std::optional<std::string> headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::optional<std::string> opId;
  std::optional<std::string> replaces;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD(UploadSessionRequest, QM_FIELD(headersBlob, "headersBlob", records::SkipNone),
          QM_FIELD(sizeBytes, "sizeBytes"), QM_FIELD(parentId, "parentId", records::SkipNone),
          QM_FIELD(opId, "opId", records::SkipNone),
          QM_FIELD(replaces, "replaces", records::SkipNone),
          QM_FIELD(expectedVersion, "expectedVersion", records::SkipNone));

struct UploadDone {
  std::string id;
};
QM_RECORD(UploadDone, QM_FIELD(id, "id", records::Default));

// The service's answer on the session URLs; absent members read as "", 0 and no object.
struct UploadStatus {
  std::string id;
  std::uint64_t receivedBytes = 0;
  std::optional<UploadDone> done;
};
QM_RECORD(UploadStatus, QM_FIELD(id, "id", records::Default),
          QM_FIELD(receivedBytes, "receivedBytes", records::Default),
          QM_FIELD(done, "done", records::Default));

}  // namespace quillmere::net

namespace quillmere::net {
QM_RECORD(HttpRequest, QM_FIELD(method, "method"), QM_FIELD(url, "url"),
          QM_FIELD(headers, "headers"), QM_FIELD(body, "body"));
QM_RECORD(WebResponse, QM_FIELD(status, "status"), QM_FIELD(headers, "headers"),
          QM_FIELD(body, "body"));
}  // namespace quillmere::net
