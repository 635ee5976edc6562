// SHA-256 (FIPS 180-4) through the system's crypto library: OpenSSL's EVP
// interface on Linux, CNG (BCrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace relvane::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> data);
  // The digest of everything fed so far; the hasher must not be used after.
  std::array<std::byte, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace relvane::platform
