// Asks a loaded page for its start-up timings (kPageTimingJs) and prints them to the
// start-up timeline once they come; nothing when the timeline is off.
#pragma once

#include <string>

#include "platform/webview/gtk/impl.hpp"
#include "platform/webview/startup_trace.hpp"

namespace quillmere::webview {

inline void trace_page_timing(WebKitWebView* view) {
  if (!startup_trace_on()) return;
  webkit_web_view_call_async_javascript_function(
      view, kPageTimingJs.data(), static_cast<gssize>(kPageTimingJs.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* err = nullptr;
        GRef<JSCValue> v(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &err));
        if (!v) {
          std::string why = err ? err->message : "?";
          std::erase_if(why, [](char c) { return c == '"' || c == '\\' || c < ' '; });
          trace_page("{\"error\":\"" + why + "\"}");
          g_clear_error(&err);
          return;
        }
        trace_page(js_text(v.get()).value_or("null"));
      },
      nullptr);
}

}  // namespace quillmere::webview
