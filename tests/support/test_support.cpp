#include "support/test_support.h"

#include <array>
#include <cstring>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace relvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 rng(rd());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string stem = info ? std::string(info->name()) : "relvane";
  for (char& c : stem)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  for (;;) {
    path_ = fs::temp_directory_path() / ("relvane-" + stem.substr(0, 40) + "-" + std::to_string(rng() % 1000000000));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : shell_path(word)) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

fs::path source_dir() { return RELVANE_SOURCE_DIR; }

fs::path corpus_dir() {
  fs::path p = fs::weakly_canonical(fs::path(RELVANE_CORPUS_DIR));
  std::error_code ec;
  return fs::is_directory(p, ec) ? p : fs::path();
}

fs::path cli_path() { return RELVANE_CLI; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::byte> read_bytes(const fs::path& path) {
  std::string s = read_text(path);
  std::vector<std::byte> bytes(s.size());
  if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
  return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng() & 0xFF);
  return out;
}

}  // namespace relvane::test
