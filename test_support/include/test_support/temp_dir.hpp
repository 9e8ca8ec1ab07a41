#pragma once
// A private temporary folder per test, and whole-file reads and writes inside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Made under the system's temporary folder with a name that starts with `prefix`; removed with
// everything in it when the object goes, its permissions restored first so that a test that
// locked a part of it away still leaves nothing behind. Throws when the folder cannot be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "sonavox-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return m_path / sub; }

 private:
  std::filesystem::path m_path;
};

// The whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's content, making its folders first.
void write_file(const std::filesystem::path& path, std::string_view text);

// Splits text into lines (without their line feeds).
std::vector<std::string> lines_of(std::string_view text);

}  // namespace test_support
