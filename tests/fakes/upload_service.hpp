// The file endpoints of the fake service: single multipart uploads and replacements, and
// resumable upload sessions under /api/files/uploads.
//
// Sessions follow the service's protocol: POST opens (201 with {"id","receivedBytes":0}),
// GET reports {"id","receivedBytes"}, PUT .../chunk?offset=N appends when N is the received
// count (200) and answers 409 with the count otherwise, POST .../complete finishes (200 with
// {"id": file id}), DELETE forgets. `intercept` can answer any request in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_service.hpp"

namespace quillmere::fakes {

class UploadService {
 public:
  struct Session {
    std::string id;
    std::string open_body;  // the JSON that opened it
    std::uint64_t received = 0;
    std::string content;  // what arrived, when content is kept
    bool completed = false;
  };
  struct Single {
    std::string method;
    std::string path;
    HeaderList headers;
    std::vector<FormPart> parts;  // empty when the body was no valid form
  };

  explicit UploadService(FakeService& service);

  // Answers a request instead of the protocol when it returns a value.
  void set_intercept(std::function<std::optional<Reply>(const Request&)> f);
  void keep_content(bool on);

  std::map<std::string, Session> sessions() const;
  std::vector<std::uint64_t> chunk_offsets() const;  // of every chunk the service accepted
  std::vector<std::string> deleted() const;
  std::vector<Single> singles() const;
  // Starts a session directly (as if an earlier run had opened it).
  std::string open_session(std::uint64_t received, std::string content = {});

 private:
  Reply handle(const Request& r);
  mutable std::mutex mutex_;
  std::function<std::optional<Reply>(const Request&)> intercept_;
  bool keep_ = true;
  int next_id_ = 1;
  std::map<std::string, Session> sessions_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::string> deleted_;
  std::vector<Single> singles_;
};

}  // namespace quillmere::fakes
