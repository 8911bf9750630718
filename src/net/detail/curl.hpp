// Owning handles for libcurl objects (module internal), on base::CHandle.
//
//   Easy easy(curl_easy_init());             // curl_easy_cleanup when it goes
//   HeaderList lines;
//   append_line(lines, "Expect:");
//
// Thread rules are libcurl's: an easy or multi handle is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/handle.hpp"

namespace quillmere::net {

using Easy = CHandle<CURL, curl_easy_cleanup>;
using Multi = CHandle<CURLM, curl_multi_cleanup>;
using ShareHandle = CHandle<CURLSH, curl_share_cleanup>;
using Mime = CHandle<curl_mime, curl_mime_free>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;

// Appends a line to the list; a line libcurl cannot take leaves the list as it was.
void append_line(HeaderList& list, const std::string& line);

}  // namespace quillmere::net
