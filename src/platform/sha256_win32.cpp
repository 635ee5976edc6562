/*
 * Feeds data to one CNG hash object that lives from construction to finish. A failing CNG call
 * aborts the program, so no caller ever sees a wrong digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace relvane::platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    // The hash goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only fails when the system's crypto provider itself is broken.
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
    std::abort();
}

// Defaulted here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  while (!data.empty()) {
    // CNG takes a 32-bit length, so larger spans go in pieces: 2.5 GiB is hashed as 1, 1 and 0.5
    // GiB.
    const ULONG chunk = static_cast<ULONG>(data.size() > 0x40000000u ? 0x40000000u : data.size());
    // The parameter is not const, but the input is only read.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, chunk, 0))) std::abort();
    data = data.subspan(chunk);
  }
}

std::array<std::byte, 32> Sha256::finish() {
  std::array<std::byte, 32> digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0))) std::abort();
  return digest;
}

}  // namespace relvane::platform
