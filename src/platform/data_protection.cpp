#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/folders.h"
#include "platform/place_mode.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace tavrin::platform {
namespace {

// Blob layout: magic (4) | nonce (12) | ciphertext | tag (16). The magic is also the
// additional authenticated data, so a blob of another format version cannot pass.
constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'P', '1'};
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

bool read_exactly(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

enum class KeyRead { Ok, Missing, Refused };

// The key file must be a regular file of the right size, owned by this user and closed
// to everybody else; anything else is refused rather than trusted.
KeyRead read_key(const std::filesystem::path& file, Key& key) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0 || info.st_size != static_cast<off_t>(kKeySize))
    return KeyRead::Refused;
  return read_exactly(fd.get(), key.data(), kKeySize) ? KeyRead::Ok : KeyRead::Refused;
}

// Makes the folder and the missing ones above it, each 0700 whatever the umask: one that
// takes the owner's own bits (0477, 0777) would leave them closed to the user, and the key
// out of reach. Existing folders are left as they are.
bool make_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder && !make_private_folders(folder.parent_path()))
    return false;
  if (::mkdir(folder.c_str(), 0700) != 0) return errno == EEXIST;
  const UniqueFd place(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return place && set_mode_of_place(place.get(), 0700);
}

void sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Creates the key once. The new key is written completely to a private temporary file
// and published with link(), which fails when another process published first; the
// loser then reads the winner's key, so all writers end up with the same key.
bool create_key(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  if (!make_private_folders(folder)) return false;
  std::array<std::uint8_t, 8> tag{};
  fill_random(tag);
  std::string suffix;
  for (auto b : tag) suffix += "0123456789abcdef"[b >> 4], suffix += "0123456789abcdef"[b & 15];
  const auto temporary = folder / (file.filename().string() + "." + suffix + ".tmp");

  Key key;
  fill_random({key.data(), kKeySize});
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  // Readable by its owner whatever the umask, or read_key could never open it.
  const bool written =
      ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), key.data(), kKeySize) && ::fsync(fd.get()) == 0;
  fd.reset();
  const bool published = written && (::link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST);
  ::unlink(temporary.c_str());
  if (published) sync_folder(folder);
  return published;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// OpenSSL counts in int: feed buffers of up to 4 GiB in pieces it can count.
template <class Update>
bool update_in_pieces(Update update, EVP_CIPHER_CTX* context, std::uint8_t* out, const std::uint8_t* in,
                      std::size_t size) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kPiece, size - done);
    int length = 0;
    if (update(context, out + done, &length, in + done, static_cast<int>(piece)) != 1) return false;
    done += piece;
  }
  return true;
}

Result<std::vector<std::uint8_t>> failure() { return fail(std::string(kDpapiFailureMessage)); }

Result<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> blob(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = blob.data() + kMagic.size();
  fill_random({nonce, kNonceSize});
  std::uint8_t* out = nonce + kNonceSize;

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, kMagic.data(), static_cast<int>(kMagic.size())) != 1 ||
      !update_in_pieces(EVP_EncryptUpdate, context.get(), out, plain.data(), plain.size()) ||
      EVP_EncryptFinal_ex(context.get(), out + plain.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plain.size()) != 1)
    return failure();
  return blob;
}

Result<std::vector<std::uint8_t>> open_blob(const Key& key, std::span<const std::uint8_t> blob) {
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0)
    return failure();
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* sealed = nonce + kNonceSize;
  const std::size_t sealed_size = blob.size() - kMagic.size() - kNonceSize - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed + sealed_size, kTagSize);

  std::vector<std::uint8_t> plain(sealed_size);
  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, kMagic.data(), static_cast<int>(kMagic.size())) == 1 &&
      update_in_pieces(EVP_DecryptUpdate, context.get(), plain.data(), sealed, sealed_size) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + sealed_size, &length) == 1;
  if (!opened) {
    // Bytes decrypted before the tag check failed are unauthenticated: leave none behind.
    OPENSSL_cleanse(plain.data(), plain.size());
    return failure();
  }
  return plain;
}

}  // namespace

std::optional<std::filesystem::path> user_protection_key_file() {
  auto folder = local_app_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "tavrin-protect" / "user.key";
}

std::optional<std::filesystem::path> missing_user_protection_key() {
  auto key_file = user_protection_key_file();
  if (!key_file) return std::nullopt;
  // As read_key finds it: ENOENT, for the file or a folder on its way.
  struct stat info {};
  if (::lstat(key_file->c_str(), &info) == 0 || errno != ENOENT) return std::nullopt;
  return key_file;
}

Result<std::vector<std::uint8_t>> apply_dpapi_with_key_file(const std::filesystem::path& key_file,
                                                            std::span<const std::uint8_t> data,
                                                            DpapiMode mode) {
  if (data.size() > 0xFFFFFFFFu) return fail(std::string(kDpapiTooLargeMessage));
  Key key;
  KeyRead read = read_key(key_file, key);
  if (read == KeyRead::Missing && mode == DpapiMode::Protect && create_key(key_file))
    read = read_key(key_file, key);
  if (read != KeyRead::Ok) return failure();
  return mode == DpapiMode::Protect ? seal(key, data) : open_blob(key, data);
}

Result<std::vector<std::uint8_t>> apply_dpapi(std::span<const std::uint8_t> data, DpapiMode mode) {
  if (data.size() > 0xFFFFFFFFu) return fail(std::string(kDpapiTooLargeMessage));
  const auto key_file = user_protection_key_file();
  if (!key_file) return failure();
  return apply_dpapi_with_key_file(*key_file, data, mode);
}

}  // namespace tavrin::platform
