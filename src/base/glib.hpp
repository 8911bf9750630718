// Owning handles for GLib objects, strings and times (see handle.hpp). Only for modules that
// link GLib.
#pragma once

#include <glib-object.h>

#include "base/handle.hpp"

namespace quillmere::base {

// One reference of a GObject (or of any type derived from it).
template <class T>
using GRef = CHandle<T, g_object_unref>;
// A string GLib allocated.
using GText = CHandle<char, g_free>;
using GTime = CHandle<GDateTime, g_date_time_unref>;
using GErrorRef = CHandle<GError, g_error_free>;
using GBytesRef = CHandle<GBytes, g_bytes_unref>;
using GVariantRef = CHandle<GVariant, g_variant_unref>;
using GUriRef = CHandle<GUri, g_uri_unref>;
// A null-terminated array of strings GLib allocated (g_strfreev).
using GTextList = CHandle<gchar*, g_strfreev>;

}  // namespace quillmere::base
