// Build step: writes the C++ source of generated_app_context() from the configuration file, the
// update public key, the update host and the front-end files (each Brotli-compressed).
//   generate_context OUT.cpp CONFIG.json PUBKEY_FILE UPDATE_HOST KEY=FILE...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

namespace {

// One front-end file: key is the path it is served under, starting with "/", and file is where its
// bytes are read from at build time.
struct Input { std::string key, file; };

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  // The library's bound covers the worst case, where the output is larger than the input. An empty
  // input still gives a non-empty stream, so the array generated from it has at least one element.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, which the
  // resize below cuts the buffer to.
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal (escapes everything outside printable ASCII and the quote characters).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f && c != '?') out += static_cast<char>(c);
    else {
      // An octal escape ends after three digits, so a digit that follows in the text cannot be
      // absorbed: a newline and then "7" becomes \0127 and still reads as two characters. A hex
      // escape would have no such limit. Question marks take this road too, as \077, so no
      // trigraph can form.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Turns bytes into the definition of a constant array, 24 values to a line. The cast to unsigned
// char keeps values in 0 to 255; a negative number in the braces would be a narrowing error in the
// generated source.
std::string bytes_array(const std::string& name, const std::string& data) {
  std::string out = "alignas(8) const std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out += "\n  ";
    out += std::to_string(static_cast<unsigned char>(data[i])) + ",";
  }
  return out + "\n};\n";
}

// Builds a braced list such as {"main", "settings", }; C++ accepts the trailing comma, and an
// empty list gives {}. An item that is not a string throws and ends the build step.
std::string strings(const nlohmann::json& list) {
  std::string out = "{";
  for (const auto& item : list) out += literal(item.get<std::string>()) + ", ";
  return out + "}";
}

// The fallback counts only when the key is absent; a key holding something other than a boolean
// throws.
std::string boolean(const nlohmann::json& w, const char* key, bool fallback) {
  return w.value(key, fallback) ? "true" : "false";
}

// Emits one window as a block of its own, so that each window can reuse the variable name w. Only
// label and url are required, since at() throws without them; the other settings have defaults.
std::string window_config(const nlohmann::json& w) {
  std::ostringstream s;
  s << "  {\n    shell::WindowConfig w;\n"
    << "    w.label = " << literal(w.at("label")) << ";\n"
    << "    w.url = " << literal(w.at("url")) << ";\n"
    << "    w.title = " << literal(w.value("title", "")) << ";\n"
    << "    w.x = " << w.value("x", 0.0) << "; w.y = " << w.value("y", 0.0) << ";\n"
    << "    w.width = " << w.value("width", 800.0) << "; w.height = " << w.value("height", 600.0) << ";\n"
    << "    w.min_width = " << w.value("min_width", 0.0) << "; w.min_height = " << w.value("min_height", 0.0) << ";\n";
  // Each name here is at once the JSON key, the field name written into the generated code and a
  // key of the defaults below. A new flag needs all of these, as a name without a default throws
  // at defaults.at.
  for (const char* key : {"center", "resizable", "maximizable", "minimizable", "closable", "decorations",
                          "transparent", "shadow", "always_on_top", "content_protected", "skip_taskbar",
                          "visible", "focus", "visible_on_all_workspaces"}) {
    static const nlohmann::json defaults = nlohmann::json::parse(R"({"center":false,"resizable":true,
      "maximizable":true,"minimizable":true,"closable":true,"decorations":true,"transparent":false,
      "shadow":true,"always_on_top":false,"content_protected":false,"skip_taskbar":false,"visible":true,
      "focus":true,"visible_on_all_workspaces":false})");
    s << "    w." << key << " = " << boolean(w, key, defaults.at(key).get<bool>()) << ";\n";
  }
  s << "    c.windows.push_back(std::move(w));\n  }\n";
  return s.str();
}

// Used for the public key, whose file may end in a newline that would otherwise become part of the
// generated literal.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// Collects the whole source in memory and touches the output only at the end, so bad arguments, a
// missing setting or an unreadable file leave an earlier output as it was.
int generate(int argc, char** argv) {
  // Five counts the program name and the four fixed arguments; a call without any assets is
  // accepted.
  if (argc < 5) {
    std::cerr << "usage: generate_context OUT.cpp CONFIG.json PUBKEY_FILE UPDATE_HOST KEY=FILE...\n";
    return 2;
  }
  const std::string out_path = argv[1];
  auto config = nlohmann::json::parse(read_file(argv[2]));
  auto pubkey = trim(read_file(argv[3]));
  const std::string update_host = argv[4];
  if (!update_host.starts_with("https://")) throw std::runtime_error("the update host must be an https:// address");

  std::vector<Input> inputs;
  for (int i = 5; i < argc; ++i) {
    std::string arg = argv[i];
    // The first "=" splits the argument, so a file path may contain one but a key cannot:
    // "/a.js=web/x=1.js" gives the key "/a.js" and the file "web/x=1.js".
    auto eq = arg.find('=');
    if (eq == std::string::npos || arg[0] != '/') throw std::runtime_error("bad asset argument: " + arg);
    inputs.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  // The generated table keeps this order, which its binary search depends on. Sorting also brings
  // equal keys side by side, which is what lets the adjacent_find below catch every duplicate.
  std::sort(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.key < b.key; });
  if (std::adjacent_find(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.key == b.key; }) != inputs.end())
    throw std::runtime_error("duplicate asset key");

  std::ostringstream src;
  src << "// Generated by app/config/gen/generate_context.cpp; edit app/config/app.json instead.\n"
      << "#include \"app_config/context.hpp\"\n\n#include <array>\n#include <cstdint>\n\nnamespace {\n\n";
  // The index after sorting names the array, and the table loop below uses the same index, so
  // inputs must not change between the two loops.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    src << "// " << inputs[i].key << "\n" << bytes_array("kAsset" + std::to_string(i), compress(read_file(inputs[i].file)));
  src << "\n// Sorted by key: the shell looks assets up by binary search.\nconst shell::Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < inputs.size(); ++i)
    src << "  {" << literal(inputs[i].key) << ", kAsset" << i << "},\n";
  // C++ has no arrays of size zero, so an empty table gets one placeholder row. The span written
  // further down takes its length from inputs.size(), here 0, and leaves that row out.
  if (inputs.empty()) src << "  {\"\", {}},\n";
  src << "};\n\n}  // namespace\n\nshell::Context generated_app_context() {\n  shell::Context c;\n";

  const auto& id = config.at("identity");
  src << "  c.identity = {" << literal(id.at("product_name")) << ", " << literal(id.at("main_binary")) << ", "
      << literal(id.at("version")) << ", " << literal(id.at("identifier")) << ", " << literal(id.at("authors"))
      << ", " << literal(id.at("description")) << "};\n";
  for (const auto& w : config.at("windows")) src << window_config(w);
  // Flattens each group into one grant per command: a group of three commands and two windows
  // yields three grants, each listing both windows.
  for (const auto& group : config.at("grants"))
    for (const auto& command : group.at("commands"))
      src << "  c.grants.push_back({" << literal(command) << ", " << strings(group.at("windows")) << "});\n";
  src << "  c.opener.allowed_scopes = " << strings(config.at("opener").at("allowed_scopes")) << ";\n";
  src << "  c.deep_link.schemes = " << strings(config.at("deep_link").at("schemes")) << ";\n";
  // Host and path are joined as they stand, so the slash between them has to come from one of the
  // two settings.
  src << "  c.updater.endpoints = {" << literal(update_host + config.at("updater").at("endpoint_path").get<std::string>())
      << "};\n";
  src << "  c.updater.pubkey = " << literal(pubkey) << ";\n";
  src << "  c.assets = std::span<const shell::Asset>(kAssets, " << inputs.size() << ");\n";
  src << "  return c;\n}\n";

  auto tmp = out_path + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename.
  std::ofstream(tmp, std::ios::binary) << src.str();
  if (std::rename(tmp.c_str(), out_path.c_str()) != 0) throw std::runtime_error("cannot write " + out_path);
  return 0;
}

}  // namespace

// Exit codes: 0 when the file was written, 1 for an exception, with its cause on stderr, and 2 for
// too few arguments.
int main(int argc, char** argv) {
  try {
    return generate(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "generate_context: " << e.what() << "\n";
    return 1;
  }
}
