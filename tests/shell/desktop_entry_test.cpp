// scripts/install-desktop-entry: the sonavox: URL scheme is registered for the user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and returns its standard output. The exit status is not
// passed on, and a command that cannot be started gives an empty string, so callers judge by the
// output or by the files left behind.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[1024];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(InstallDesktopEntry, RegistersTheProgramForSonavoxUrls) {
  const std::string source = SHELL_REPO_ROOT;
  std::string tmpl = (fs::temp_directory_path() / "desktop-entry.XXXXXX").string();
  // mkdtemp writes the generated name over the X's, so it needs the string's own writable buffer.
  fs::path root = ::mkdtemp(tmpl.data());
  // A folder name with characters the Exec key must escape.
  auto bin = root / "my apps $x";
  fs::create_directories(bin);
  { std::ofstream(bin / "Sonavox") << "#!/bin/sh\n"; }
  // The stream above was a temporary, so the file is already written and closed when it is made
  // executable.
  fs::permissions(bin / "Sonavox", fs::perms::owner_all);

  // Home, data and config all point into the temporary folder, so neither the script nor xdg-mime
  // touches the user's real settings.
  std::string env = "HOME=" + shell_quote(root.string()) + " XDG_DATA_HOME=" + shell_quote((root / "data").string()) +
                    " XDG_CONFIG_HOME=" + shell_quote((root / "config").string()) + " ";
  // The argument is the top folder, not the program, so the script has to find the program in the
  // folder below it.
  run(env + shell_quote(source + "/scripts/install-desktop-entry") + " " + shell_quote(root.string()) +
      " >/dev/null 2>&1");

  std::ifstream in(root / "data/applications/com.sonavox.app.desktop");
  std::stringstream entry;
  entry << in.rdbuf();
  EXPECT_NE(entry.str().find("MimeType=x-scheme-handler/sonavox;"), std::string::npos) << entry.str();
  // The file must hold two backslashes before the dollar sign: one escapes it inside the quoted
  // argument, the other escapes that backslash in the desktop file's string value. The blanks only
  // need the quotes.
  EXPECT_NE(entry.str().find("Exec=\"" + bin.string().replace(bin.string().find('$'), 1, "\\\\$") + "/Sonavox\" %u"),
            std::string::npos)
      << entry.str();
  // Asks the desktop's own tool in the same environment, which shows that the entry is also the
  // default handler and not just present.
  EXPECT_EQ(run(env + "xdg-mime query default x-scheme-handler/sonavox"), "com.sonavox.app.desktop\n");
  // With an error code the removal does not throw, so a failed cleanup cannot fail the test.
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(InstallDesktopEntry, APlainPathGoesInBareForXdgOpen) {
  // xdg-open splits Exec at blanks and would take quotes as part of the program's name.
  const std::string source = SHELL_REPO_ROOT;
  std::string tmpl = (fs::temp_directory_path() / "desktop-entry.XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  { std::ofstream(root / "Sonavox") << "#!/bin/sh\n"; }
  fs::permissions(root / "Sonavox", fs::perms::owner_all);
  std::string env = "HOME=" + shell_quote(root.string()) + " XDG_DATA_HOME=" + shell_quote((root / "data").string()) +
                    " XDG_CONFIG_HOME=" + shell_quote((root / "config").string()) + " ";
  // This time the argument is the program file itself, the other form the script accepts.
  run(env + shell_quote(source + "/scripts/install-desktop-entry") + " " + shell_quote((root / "Sonavox").string()) +
      " >/dev/null 2>&1");
  std::ifstream in(root / "data/applications/com.sonavox.app.desktop");
  std::stringstream entry;
  entry << in.rdbuf();
  // The line breaks on both sides pin the whole line, so quotes around the path would make the
  // search fail.
  EXPECT_NE(entry.str().find("\nExec=" + (root / "Sonavox").string() + " %u\n"), std::string::npos) << entry.str();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
