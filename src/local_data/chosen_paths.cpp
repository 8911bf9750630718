#include "local_data/chosen_paths.hpp"

#include <algorithm>
#include <optional>

namespace quillmere::local_data {

namespace fs = std::filesystem;

namespace {

// An absolute path without "." or ".." parts, or nothing.
std::optional<fs::path> plain_absolute(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path p(text);
  if (!p.is_absolute()) return std::nullopt;
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  return p.lexically_normal();
}

// Symbolic links resolved as far as the path exists; the rest kept as written.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  // A trailing separator of the outer path shows as an empty last part.
  return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

}  // namespace

void ChosenPaths::record(Choice how, std::string_view path) {
  auto plain = plain_absolute(path);
  if (!plain) return;
  auto resolved = resolve(*plain);
  if (!resolved) return;
  Access access = how == Choice::Save ? Access::Write : Access::Read;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.access == access && e.resolved == *resolved) return;
  entries_.push_back({access, std::move(*resolved)});
}

Result<fs::path> ChosenPaths::check(Access access, std::string_view path) const {
  auto refused = [&] { return fail("refusing a path the user did not choose: " + std::string(path)); };
  auto plain = plain_absolute(path);
  if (!plain) return refused();
  auto resolved = resolve(*plain);
  if (!resolved) return refused();
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.access != access) continue;
    // A save target is written exactly; what was picked to be read covers what lies beneath it.
    if (access == Access::Write ? *resolved == e.resolved : within(*resolved, e.resolved))
      return *resolved;
  }
  return refused();
}

void ChosenPaths::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

ChosenPaths& chosen_paths() {
  static ChosenPaths registry;
  return registry;
}

}  // namespace quillmere::local_data
