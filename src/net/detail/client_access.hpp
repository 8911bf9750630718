// The transfer library's side of the API client (module internal): the settings every transfer
// handle takes, and the client's pool of drivers, lent one at a time.
//
//   Easy easy = detail::ClientAccess::new_easy(client);          // with the client's settings
//   if (easy == nullptr) return fail(...);
//   auto driver = detail::ClientAccess::lease_driver(client);   // back to the pool when it goes
//   if (!driver) return CURLE_OUT_OF_MEMORY;
//   curl_multi_add_handle(driver.get(), easy);
//
// A driver keeps its own connection cache: libcurl does not let two threads use one connection
// (an HTTP/2 one above all), so connections are pooled by driver and a lease is used by one
// thread, for one transfer, at a time. The client must outlive its leases.
#pragma once

#include <curl/curl.h>

#include <utility>

#include "net/detail/curl.hpp"
#include "net/http_client.hpp"

namespace quillmere::net::detail {

// A driver of the client's pool, given back to it when the lease goes (or cleaned up, when the
// pool already holds as many idle drivers as it keeps).
struct ClientAccess;

class DriverLease {
 public:
  DriverLease(DriverLease&& o) noexcept : client_(o.client_), multi_(std::move(o.multi_)) {}
  DriverLease& operator=(DriverLease&&) = delete;
  DriverLease(const DriverLease&) = delete;
  DriverLease& operator=(const DriverLease&) = delete;
  ~DriverLease();

  CURLM* get() const { return multi_.get(); }
  explicit operator bool() const { return multi_ != nullptr; }

 private:
  friend struct ClientAccess;
  DriverLease(HttpClient& client, Multi multi) : client_(&client), multi_(std::move(multi)) {}

  HttpClient* client_;
  Multi multi_;
};

struct ClientAccess {
  // A new transfer handle with the client's shared settings; empty when libcurl could not be set
  // up (the first one sets it up) or make one.
  static Easy new_easy(const HttpClient& client);
  // An idle driver of the pool, or a new one; empty when libcurl could not make one.
  static DriverLease lease_driver(HttpClient& client);
  // What a lease does when it goes.
  static void give_back(HttpClient& client, Multi multi);

 private:
  static void configure(const HttpClient& client, CURL* easy);
};

}  // namespace quillmere::net::detail
