// A GET to the service's API whose response body is handed over piece by piece instead of
// being kept whole, for downloads of any size in bounded memory.
//
//   auto status = net::stream_get(http, base + "/api/files/" + id, headers,
//       [&](std::span<const std::uint8_t> piece) -> Result<void> { return writer.add(piece); });
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "net/http_client.hpp"
#include "net/request.hpp"

namespace quillmere::net {

using BodySink = std::function<Result<void>(std::span<const std::uint8_t>)>;

// Sends the GET with the client's settings and its cookies for the URL (checked as an API
// URL). The body of an answer with a status in 200-299 goes to the sink, piece by piece; the
// body of any other answer is not read. Gives the status, or the failure (a sink's failure
// ends the transfer with that failure; a gap of more than the client's piece limit between
// two pieces, or no connection, gives UNREACHABLE).
Result<std::uint16_t> stream_get(HttpClient& client, std::string_view url, const Headers& headers,
                                 const BodySink& sink);

}  // namespace quillmere::net
