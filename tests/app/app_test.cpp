// The real executable under a virtual display: the main window with the embedded page, the exit
// when it closes, start-up without a log, and a start-up that fails; and the libraries it has
// loaded before main().
#include <elf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "desktop_support.hpp"

namespace {

using namespace qmtest;

// Writes the pixels as a PNG when QM_TEST_SHOT names a file (to look at a failing run).
void maybe_save(const std::vector<std::uint32_t>& px, XClient::Size s) {
  const char* path = std::getenv("QM_TEST_SHOT");
  if (!path || px.empty()) return;
  std::string raw;
  for (int y = 0; y < s.height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < s.width; ++x) {
      std::uint32_t p = px[static_cast<std::size_t>(y * s.width + x)];
      raw.push_back(static_cast<char>(p >> 16));
      raw.push_back(static_cast<char>(p >> 8));
      raw.push_back(static_cast<char>(p));
    }
  }
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  z.resize(n);
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    std::string td = type + data;
    return be(static_cast<std::uint32_t>(data.size())) + td +
           be(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()),
                                               static_cast<uInt>(td.size()))));
  };
  std::string ihdr = be(static_cast<std::uint32_t>(s.width)) +
                     be(static_cast<std::uint32_t>(s.height)) + std::string("\x08\x02\0\0\0", 5);
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                        << chunk("IHDR", ihdr) << chunk("IDAT", z)
                                        << chunk("IEND", "");
}

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    env_ = desktop_env(tmp_.path(), x_);
  }
  fs::path log_file() const {
    return tmp_.path() / "state" / "com.quillmere.desktop" / "logs" / "app.log";
  }

  // Waits for the main window and for its page to be painted.
  std::optional<::Window> wait_for_main(XClient& xc, std::vector<std::uint32_t>* shot = nullptr) {
    std::optional<::Window> main;
    bool painted = wait_for([&] {
      main = xc.find_window("Quillmere");
      if (!main || !xc.viewable(*main)) return false;
      XClient::Size s;
      auto px = xc.pixels(*main, s);
      if (distinct_colours(px) < 3) return false;
      if (shot) *shot = std::move(px);
      maybe_save(shot ? *shot : px, s);
      return true;
    }, 90s, 100ms);
    if (!painted) {
      XClient::Size s;
      std::size_t colours = main ? distinct_colours(xc.pixels(*main, s)) : 0;
      std::fprintf(stderr, "main window: found=%d viewable=%d colours=%zu\n", main ? 1 : 0,
                   main && xc.viewable(*main) ? 1 : 0, colours);
    }
    return painted ? main : std::nullopt;
  }

  Xvfb x_;
  TempDir tmp_;
  std::map<std::string, std::string> env_;
};

TEST_F(DesktopApp, MainWindowShowsTheEmbeddedPageAndClosingItEndsTheApplication) {
  Child app(QM_DESKTOP_EXE, env_, tmp_.path());
  XClient xc;
  ASSERT_TRUE(xc.ok());
  std::vector<std::uint32_t> px;
  auto main = wait_for_main(xc, &px);
  ASSERT_TRUE(main) << "no painted main window; stderr: " << app.err();
  auto size = xc.size(*main);
  EXPECT_EQ(size.width, 1100);
  EXPECT_EQ(size.height, 720);
  // The page is painted, not a blank surface: no colour covers nearly the whole window.
  std::map<std::uint32_t, std::size_t> counts;
  for (auto p : px) ++counts[p];
  std::size_t top = 0;
  for (auto& [c, n] : counts) top = std::max(top, n);
  EXPECT_LT(top, px.size() * 995 / 1000);
  // The OpenPGP, MIME and drive libraries (and what they pull in) wait for their first call: a
  // start that loaded one of them has a call that binds to it directly, outside its stubs.
  const std::string maps = read_file(fs::path("/proc") / std::to_string(app.pid()) / "maps");
  ASSERT_NE(maps.find("libwebkit2gtk"), std::string::npos);
  for (const char* lib : {"librnp.so", "libbotan", "libgmime", "libgpgme", "libfuse3.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib << " was loaded at start";

  xc.request_close(*main);
  auto code = app.wait(20s);
  ASSERT_TRUE(code) << "the application did not exit";
  EXPECT_EQ(*code, 0);

  // The close runs the quit decision, then the exit request of the last window runs it again.
  std::string log = read_file(log_file());
  std::vector<std::string> expected = {
      "START Quillmere 2026.1110.13",     "window close requested: main",
      "quit: detaching the drive, wiping the key", "window destroyed: main",
      "exit requested code=None",         "quit: detaching the drive, wiping the key",
      "exit"};
  std::size_t at = 0;
  for (const auto& line : expected) {
    auto found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found + line.size();
  }
}

TEST_F(DesktopApp, StartsWithoutAWritableLogDirectory) {
  // A regular file where the state folder should be: no log can be made (root ignores modes).
  std::ofstream(tmp_.path() / "state-file") << "x";
  env_["XDG_STATE_HOME"] = (tmp_.path() / "state-file").string();
  Child app(QM_DESKTOP_EXE, env_, tmp_.path());
  XClient xc;
  ASSERT_TRUE(xc.ok());
  ASSERT_TRUE(wait_for_main(xc)) << "stderr: " << app.err();
  app.signal(SIGTERM);
  auto code = app.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

#if QM_TEST_HOOKS
TEST_F(DesktopApp, FailingApiClientEndsTheStartWithCode101BeforeAnyWindow) {
  env_["QM_TEST_FAIL_HTTP_CLIENT"] = "1";
  Child app(QM_DESKTOP_EXE, env_, tmp_.path());
  auto code = app.wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
  EXPECT_NE(app.err().find("failed to build HTTP client"), std::string::npos) << app.err();
  EXPECT_FALSE(fs::exists(log_file()));
  XClient xc;
  EXPECT_FALSE(xc.find_window("Quillmere"));
}
#endif

// The libraries an executable has loaded before its main() (its DT_NEEDED entries), read from
// its section headers; empty when the file is not a 64-bit ELF file with a dynamic section.
std::vector<std::string> needed_libraries(const std::string& exe) {
  std::ifstream f(exe, std::ios::binary);
  auto read = [&](std::uint64_t at, void* out, std::size_t n) {
    f.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(f.read(static_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  Elf64_Ehdr eh{};
  if (!read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return {};
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!read(eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return {};
  std::vector<std::string> out;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNAMIC || sh.sh_link >= sections.size()) continue;
    std::vector<Elf64_Dyn> dyn(sh.sh_size / sizeof(Elf64_Dyn));
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    std::string names(strtab.sh_size, '\0');
    if (!read(sh.sh_offset, dyn.data(), dyn.size() * sizeof(Elf64_Dyn)) ||
        !read(strtab.sh_offset, names.data(), names.size()))
      return {};
    for (const Elf64_Dyn& d : dyn)
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < names.size()) out.emplace_back(names.c_str() + d.d_un.d_val);
  }
  return out;
}

#if defined(__x86_64__)
// The libraries of the stubs in app/deferred are loaded on their first call, not before main(): a
// call into one of them that binds directly (a function missing from its list) names the library
// in the executable again, and every start pays for it and for the libraries it pulls in (the
// HTTP library's dozen cost 10-14 ms here). The maps check of the first test sees only what the
// start has not loaded yet by the time the window shows; the HTTP library is by then.
TEST(DesktopExecutable, NamesNoLibraryOfTheDeferredStubs) {
  const auto needed = needed_libraries(QM_DESKTOP_EXE);
  ASSERT_TRUE(std::any_of(needed.begin(), needed.end(),
                          [](const std::string& n) { return n.starts_with("libwebkit2gtk"); }))
      << "the executable's needed libraries were not read";
  for (const std::string& n : needed)
    for (const char* lib : {"librnp.so", "libgmime", "libfuse3.so", "libcurl"})
      EXPECT_FALSE(n.starts_with(lib)) << n << " is loaded before main()";
}
#endif

TEST(DesktopEntry, PassesDesktopFileValidate) {
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed";
  std::string cmd = std::string("desktop-file-validate ") + QM_DESKTOP_ENTRY + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "");
}

}  // namespace
