/*
 * Keeps a per-user tree of named keys and typed values in one SQLite file: keys form a tree
 * through the `parent` column, with key 1 as the root, and each value belongs to one key.
 * `Store::open` and `init` create or check the file, refusing to change a foreign, damaged or
 * newer one, and `current_user` caches one store per process and path. Each public call takes
 * `lock_` and runs either as its own BEGIN IMMEDIATE transaction or as savepoint `w` inside a
 * batch, ending through `commit` or `rollback`. `Stmt` borrows prepared statements from `idle_`
 * and hands them back reset, and `Batch` and `Key` are handles holding a `shared_ptr<Store>`.
 */
#include "platform/registry/registry_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/environment.h"
#include "platform/registry/name_fold.h"
#include "platform/user_folders.h"

namespace platform::reg {
namespace {

// "DsRg": marks a database as ours, so a foreign SQLite file is never
// taken over and changed.
constexpr int kApplicationId = 0x44735267;
// Written to `user_version` when a file is created; `init` refuses any file whose `user_version`
// is above this.
constexpr int kSchemaVersion = 1;
// Used twice: as SQLite's busy timeout, and as the cap on the WAL retry loop in `init` (30000 ms
// in 10 ms steps is about 3000 tries).
constexpr int kBusyTimeoutMs = 30000;

#ifdef QCRYPTO_TEST_HOOKS
// Called before a standalone COMMIT and before a batch's COMMIT, never before a savepoint's
// RELEASE.
void (*g_before_commit)() = nullptr;
// Asked in every `commit()`; a true answer undoes that one write.
bool (*g_fail_write)() = nullptr;
#endif

// One prepared statement, finalised on every path; or, taken from a
// connection's cache of idle statements, reset and handed back to it.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  // The cache is searched by pointer, not by text, so a hit needs the very same `const char*`,
  // which each call site's literal gives. A hit is removed from the cache, so two live `Stmt`
  // never share one statement.
  Stmt(sqlite3* db, const char* sql, IdleStatements& cache) : cache_(&cache), sql_(sql) {
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first != sql) continue;
      st_ = it->second;
      cache.erase(it);
      rc_ = SQLITE_OK;
      return;
    }
    // On a miss the statement is prepared as persistent; it joins the cache only when this `Stmt`
    // is destroyed.
    rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  }
  ~Stmt() {
    // An uncached `Stmt` is finalised. So is a failed prepare, where `st_` is null and finalising
    // null does nothing.
    if (cache_ == nullptr || st_ == nullptr) {
      sqlite3_finalize(st_);
      return;
    }
    // Reset, so no read transaction stays open on an idle statement.
    sqlite3_reset(st_);
    // Cleared so the next borrower starts with no bound values and the copied text and blobs are
    // freed.
    sqlite3_clear_bindings(st_);
    try {
      // The destructor must not throw, so a failed push finalises the statement instead of keeping
      // it.
      cache_->emplace_back(sql_, st_);
    } catch (const std::bad_alloc&) {
      sqlite3_finalize(st_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int prepare_rc() const { return rc_; }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view s) {
    // The length is passed because a `string_view` need not end in a null. SQLITE_TRANSIENT makes
    // SQLite copy the bytes, so `s` may die before `step()`.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind_blob(int i, const void* p, std::uint32_t n) {
    // A zero-length blob still has to be a blob, not NULL.
    static const char empty = 0;
    // A null pointer would bind SQL NULL and break `data NOT NULL`. A pointer to a static byte
    // with length 0 binds an empty blob.
    sqlite3_bind_blob(st_, i, n ? p : &empty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  int step() { return sqlite3_step(st_); }
  std::int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  std::string text(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    // The text pointer is fetched before the byte count, and a null pointer (an SQL NULL) gives an
    // empty string.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : std::string();
  }
  const void* blob(int c) const { return sqlite3_column_blob(st_, c); }
  std::uint32_t bytes(int c) const { return static_cast<std::uint32_t>(sqlite3_column_bytes(st_, c)); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
  IdleStatements* cache_ = nullptr;
  const char* sql_ = nullptr;
};

// For example SQLITE_BUSY, which comes after the busy timeout has run out, becomes ERROR_CANTREAD.
LSTATUS map_read_error(int rc) {
  if (rc == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return ERROR_BADDB;
  return ERROR_CANTREAD;
}

// Unlike reads, a read-only or permission failure becomes ERROR_ACCESS_DENIED; anything else
// unmatched, such as BUSY, becomes ERROR_CANTWRITE.
LSTATUS map_write_error(int rc) {
  if (rc == SQLITE_NOMEM) return ERROR_NOT_ENOUGH_MEMORY;
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return ERROR_BADDB;
  if (rc == SQLITE_READONLY || rc == SQLITE_PERM) return ERROR_ACCESS_DENIED;
  return ERROR_CANTWRITE;
}

// Creates parents before children. For "/a/b", "/a" is made first; recursion stops at "/a" because
// its only slash is at 0. An existing path counts as success only if it is a directory, and EEXIST
// covers a folder created by someone else in between.
bool make_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Splits a "\"-separated key path into its non-empty components.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs while `start <= size` so the last piece is read. For "\\A\\\\b\\" the parts are "A" and
  // "b"; "" and "\\" both give none.
  while (start <= path.size()) {
    const auto end = path.find('\\', start);
    const auto stop = end == std::string_view::npos ? path.size() : end;
    if (stop > start) parts.push_back(path.substr(start, stop - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

#ifdef QCRYPTO_TEST_HOOKS
void Store::set_before_commit_hook(void (*hook)()) { g_before_commit = hook; }
void Store::set_write_fault_hook(bool (*hook)()) { g_fail_write = hook; }
#endif

std::string Store::default_path() {
  // An empty variable counts as unset and falls through to the home-based path.
  if (const std::optional<std::string> db = platform::env("DOSSAR_REGISTRY_DB"); db && !db->empty()) return *db;
  // Without a home there is no tree: the settings a start reads back and
  // acts on must never come from a folder another user could have made.
  const std::string base = platform::user_config_home();
  // The empty result is what `current_user` turns into ERROR_CANTOPEN.
  return base.empty() ? std::string() : base + "/dossar/registry.db";
}

LSTATUS Store::open(const std::string& path, std::shared_ptr<Store>& out, std::string* message) {
  // Cleared first so every failure leaves `out` null.
  out.reset();
  if (path.empty()) return ERROR_INVALID_PARAMETER;
  // Built with `new` because the constructor is private. On failure the store is dropped here, and
  // `~Store` closes whatever `init` opened.
  std::shared_ptr<Store> store(new Store(path));
  const LSTATUS rc = store->init(message);
  if (rc == ERROR_SUCCESS) out = std::move(store);
  return rc;
}

std::shared_ptr<Store> Store::current_user(LSTATUS* status, std::string* message) {
  static std::mutex lock;
  static std::shared_ptr<Store>* cached = new std::shared_ptr<Store>();  // outlives static destructors
  // The pid that opened `*cached`; a different `getpid()` means this is a child after fork.
  static pid_t owner = 0;
  std::lock_guard<std::mutex> g(lock);
  // Read on every call, so a change of the environment variable reopens at the new path.
  const std::string path = default_path();
  if (*cached && owner != getpid()) {
    // Inherited over fork: closing it here could disturb the parent's locks,
    // so the copy is dropped without being closed.
    new std::shared_ptr<Store>(std::move(*cached));
    cached->reset();
  }
  if (path.empty()) {
    if (status) *status = ERROR_CANTOPEN;
    if (message) *message = "registry database: the user has no home folder to keep it in";
    return nullptr;
  }
  // A store replaced here stays open for callers still holding their `shared_ptr`.
  if (!*cached || (*cached)->path() != path) {
    std::shared_ptr<Store> fresh;
    const LSTATUS rc = open(path, fresh, message);
    if (status) *status = rc;
    if (rc != ERROR_SUCCESS) return nullptr;
    *cached = std::move(fresh);
    owner = getpid();
  } else if (status) {
    *status = ERROR_SUCCESS;
  }
  return *cached;
}

Store::~Store() {
  // Cached statements are finalised before the connection is closed; `close_v2` would otherwise
  // keep the connection alive for them.
  for (const auto& [sql, statement] : idle_) sqlite3_finalize(statement);
  if (db_) sqlite3_close_v2(db_);
}

LSTATUS Store::init(std::string* message) {
  // Prefixes the reason with the file's path and passes the code through.
  auto fail = [&](LSTATUS rc, const std::string& why) {
    if (message) *message = "registry database " + path_ + ": " + why;
    return rc;
  };
  const auto slash = path_.rfind('/');
  // Only a path with a folder part below "/" needs its folder made.
  if (slash != std::string::npos && slash > 0 && !make_dirs(path_.substr(0, slash)))
    return fail(ERROR_CANTOPEN, "cannot create its folder: " + platform::errno_text(errno));

  // FULLMUTEX lets SQLite serialise the connection across threads, and NOFOLLOW refuses a path
  // that is a symbolic link.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  // On failure `db_` may still be set; its message is used, and `~Store` closes it.
  if (rc != SQLITE_OK)
    return fail(rc == SQLITE_CANTOPEN ? ERROR_CANTOPEN : map_read_error(rc),
                std::string("cannot be opened: ") + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Primary codes only, so comparisons such as `rc == SQLITE_BUSY` across this file match.
  sqlite3_extended_result_codes(db_, 0);

  const std::string damaged = " The file was left as it is; move it away to start again with empty settings.";
  // Only reads until the file is known to be ours: a foreign or damaged file
  // must not be changed.
  int app_id = 0, tables = 0;
  {
    // One statement, so both come from the same snapshot: another process
    // may be creating the schema right now.
    Stmt q(db_, "SELECT (SELECT count(*) FROM sqlite_master), application_id FROM pragma_application_id");
    if (!q.ok())
      return fail(map_read_error(q.prepare_rc()),
                  std::string("is not a database (") + sqlite3_errmsg(db_) + ")." + damaged);
    rc = q.step();
    if (rc != SQLITE_ROW)
      return fail(map_read_error(rc), std::string("is not a database (") + sqlite3_errmsg(db_) + ")." + damaged);
    tables = static_cast<int>(q.i64(0));
    app_id = static_cast<int>(q.i64(1));
  }
  // Zero tables means a new or empty file, which is taken whatever its id. A file with tables and
  // any other id, for example 0, is refused.
  if (tables > 0 && app_id != kApplicationId)
    return fail(ERROR_BADDB, "is an SQLite database of another program." + damaged);
  if (tables > 0) {
    Stmt q(db_, "PRAGMA quick_check");
    // A healthy file answers a single row "ok"; otherwise the first problem reported goes into the
    // message.
    if (!q.ok() || q.step() != SQLITE_ROW || q.text(0) != "ok")
      return fail(ERROR_BADDB,
                  std::string("is damaged (") + (q.ok() ? q.text(0) : sqlite3_errmsg(db_)) + ")." + damaged);
    Stmt v(db_, "PRAGMA user_version");
    // `user_version` 0 or 1 is accepted; 2 or more is refused.
    if (!v.ok() || v.step() != SQLITE_ROW || v.i64(0) > kSchemaVersion)
      return fail(ERROR_BADDB, "was written by a newer version of the program." + damaged);
  }

  // Switching the journal mode does not wait on the busy handler, and a
  // process opening the file at the same moment holds a lock for a while.
  for (int waited = 0;; waited += 10) {
    Stmt q(db_, "PRAGMA journal_mode=WAL");
    rc = q.ok() ? q.step() : q.prepare_rc();
    if (rc == SQLITE_ROW && q.text(0) == "wal") break;
    // A row that is not "wal" also counts as busy: the switch was answered but did not take this
    // time.
    const bool busy = rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_ROW;
    if (!busy || waited >= kBusyTimeoutMs)
      return fail(ERROR_CANTOPEN, std::string("cannot use WAL: ") + sqlite3_errmsg(db_));
    usleep(10000);
  }
  // Per-connection settings, so they are set on every open. Foreign keys must be on for the ON
  // DELETE CASCADE that `delete_key` and `delete_tree` rely on.
  sqlite3_exec(db_, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (tables > 0) return ERROR_SUCCESS;

  // A new file: another process may be creating the same schema right now,
  // so the creation is one transaction that tolerates the other's win.
  if (LSTATUS w = begin_write(); w != ERROR_SUCCESS)
    return fail(w, std::string("cannot be initialised: ") + sqlite3_errmsg(db_));
  // IF NOT EXISTS and INSERT OR IGNORE make a second run change nothing. Row 1 is `kRoot`.
  // AUTOINCREMENT keeps `vals` ids from being reused, so ordering by id follows creation even
  // after deletions.
  static const char* kSchema =
      "CREATE TABLE IF NOT EXISTS keys("
      "  id INTEGER PRIMARY KEY,"
      "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
      "  name TEXT NOT NULL, fold TEXT NOT NULL,"
      "  UNIQUE(parent, fold));"
      "CREATE TABLE IF NOT EXISTS vals("
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
      "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
      "  name TEXT NOT NULL, fold TEXT NOT NULL,"
      "  type INTEGER NOT NULL, data BLOB NOT NULL,"
      "  UNIQUE(key, fold));"
      "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, fold);"
      // Enumeration by position walks this index, never the values' data.
      "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key, id);"
      "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');";
  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    // Marked inside the same transaction, so the file carries the id only once the schema is
    // complete.
    const std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                                "; PRAGMA user_version=" + std::to_string(kSchemaVersion);
    rc = sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    // Copied first because the rollback replaces the connection's error message.
    const std::string why = sqlite3_errmsg(db_);
    rollback();
    return fail(map_write_error(rc), "cannot be initialised: " + why);
  }
  if (LSTATUS c = commit(); c != ERROR_SUCCESS)
    return fail(c, std::string("cannot be initialised: ") + sqlite3_errmsg(db_));
  return ERROR_SUCCESS;
}

LSTATUS Store::begin_write() {
  // Inside a batch each write is a savepoint of the batch's transaction, so
  // a failed write undoes only itself and the batch decides the rest.
  const int rc = sqlite3_exec(db_, batch_ ? "SAVEPOINT w" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? ERROR_SUCCESS : map_write_error(rc);
}

LSTATUS Store::commit() {
#ifdef QCRYPTO_TEST_HOOKS
  if (g_fail_write && g_fail_write()) {
    rollback();
    return ERROR_CANTWRITE;
  }
  // Only standalone writes call the hook here; a batch's write calls it once in `end_batch`.
  if (!batch_ && g_before_commit) g_before_commit();
#endif
  // RELEASE folds the savepoint into the batch's still-open transaction; COMMIT ends a standalone
  // one.
  const int rc = sqlite3_exec(db_, batch_ ? "RELEASE w" : "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // Rolled back so a failed commit leaves no transaction open on the connection.
    rollback();
    return map_write_error(rc);
  }
  return ERROR_SUCCESS;
}

void Store::rollback() {
  // In a batch, ROLLBACK TO undoes this write and RELEASE drops the savepoint, so the next
  // SAVEPOINT w starts fresh while the batch stays open.
  sqlite3_exec(db_, batch_ ? "ROLLBACK TO w; RELEASE w" : "ROLLBACK", nullptr, nullptr, nullptr);
}

LSTATUS Store::begin_batch() {
  // On success the lock stays held after returning, until `end_batch`. Being recursive, it lets
  // this thread's own calls inside the batch lock it again.
  lock_.lock();
  // A second `begin_batch` on the batch's thread gets past the recursive lock; this unlock drops
  // only that extra level.
  if (batch_) {
    lock_.unlock();
    return ERROR_INVALID_PARAMETER;
  }
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    lock_.unlock();
    return map_write_error(rc);
  }
  batch_ = true;
  return ERROR_SUCCESS;
}

LSTATUS Store::end_batch(bool keep) {
  // Takes no lock: the caller is the batch's thread, which already holds `lock_` from
  // `begin_batch`.
  if (!batch_) return ERROR_INVALID_PARAMETER;
  batch_ = false;
  LSTATUS result = ERROR_SUCCESS;
  if (keep) {
#ifdef QCRYPTO_TEST_HOOKS
    if (g_before_commit) g_before_commit();
#endif
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // Rolled back so the connection is not left inside a transaction after a failed COMMIT.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      result = map_write_error(rc);
    }
  } else {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Releases the hold taken in `begin_batch`.
  lock_.unlock();
  return result;
}

// Tells a key removed since its id was taken (ERROR_KEY_DELETED) apart from a read error.
LSTATUS Store::key_alive(KeyId key) {
  Stmt q(db_, "SELECT 1 FROM keys WHERE id=?1", idle_);
  if (!q.ok()) return map_read_error(q.prepare_rc());
  const int rc = q.bind(1, key).step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : map_read_error(rc);
}

LSTATUS Store::find_child(KeyId parent, std::string_view fold, KeyId& out) {
  // Matches on the folded name, the same column the UNIQUE(parent, fold) rule uses.
  Stmt q(db_, "SELECT id FROM keys WHERE parent=?1 AND fold=?2", idle_);
  if (!q.ok()) return map_read_error(q.prepare_rc());
  const int rc = q.bind(1, parent).bind(2, fold).step();
  if (rc == SQLITE_ROW) {
    out = q.i64(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : map_read_error(rc);
}

// Caller holds `lock_`, and for `create` an open write. For (kRoot, "A\\b") with "b" missing: "A"
// is found, then "b" is inserted under it, so `*created` becomes true and `out` is b's id.
LSTATUS Store::walk(KeyId parent, std::string_view path, KeyId& out, bool create, bool* created) {
  if (created) *created = false;
  if (LSTATUS rc = key_alive(parent); rc != ERROR_SUCCESS) return rc;
  KeyId cur = parent;
  for (std::string_view part : split_path(path)) {
    // Checked per component before folding; an over-long one fails the whole path.
    if (part.size() > kMaxKeyNameBytes) return ERROR_INVALID_PARAMETER;
    const std::string fold = fold_name(part);
    KeyId next = 0;
    LSTATUS rc = find_child(cur, fold, next);
    if (rc == ERROR_FILE_NOT_FOUND && create) {
      Stmt ins(db_, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)", idle_);
      if (!ins.ok()) return map_write_error(ins.prepare_rc());
      const int src = ins.bind(1, cur).bind(2, part).bind(3, fold).step();
      if (src != SQLITE_DONE) return map_write_error(src);
      // The new row's id, assigned by SQLite, becomes the parent for the next component.
      next = sqlite3_last_insert_rowid(db_);
      if (created) *created = true;
      rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    cur = next;
  }
  out = cur;
  return ERROR_SUCCESS;
}

LSTATUS Store::open_key(KeyId parent, std::string_view path, KeyId& out) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return walk(parent, path, out, false, nullptr);
}

LSTATUS Store::create_key(KeyId parent, std::string_view path, KeyId& out, bool* created) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // The write starts before the walk, so all keys a path creates land together or none do.
  if (LSTATUS rc = begin_write(); rc != ERROR_SUCCESS) return rc;
  const LSTATUS rc = walk(parent, path, out, true, created);
  if (rc != ERROR_SUCCESS) {
    rollback();
    return rc;
  }
  return commit();
}

LSTATUS Store::delete_key(KeyId parent, std::string_view path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // An empty path would name `parent` itself, which this call may not delete.
  if (split_path(path).empty()) return ERROR_INVALID_PARAMETER;
  if (LSTATUS rc = begin_write(); rc != ERROR_SUCCESS) return rc;
  KeyId key = 0;
  LSTATUS rc = walk(parent, path, key, false, nullptr);
  if (rc == ERROR_SUCCESS) {
    // Only subkeys block the delete; the key's values go with it through the cascade.
    Stmt sub(db_, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1", idle_);
    const int src = sub.bind(1, key).step();
    if (src == SQLITE_ROW)
      rc = ERROR_ACCESS_DENIED;
    else if (src != SQLITE_DONE)
      rc = map_read_error(src);
  }
  if (rc == ERROR_SUCCESS) {
    Stmt del(db_, "DELETE FROM keys WHERE id=?1", idle_);
    const int src = del.bind(1, key).step();
    if (src != SQLITE_DONE) rc = map_write_error(src);
  }
  if (rc != ERROR_SUCCESS) {
    rollback();
    return rc;
  }
  return commit();
}

LSTATUS Store::delete_tree(KeyId parent, std::string_view path) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = begin_write(); rc != ERROR_SUCCESS) return rc;
  KeyId key = 0;
  LSTATUS rc = walk(parent, path, key, false, nullptr);
  if (rc == ERROR_SUCCESS) {
    // Subkeys and values go with their key through the cascades.
    const bool whole = !split_path(path).empty() && key != kRoot;
    Stmt del(db_, whole ? "DELETE FROM keys WHERE id=?1" : "DELETE FROM keys WHERE parent=?1", idle_);
    int src = del.bind(1, key).step();
    // Deleting children leaves the kept key's own values, so they are removed separately.
    if (src == SQLITE_DONE && !whole) {
      Stmt vals(db_, "DELETE FROM vals WHERE key=?1", idle_);
      src = vals.bind(1, key).step();
    }
    if (src != SQLITE_DONE) rc = map_write_error(src);
  }
  if (rc != ERROR_SUCCESS) {
    rollback();
    return rc;
  }
  return commit();
}

LSTATUS Store::enum_key(KeyId key, std::uint32_t index, std::string& name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = key_alive(key); rc != ERROR_SUCCESS) return rc;
  // Ordering by `fold` gives the case-blind name order; OFFSET skips `index` rows on every call.
  Stmt q(db_, "SELECT name FROM keys WHERE parent=?1 ORDER BY fold LIMIT 1 OFFSET ?2", idle_);
  if (!q.ok()) return map_read_error(q.prepare_rc());
  // Widened so every `uint32_t` index binds as a non-negative number.
  const int rc = q.bind(1, key).bind(2, static_cast<std::int64_t>(index)).step();
  if (rc == SQLITE_ROW) {
    name = q.text(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : map_read_error(rc);
}

LSTATUS Store::set_value(KeyId key, std::string_view name, std::uint32_t type, const void* data, std::uint32_t size) {
  // Checked before locking. Null data is accepted only with size 0, which stores an empty value.
  if (name.size() > kMaxValueNameBytes || size > kMaxValueBytes || (size && !data)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = begin_write(); rc != ERROR_SUCCESS) return rc;
  LSTATUS rc = key_alive(key);
  if (rc == ERROR_SUCCESS) {
    // An upsert keeps the row, and so the value's place in the enumeration.
    Stmt up(db_,
            "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
            "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
            idle_);
    if (!up.ok()) {
      rc = map_write_error(up.prepare_rc());
    } else {
      const int src = up.bind(1, key)
                          .bind(2, name)
                          .bind(3, fold_name(name))
                          .bind(4, static_cast<std::int64_t>(type))
                          .bind_blob(5, data, size)
                          .step();
      if (src != SQLITE_DONE) rc = map_write_error(src);
    }
  }
  if (rc != ERROR_SUCCESS) {
    rollback();
    return rc;
  }
  return commit();
}

LSTATUS Store::query_value(KeyId key, std::string_view name, std::uint32_t* type, void* data, std::uint32_t* size) {
  // Data without a size is refused; a size without data asks only for the size.
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = key_alive(key); rc != ERROR_SUCCESS) return rc;
  Stmt q(db_, "SELECT type, data FROM vals WHERE key=?1 AND fold=?2", idle_);
  if (!q.ok()) return map_read_error(q.prepare_rc());
  const int rc = q.bind(1, key).bind(2, fold_name(name)).step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return map_read_error(rc);
  if (type) *type = static_cast<std::uint32_t>(q.i64(0));
  const void* blob = q.blob(1);
  const std::uint32_t n = q.bytes(1);
  if (!data) {
    if (size) *size = n;
    return ERROR_SUCCESS;
  }
  // For example, `*size` 4 against a 10-byte value sets `*size` to 10, returns ERROR_MORE_DATA and
  // copies nothing.
  if (*size < n) {
    *size = n;
    return ERROR_MORE_DATA;
  }
  // Skipped for an empty value, whose blob pointer may be null.
  if (n) std::memcpy(data, blob, n);
  *size = n;
  return ERROR_SUCCESS;
}

LSTATUS Store::delete_value(KeyId key, std::string_view name) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = begin_write(); rc != ERROR_SUCCESS) return rc;
  LSTATUS rc = key_alive(key);
  if (rc == ERROR_SUCCESS) {
    Stmt del(db_, "DELETE FROM vals WHERE key=?1 AND fold=?2", idle_);
    const int src = del.bind(1, key).bind(2, fold_name(name)).step();
    if (src != SQLITE_DONE)
      rc = map_write_error(src);
    else if (sqlite3_changes(db_) == 0)
      rc = ERROR_FILE_NOT_FOUND;
  }
  if (rc != ERROR_SUCCESS) {
    rollback();
    return rc;
  }
  return commit();
}

LSTATUS Store::enum_value(KeyId key, std::uint32_t index, std::string& name, std::uint32_t* type,
                          std::vector<std::uint8_t>* data) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (LSTATUS rc = key_alive(key); rc != ERROR_SUCCESS) return rc;
  // The position is found in the index alone; only the one row's data is read.
  Stmt q(db_,
         "SELECT name, type, data FROM vals WHERE id=("
         "SELECT id FROM vals WHERE key=?1 ORDER BY id LIMIT 1 OFFSET ?2)",
         idle_);
  if (!q.ok()) return map_read_error(q.prepare_rc());
  const int rc = q.bind(1, key).bind(2, static_cast<std::int64_t>(index)).step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return map_read_error(rc);
  name = q.text(0);
  if (type) *type = static_cast<std::uint32_t>(q.i64(1));
  if (data) {
    const auto* p = static_cast<const std::uint8_t*>(q.blob(2));
    // An empty value leaves `*data` empty.
    data->assign(p, p + q.bytes(2));
  }
  return ERROR_SUCCESS;
}

Batch::Batch(std::shared_ptr<Store> store) : store_(std::move(store)) {
  // A null store gives ERROR_INVALID_HANDLE. On any failure the store is dropped, so neither
  // `commit()` nor the destructor ends a batch this object never began.
  status_ = store_ ? store_->begin_batch() : ERROR_INVALID_HANDLE;
  if (status_ != ERROR_SUCCESS) store_.reset();
}

Batch::~Batch() {
  // A batch not committed is rolled back.
  if (store_) store_->end_batch(false);
}

LSTATUS Batch::commit() {
  // After a failed start the start's error is returned; after a commit, ERROR_INVALID_HANDLE.
  if (!store_) return status_ == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : status_;
  const LSTATUS rc = store_->end_batch(true);
  // Dropped so the destructor does not end the batch a second time.
  store_.reset();
  return rc;
}

LSTATUS Key::open(std::string_view path, Key& out) const {
  // A default or closed `Key` has no store.
  if (!store_) return ERROR_INVALID_HANDLE;
  KeyId id = 0;
  const LSTATUS rc = store_->open_key(id_, path, id);
  // The new handle shares this handle's store; `out` is left as it was on failure.
  if (rc == ERROR_SUCCESS) out = Key(store_, id);
  return rc;
}

LSTATUS Key::create(std::string_view path, Key& out, bool* created) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  KeyId id = 0;
  const LSTATUS rc = store_->create_key(id_, path, id, created);
  if (rc == ERROR_SUCCESS) out = Key(store_, id);
  return rc;
}

}  // namespace platform::reg
