// Which FreeType the server runs with: one error record at start-up when the
// loaded one cannot draw colour glyphs, and an installed server that loads
// the FreeType installed beside it rather than one in the build tree.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_client.hpp"

namespace morvane::test {
namespace {

namespace fs = std::filesystem;

// Reads the server's start-up reply, ends it with Exit and returns its
// standard error.
std::string run_to_exit(ServerProcess& server) {
  auto reply = server.read_bytes(server.reply_fd(), 4);
  EXPECT_TRUE(reply.ok()) << reply.error().to_string() << "\n" << server.stderr_text();
  (void)server.send(ControlCommand{Exit{}});
  auto status = server.wait();
  EXPECT_TRUE(status.has_value() && status->is_exit(0))
      << (status ? status->to_string() : "did not end") << "\n" << server.stderr_text();
  return server.stderr_text();
}

// The file a running process mapped for `library`, empty if none.
std::string mapped_file(pid_t pid, std::string_view library) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(library, slash) != std::string::npos) return line.substr(slash);
  }
  return {};
}

TEST(FreeTypeAtStartUp, AFreeTypeWithoutColourGlyphsIsNamedInOneErrorRecord) {
  if (MORVANE_SYSTEM_FREETYPE_COLRV1) GTEST_SKIP() << "the system's FreeType draws colour glyphs";
  ServerOptions options;
  // Loaded ahead of the one the server was linked with, as an
  // LD_LIBRARY_PATH or a lost run path would.
  options.env = {{"LD_PRELOAD", MORVANE_SYSTEM_FREETYPE}};
  ServerProcess server(options);
  const std::string text = run_to_exit(server);
  const std::string head = " ERROR morvane_aja_server::text > FreeType ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find("cannot draw colour glyphs"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "more than one line:\n" << text;
}

TEST(FreeTypeAtStartUp, TheInstalledServerLoadsTheFreeTypeInstalledBesideIt) {
  char pattern[] = "/tmp/morvane-install-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path prefix = pattern;
  // Declared before the server, so the server ends before its prefix goes.
  struct RemoveAtEnd {
    fs::path path;
    ~RemoveAtEnd() { fs::remove_all(path); }
  } remove_prefix{prefix};
  const std::string log = (prefix / "install.log").string();
  const std::string command = "'" MORVANE_CMAKE_COMMAND "' --install '" MORVANE_BUILD_DIR "' --prefix '" +
                              prefix.string() + "' > '" + log + "' 2>&1";
  const int installed = std::system(command.c_str());
  std::stringstream install_log;
  install_log << std::ifstream(log).rdbuf();
  ASSERT_EQ(installed, 0) << install_log.str();

  ServerOptions options;
  options.server_path = (prefix / "bin" / "morvane_aja_server").string();
  options.env = {{"LD_LIBRARY_PATH", std::nullopt}, {"LD_PRELOAD", std::nullopt}};
  ServerProcess server(options);
  auto reply = server.read_bytes(server.reply_fd(), 4);
  ASSERT_TRUE(reply.ok()) << reply.error().to_string() << "\n" << server.stderr_text();
  const std::string freetype = mapped_file(server.pid(), "libfreetype.so");
  if (MORVANE_INSTALLS_FREETYPE) {
    EXPECT_EQ(freetype.rfind((prefix / "lib").string(), 0), 0u)
        << "loaded " << freetype << "\n" << install_log.str();
  }
  (void)server.send(ControlCommand{Exit{}});
  ASSERT_TRUE(server.wait().has_value());
  // No complaint about colour glyphs.
  EXPECT_EQ(server.stderr_text(), "");
}

}  // namespace
}  // namespace morvane::test
