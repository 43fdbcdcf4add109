/*
 * Maps each RegistryKey call onto the Store and Key of the user's registry store. Each call ends
 * in record(), which saves the result code, type and size for last_error(), last_type() and
 * last_size() and returns whether the code was ERROR_SUCCESS. Opening, creating and deleting keys
 * ask Store::current_user each time, and every path lies below that store's one root. Numbers are
 * stored as four little-endian bytes and texts with their terminator. RegistryBatch holds a Batch
 * over the same store until Commit().
 */
#include "platform/registry/registry_key.h"

#include <algorithm>
#include <cstdint>

#include "platform/registry/string_list.h"

namespace platform::reg {

RegistryKey::RegistryKey(Root root) : root_(root) {}

bool RegistryKey::record(LSTATUS rc, std::uint32_t type, std::uint32_t size) {
  last_error_ = rc;
  last_type_ = type;
  last_size_ = size;
  return rc == ERROR_SUCCESS;
}

// key_ is replaced only on success; a failed open keeps whatever key was open and records type and
// size 0.
bool RegistryKey::open_below(const Key& base, std::string_view path) {
  Key out;
  const LSTATUS rc = base.open(path, out);
  if (rc == ERROR_SUCCESS) {
    key_ = std::move(out);
    opened_ = true;
  }
  return record(rc, 0, 0);
}

bool RegistryKey::Open(std::string_view path) {
  // With a key already open, `path` is taken below it and the new key replaces it. key_path_ is
  // left unchanged.
  if (key_.valid() && opened_) return open_below(key_, path);
  LSTATUS rc = ERROR_SUCCESS;
  auto store = Store::current_user(&rc);
  if (!store) return record(rc, 0, 0);
  return open_below(Key::root(store), path);
}

bool RegistryKey::OpenKey(Root root, std::string_view path) {
  // root_ and key_path_ are set before the attempt, so they hold the new path even when the open
  // fails.
  root_ = root;
  key_path_ = std::string(path);
  LSTATUS rc = ERROR_SUCCESS;
  auto store = Store::current_user(&rc);
  if (!store) return record(rc, 0, 0);
  return open_below(Key::root(store), path);
}

bool RegistryKey::CreateKey(Root root, std::string_view path) {
  LSTATUS rc = ERROR_SUCCESS;
  auto store = Store::current_user(&rc);
  if (!store) return record(rc, 0, 0);
  Key created;
  rc = Key::root(store).create(path, created);
  if (rc != ERROR_SUCCESS) return record(rc, 0, 0);
  // The created key is not kept. OpenKey opens the path afresh and sets key_path_.
  return OpenKey(root, path);
}

void RegistryKey::Close() {
  key_.close();
  opened_ = false;
}

bool RegistryKey::set(std::string_view name, std::uint32_t type, const void* data, std::uint32_t size) {
  // Without an open key, the write records ERROR_INVALID_HANDLE along with the type and size it
  // would have written.
  if (!is_open()) return record(ERROR_INVALID_HANDLE, type, size);
  return record(key_.store()->set_value(key_.id(), name, type, data, size), type, size);
}

bool RegistryKey::SetDword(std::string_view name, std::uint32_t value) {
  // The bytes are little-endian whatever the host: 0x12345678 is stored as 78 56 34 12.
  const unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                               static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return set(name, REG_DWORD, le, 4);
}

bool RegistryKey::SetString(std::string_view name, std::string_view text) {
  std::string z(text);
  z.push_back('\0');
  // The size counts the terminator, so "abc" is written as 4 bytes.
  return set(name, REG_SZ, z.data(), static_cast<std::uint32_t>(z.size()));
}

bool RegistryKey::SetBinary(std::string_view name, const void* bytes, std::uint32_t length) {
  return set(name, REG_BINARY, bytes, length);
}

bool RegistryKey::SetObject(std::string_view name, const std::vector<std::string>& list) {
  const auto bytes = serialize_string_list(list);
  if (bytes.size() > kMaxObjectBytes) {
    // The recorded size is clamped to UINT32_MAX so that a huge list does not wrap to a small
    // number.
    return record(ERROR_INVALID_PARAMETER, REG_BINARY,
                  static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX)));
  }
  return set(name, REG_BINARY, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

bool RegistryKey::QueryDword(std::string_view name, std::uint32_t& out) {
  if (!is_open()) return record(ERROR_INVALID_HANDLE, 0, 0);
  unsigned char le[4] = {};
  std::uint32_t type = 0, size = sizeof(le);
  const LSTATUS rc = key_.store()->query_value(key_.id(), name, &type, le, &size);
  if (rc != ERROR_SUCCESS) return record(rc, type, size);
  // Only a REG_DWORD of exactly four bytes is accepted, and `out` is assigned only after this
  // check.
  if (type != REG_DWORD || size != 4) return record(ERROR_INVALID_DATATYPE, type, size);
  // le[3] is widened first, because shifting a byte of 0x80 or more by 24 as an int would reach
  // the sign bit.
  out = le[0] | (le[1] << 8) | (le[2] << 16) | (static_cast<std::uint32_t>(le[3]) << 24);
  return record(rc, type, size);
}

bool RegistryKey::QueryString(std::string_view name, std::string& out) {
  if (!is_open()) return record(ERROR_INVALID_HANDLE, 0, 0);
  std::string buf(kMaxStringBytes, '\0');
  std::uint32_t type = 0, size = kMaxStringBytes;
  const LSTATUS rc = key_.store()->query_value(key_.id(), name, &type, buf.data(), &size);
  if (rc != ERROR_SUCCESS) return record(rc, type, size);
  if (type != REG_SZ) return record(ERROR_INVALID_DATATYPE, type, size);
  // The buffer is cut to the reported size: "abc" with its terminator gives 4 bytes, which become
  // "abc" below. Any text after an embedded NUL is dropped too.
  buf.resize(size);
  // Stored with its terminator; a value written without one is read whole.
  if (const auto z = buf.find('\0'); z != std::string::npos) buf.resize(z);
  out = std::move(buf);
  return record(rc, type, size);
}

bool RegistryKey::QueryBinary(std::string_view name, std::vector<std::uint8_t>& buffer) {
  if (!is_open()) return record(ERROR_INVALID_HANDLE, 0, 0);
  std::uint32_t type = 0, size = 0;
  if (buffer.empty()) {
    const LSTATUS rc = key_.store()->query_value(key_.id(), name, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return record(rc, type, size);
    if (size == 0) return record(ERROR_FILE_NOT_FOUND, type, size);
    buffer.resize(size);
  }
  // The read goes into tmp so that a failed read leaves buffer's bytes untouched. On success only
  // `size` bytes are copied and buffer keeps its length, so last_size() tells how many arrived.
  std::vector<std::uint8_t> tmp(buffer.size());
  size = static_cast<std::uint32_t>(tmp.size());
  const LSTATUS rc = key_.store()->query_value(key_.id(), name, &type, tmp.data(), &size);
  if (rc == ERROR_SUCCESS) std::copy(tmp.begin(), tmp.begin() + size, buffer.begin());
  return record(rc, type, size);
}

bool RegistryKey::QueryObject(std::string_view name, std::vector<std::string>& list) {
  if (!is_open()) return record(ERROR_INVALID_HANDLE, 0, 0);
  // Sized first: the buffer is as long as the value, never the limit.
  std::uint32_t type = 0, size = 0;
  LSTATUS rc = key_.store()->query_value(key_.id(), name, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return record(rc, type, size);
  // A value over the limit fails with ERROR_MORE_DATA before anything is allocated.
  if (size > kMaxObjectBytes) return record(ERROR_MORE_DATA, type, size);
  std::vector<std::uint8_t> buf(size);
  rc = key_.store()->query_value(key_.id(), name, &type, buf.data(), &size);
  if (rc != ERROR_SUCCESS) return record(rc, type, size);
  if (type == REG_BINARY) {
    auto parsed = parse_string_list(std::span<const std::uint8_t>(buf.data(), size));
    // Damaged bytes are a failed read, not an empty list.
    if (!parsed) return record(ERROR_INVALID_DATATYPE, type, size);
    list = std::move(*parsed);
  }
  return record(rc, type, size);
}

bool RegistryKey::DeleteValue(std::string_view name) {
  if (!is_open()) return record(ERROR_INVALID_HANDLE, 0, 0);
  return record(key_.store()->delete_value(key_.id(), name), 0, 0);
}

bool RegistryKey::DeleteKey(Root /*root*/, std::string_view path) {
  LSTATUS rc = ERROR_SUCCESS;
  auto store = Store::current_user(&rc);
  if (!store) return record(rc, 0, 0);
  // `root` is unused. The path is taken below the store's root, never below the open key.
  return record(store->delete_key(Store::kRoot, path), 0, 0);
}

bool RegistryKey::DeleteTree(Root /*root*/, std::string_view path) {
  LSTATUS rc = ERROR_SUCCESS;
  auto store = Store::current_user(&rc);
  if (!store) return record(rc, 0, 0);
  // As in DeleteKey, the path is taken below the store's root.
  return record(store->delete_tree(Store::kRoot, path), 0, 0);
}

RegistryBatch::RegistryBatch() {
  // When the store cannot be had, status_ keeps its code and batch_ stays null. ok() is then
  // false, and Commit() fails without changing status_.
  auto store = Store::current_user(&status_);
  if (!store) return;
  batch_ = std::make_unique<Batch>(std::move(store));
  status_ = batch_->status();
}

bool RegistryBatch::Commit() {
  if (!batch_) return false;
  // status_ takes the commit's code, so status() tells why a commit failed.
  status_ = batch_->commit();
  return status_ == ERROR_SUCCESS;
}

}  // namespace platform::reg
