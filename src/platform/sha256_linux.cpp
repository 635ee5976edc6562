#include <openssl/evp.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace relvane::platform {

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // Without a working digest there is nothing sensible to return; this only
  // fails when memory or the crypto library itself is broken.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  if (!data.empty() && EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) std::abort();
}

std::array<std::byte, 32> Sha256::finish() {
  std::array<std::byte, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size())
    std::abort();
  return digest;
}

}  // namespace relvane::platform
