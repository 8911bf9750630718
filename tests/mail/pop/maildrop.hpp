// A scripted POP3 maildrop for the client and fetch tests, and the names both use.
#pragma once

#include <string>
#include <vector>

#include "mail/scripted_server.hpp"
#include "support/must.hpp"

namespace quillmere::mail::pop::testing {

using mail::testing::ScriptedConn;
using mail::testing::ScriptedServer;

// A server that logs in, answers UIDL with `listing` and each RETR with `messages[n]` (sent
// as written, terminator included), then reads QUIT.
inline ScriptedServer::Script maildrop(std::string listing, std::vector<std::string> messages) {
  return [listing, messages](ScriptedConn& c) {
    c.send("+OK hello\r\n");
    for (;;) {
      std::string line = c.read_line(30000);
      if (line.empty() || line.starts_with("QUIT")) return;
      if (line.starts_with("UIDL")) {
        c.send("+OK\r\n" + listing);
        if (!listing.ends_with(".\r\n")) return;  // cut short
      } else if (line.starts_with("RETR ")) {
        std::size_t n = std::stoul(line.substr(5));
        if (n == 0 || n > messages.size()) {
          c.send("-ERR no such message\r\n");
          continue;
        }
        c.send("+OK\r\n" + messages[n - 1]);
        if (!messages[n - 1].ends_with(".\r\n")) return;  // cut short: the connection closes
      } else c.send("+OK\r\n");
    }
  };
}

}  // namespace quillmere::mail::pop::testing

namespace quillmere::mail::pop {

using mail::testing::ScriptedConn;
using mail::testing::ScriptedServer;
using test_support::must;
using testing::maildrop;

}  // namespace quillmere::mail::pop
