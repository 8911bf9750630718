// The JSON records of the API client's commands: the requests the interface passes to them.
// The answers (WebResponse, the upload session's) are in records/service.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/record.hpp"
#include "records/service.hpp"

namespace quillmere::records {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Argument `req` of http_request: a request plus an optional Base64 body.
struct WebRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::string> bodyB64;
};
// Read from a call by records::Codec<WebRequest> below.

struct MultipartFilePart {
  std::string name;
  std::string filename;
  std::string mime;
  std::string dataB64;
};
QM_RECORD_KEYS(MultipartFilePart, name, filename, mime, dataB64);

// Argument `req` of http_request_multipart.
struct MultipartRequest {
  std::string method;
  std::string url;
  HeaderPairs headers;
  HeaderPairs fields;
  std::vector<MultipartFilePart> files;
};
QM_RECORD_KEYS(MultipartRequest, method, url, headers, fields, files);

// Argument `req` of http_upload_file.
struct UploadRequest {
  std::string url;
  std::string csrf;
  std::string headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::string ciphertextB64;
};
QM_RECORD_KEYS(UploadRequest, url, csrf, headersBlob, sizeBytes, parentId, ciphertextB64);

// Argument `req` of http_upload_file_from_store.
struct UploadMeta {
  std::string url;
  std::string csrf;
  std::string headersBlob;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> parentId;
  std::optional<std::string> opId;
};
QM_RECORD_KEYS(UploadMeta, url, csrf, headersBlob, sizeBytes, parentId, (opId, Default));

// Argument `req` of http_blob_replace.
struct BlobReplaceRequest {
  std::string url;
  std::string csrf;
  std::uint64_t sizeBytes = 0;
  std::string ciphertextB64;
  std::optional<std::string> headersBlob;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD_KEYS(BlobReplaceRequest, url, csrf, sizeBytes, ciphertextB64, headersBlob,
               (expectedVersion, Default));

// Argument `req` of http_blob_replace_from_store.
struct BlobReplaceMeta {
  std::string url;
  std::string csrf;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> headersBlob;
  std::optional<std::int64_t> expectedVersion;
};
QM_RECORD_KEYS(BlobReplaceMeta, url, csrf, sizeBytes, headersBlob, (expectedVersion, Default));

// The plain object form of a WebRequest, for reading one from JSON text.
struct WebRequestText {
  std::string method;
  std::string url;
  HeaderPairs headers;
  std::optional<std::string> body;
  std::optional<std::string> bodyB64;
};
QM_RECORD_NAMED(WebRequestText, "WebRequest", NoArrayForm, QM_FIELD(method, "method"),
                QM_FIELD(url, "url"), QM_FIELD(headers, "headers"), QM_FIELD(body, "body"),
                QM_FIELD(bodyB64, "bodyB64"));

// A call's WebRequest is read in two passes over its object: bodyB64 first, then the request
// members (method, url, headers, body) in key order. A header pair longer than two elements
// names "2 elements in sequence". Objects only.
template <>
struct Codec<WebRequest> {
  static std::string expecting() { return texts::struct_expecting("WebRequest"); }
  static bool read(TextReader& r, WebRequest& out) {
    WebRequestText t;
    if (!Codec<WebRequestText>::read(r, t)) return false;
    out = {std::move(t.method), std::move(t.url), std::move(t.headers), std::move(t.body),
           std::move(t.bodyB64)};
    return true;
  }
  static bool read_header(const Value& v, std::pair<std::string, std::string>& out,
                          std::string& err) {
    const auto* a = v.array();
    if (!a) {
      err = texts::invalid_type(found_text(v), texts::a_pair);
      return false;
    }
    if (!a->empty() && !Codec<std::string>::read_value((*a)[0], out.first, err)) return false;
    if (a->size() < 2) {
      err = texts::invalid_length(a->size(), texts::a_pair);
      return false;
    }
    if (!Codec<std::string>::read_value((*a)[1], out.second, err)) return false;
    if (a->size() > 2) {
      err = texts::invalid_length(a->size(), "2 elements in sequence");
      return false;
    }
    return true;
  }
  static bool read_headers(const Value& v, HeaderPairs& out, std::string& err) {
    const auto* a = v.array();
    if (!a) {
      err = texts::invalid_type(found_text(v), texts::a_sequence);
      return false;
    }
    out.clear();
    out.reserve(a->size());
    for (const auto& e : *a) {
      std::pair<std::string, std::string> h;
      if (!read_header(e, h, err)) return false;
      out.push_back(std::move(h));
    }
    return true;
  }
  static bool read_value(const Value& v, WebRequest& out, std::string& err) {
    const auto* o = v.object();
    if (!o) {
      err = texts::invalid_type(found_text(v), expecting());
      return false;
    }
    if (auto it = o->find("bodyB64"); it != o->end()) {
      if (!Codec<std::optional<std::string>>::read_value(it->second, out.bodyB64, err))
        return false;
    } else {
      out.bodyB64.reset();
    }
    bool method = false, url = false, headers = false;
    out.body.reset();
    for (const auto& [key, member] : *o) {
      bool ok = true;
      if (key == "method") {
        method = true;
        ok = Codec<std::string>::read_value(member, out.method, err);
      } else if (key == "url") {
        url = true;
        ok = Codec<std::string>::read_value(member, out.url, err);
      } else if (key == "headers") {
        headers = true;
        ok = read_headers(member, out.headers, err);
      } else if (key == "body") {
        ok = Codec<std::optional<std::string>>::read_value(member, out.body, err);
      }
      if (!ok) return false;
    }
    const char* missing = !method ? "method" : !url ? "url" : !headers ? "headers" : nullptr;
    if (missing) {
      err = texts::missing_field(missing);
      return false;
    }
    return true;
  }
  static void write(const WebRequest& v, std::string& out) {
    Codec<WebRequestText>::write({v.method, v.url, v.headers, v.body, v.bodyB64}, out);
  }
};

// A request to the service as the API client sends it (also a command argument).
struct HttpRequest {
  std::string method;
  std::string url;  // absolute
  HeaderPairs headers;
  std::optional<std::string> body;
};
QM_RECORD_KEYS(HttpRequest, method, url, headers, body);

}  // namespace quillmere::records
