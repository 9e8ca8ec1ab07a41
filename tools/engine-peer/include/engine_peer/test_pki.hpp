// A throw-away certificate authority and a server certificate it signed, made in memory for a test
// run (EC P-256), so no key is ever committed.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace engine_peer {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // valid for the names and IP addresses it was made for
  std::string server_key_pem;
};

// `dns_names` and `ip_addresses` go into the server certificate's subject alternative names.
std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses);

// A self-signed server certificate that no CA vouches for.
std::expected<TestPki, std::string> make_self_signed(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses);

}  // namespace engine_peer
