#pragma once
// Override statics: values read once at setup from files in the app's local data folder and read
// later, without locking, by the engine-environment builder and the account code (the back-end
// addresses are in auth/addresses.hpp).
//
//   endpoint.txt                       -> auth::ENDPOINT_OVERRIDE       (https only, no trailing '/')
//   gates.txt                          -> auth::GATE_OVERRIDES          (allowed gate names only)
//   dataplane.txt, else .auto.txt      -> auth::DATA_ENDPOINT_OVERRIDE  (https only, no trailing '/')
//   jd.txt                             -> auth::JD_ID_OVERRIDE          (any non-empty text)
//
// A missing, unreadable or non-UTF-8 file counts as absent and is skipped without a message.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "once_cell/once_cell.hpp"

namespace auth {

using GatePairs = std::vector<std::pair<std::string, std::string>>;

extern OnceCell<std::string> ENDPOINT_OVERRIDE;
extern OnceCell<std::string> DATA_ENDPOINT_OVERRIDE;
extern OnceCell<std::string> JD_ID_OVERRIDE;
extern OnceCell<GatePairs> GATE_OVERRIDES;

}  // namespace auth

namespace overrides {

// The gates an operator may switch from gates.txt; also the order of the list printed in messages.
inline constexpr std::array<std::string_view, 7> ALLOWED_GATES = {"RAG_ENABLED",
                                                                  "DEDUP_NUDGE",
                                                                  "SPECULATE",
                                                                  "KDR_VISION_IN_HISTORY",
                                                                  "KDR_VISION_RECALL_ENABLED",
                                                                  "VELMORA_SESSION_ARCHIVE",
                                                                  "KDR_SESSION_ARCHIVE"};

struct GateParse {
  auth::GatePairs accepted;           // file order
  std::vector<std::string> rejected;  // file order: the name, or the whole trimmed line when malformed
};

// Lines split at LF (a CR before it dropped) and trimmed; empty and "#" lines skipped; split at the
// first '=' with both sides trimmed. Never fails.
GateParse parse_gate_overrides(std::string_view text, std::span<const std::string_view> allowed);

// Stores the pairs in auth::GATE_OVERRIDES; a second call leaves the first value.
void set_gate_overrides(auth::GatePairs pairs);

// One message of the override step, in the order it is written.
struct Message {
  enum class Stream { out, err };
  Stream stream;
  std::string text;  // without the line feed
};

// What the override files in one folder say, before anything is stored.
struct OverrideFiles {
  std::optional<std::string> endpoint;
  std::optional<auth::GatePairs> gates;  // only when at least one pair was accepted
  std::optional<std::string> data_endpoint;
  std::optional<std::string> jd_id;
  std::vector<Message> messages;
};

// Reads the four override files of `local_data_dir`, in the order endpoint, gates, data plane, jd.
OverrideFiles read_override_files(const std::filesystem::path& local_data_dir);

// Writes the messages to stdout / stderr in order and fills the one-time cells.
void apply(const OverrideFiles& files);

// The cleaning of endpoint.txt and the data-plane files: Unicode white space trimmed, then every
// trailing '/' removed.
std::string clean_address(std::string_view text);

}  // namespace overrides
