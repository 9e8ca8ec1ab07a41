/*
 * Builds multipart/form-data bodies in memory. The overload without a boundary draws random ones
 * until none occurs in the data of a part, then hands over to the overload that assembles the
 * text.
 */
#include <array>

#include <openssl/rand.h>

#include "report_upload/report_upload.hpp"

namespace report_upload {
namespace {

std::string random_boundary() {
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sonavox-";
  for (unsigned char b : bytes) {
    // High half first, so 0x3f becomes "3f"; 16 bytes give 32 digits after the prefix.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

bool occurs_in(const std::vector<Part>& parts, const std::string& boundary) {
  for (const auto& part : parts)
    if (part.data.find(boundary) != std::string::npos) return true;
  return false;
}

}  // namespace

// The boundary is used as given: a caller who picks it must make sure it occurs in no part, or the
// receiver would split the body there.
Multipart build_multipart(const std::vector<Part>& parts, std::string boundary) {
  Multipart out;
  out.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    out.body += "--" + boundary + "\r\n";
    out.body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) out.body += "; filename=\"" + *part.filename + "\"";
    out.body += "\r\n";
    if (part.content_type) out.body += "Content-Type: " + *part.content_type + "\r\n";
    // This blank line ends the headers and is needed even when no content type was written.
    out.body += "\r\n";
    out.body += part.data;
    // This line break belongs to the next delimiter, so the receiver does not count it as data.
    out.body += "\r\n";
  }
  // The trailing "--" marks the end of the body; with no parts, this line is all of it.
  out.body += "--" + boundary + "--\r\n";
  return out;
}

Multipart build_multipart(const std::vector<Part>& parts) {
  auto boundary = random_boundary();
  while (occurs_in(parts, boundary)) boundary = random_boundary();
  return build_multipart(parts, std::move(boundary));
}

}  // namespace report_upload
