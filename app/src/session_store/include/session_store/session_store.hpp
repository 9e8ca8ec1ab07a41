#pragma once
// Local records of live calls: per session, turns.jsonl (one line per answered turn) and
// transcript.jsonl (one line per final transcript segment) in <app data>/sessions/<session id>/.
// The native side stores and returns text; it never parses the records.
//
// Records hold private call content: the sessions folders are 0700 and the files 0600.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace session_store {

using base::Json;
using base::Result;

// Keeps ASCII letters, digits, "-" and "_" in order and stops after 80 kept characters, so no id
// can name anything outside its own folder. May return "".
std::string sanitize_session_id(std::string_view id);

// Splits a records file into its non-empty lines, each without "\n" or the "\r" before it.
std::vector<std::string> split_record_lines(std::string_view text);

enum class Record { turn, transcript };

// Appends `text` (plus "\n" when it lacks one) to the session's records file and answers the
// file's path. `app_data_dir` is the shell's answer for the app data folder.
Result<std::string> append_record(const Result<std::filesystem::path>& app_data_dir, Record kind,
                                  std::string_view session_id, std::string_view text);

// The session's turn lines in file order; a session never written answers an empty list.
Result<std::vector<std::string>> load_turns(const Result<std::filesystem::path>& app_data_dir,
                                            std::string_view session_id);

// The commands `persist_turn`, `persist_transcript` and `load_persisted_turns`.
Result<Json> persist_turn(const shell::AppHandlePtr& app, const std::string& session_id, const std::string& turn_json);
Result<Json> persist_transcript(const shell::AppHandlePtr& app, const std::string& session_id,
                                const std::string& line_json);
Result<Json> load_persisted_turns(const shell::AppHandlePtr& app, const std::string& session_id);

}  // namespace session_store
