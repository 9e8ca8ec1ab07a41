#pragma once
// The pure core of the launch-handler maintenance: reading a desktop entry's claim on the
// sonavox: scheme, writing our own entry, the applications folders of the XDG base-directory
// rules, and what to do with each claim.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boot_maintenance {

inline constexpr std::string_view kScheme = "sonavox";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/sonavox";
// The desktop-file id of the running copy's entry (scripts/install-desktop-entry writes the same).
inline constexpr std::string_view kEntryName = "com.sonavox.app.desktop";
inline constexpr std::string_view kProgramName = "Sonavox";

// One desktop entry that claims the scheme, and the program its Exec key runs (nothing when the
// entry has no Exec key or its quoting is malformed).
struct Claim {
  std::filesystem::path entry;
  std::optional<std::filesystem::path> program;
  bool operator==(const Claim&) const = default;
};

// The claim of a desktop entry's text: only keys of its [Desktop Entry] group count; the entry
// claims the scheme when its MimeType list holds x-scheme-handler/sonavox (MIME types compare
// without regard to ASCII case) and it is not Hidden=true.
std::optional<Claim> parse_claim(const std::filesystem::path& entry, std::string_view text);

// The program of an Exec value: its first argument after the string escapes (\s \n \t \r \\),
// the quoting rules (double quotes, inside which \" \` \$ \\ stand for the character) and "%%"
// for a percent sign. Nothing for an empty value, an unterminated quote or a bad escape inside
// quotes.
std::optional<std::string> exec_program(std::string_view exec);

// `program` as the first argument of an Exec value, written so that exec_program gives it back
// unchanged whatever characters it holds: in double quotes (escaped) only when it contains a
// reserved character, and a percent sign doubled.
std::string exec_argument(const std::filesystem::path& program);

// The entry template with its "@EXEC@" marker replaced by the quoted program.
std::string render_entry(std::string_view tmpl, const std::filesystem::path& program);

// The template of our entry (app/config/com.sonavox.app.desktop.in, built in).
std::string_view entry_template();

// The folders the XDG base-directory rules name for desktop entries, in lookup order: the user's
// ($XDG_DATA_HOME, else $HOME/.local/share) then each of $XDG_DATA_DIRS (else /usr/local/share
// and /usr/share), each joined with "applications". Relative entries are ignored, as the rules
// say. The user's folder comes first; it is missing when neither variable gives one.
struct XdgDirs {
  std::optional<std::filesystem::path> user;
  std::vector<std::filesystem::path> system;
};
XdgDirs application_dirs(const char* home, const char* data_home, const char* data_dirs);
XdgDirs application_dirs_from_environment();

// Whether the claim's entry is one of ours by its file name: the running copy's name, or that
// name's stem followed by "-" and anything (an older copy's entry).
bool ours_by_name(const std::filesystem::path& entry);

// What a stat of the claim's program found. Only "not found" makes a program missing: a folder we
// may not search says nothing about whether the program is there.
enum class ProgramState { present, missing, unknown };
ProgramState program_state(const std::filesystem::path& program);

enum class Decision {
  keep_foreign,    // not ours by file name and by program name
  keep_running,    // the running program's own entry
  keep_unchecked,  // ours, but its program is relative or could not be checked
  keep_present,    // ours, and its program exists
  remove_ghost,    // ours, and its program no longer exists
};
Decision decide(const Claim& claim, ProgramState state, const std::filesystem::path& running_program);

}  // namespace boot_maintenance
