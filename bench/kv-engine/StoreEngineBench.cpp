// The store engine side by side with LMDB and SQLite (WAL) on one key set:
// set and get of an int32, a 100-byte and a 1 KiB string, the load of a
// 100k-key store, and the latency with which a write in one process is
// read in another. memcpy into a shared file mapping is the ceiling for
// appends.
//
// Durability is alike for the three: the engine flushes nothing on an
// append, LMDB runs with MDB_NOSYNC and SQLite with synchronous=NORMAL,
// which syncs the WAL only at checkpoints. Every set is one transaction.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/MapStore.h"

namespace {

using mapstore::ByteBuffer;
using mapstore::MapStore;

constexpr int kKeys = 10000;
constexpr int kLoadKeys = 100000;

enum ValueKind : int { kInt32 = 0, kText100 = 1, kText1k = 2 };

const char* kindName(int kind) {
  static const char* names[] = {"int32", "str100", "str1k"};
  return names[kind];
}

size_t textSize(int kind) { return kind == kText100 ? 100 : 1024; }

// Everything goes below one folder that is removed at exit.
const std::string& benchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-engine-bench.XXXXXX";
    if (!::mkdtemp(&pattern[0])) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(benchRoot(), ec);
    });
    return new std::string(pattern);
  }();
  return *root;
}

std::string folder(const std::string& name) {
  const std::string path = benchRoot() + "/" + name;
  std::filesystem::create_directories(path);
  return path;
}

const std::vector<std::string>& keySet(int count) {
  static std::vector<std::string> keys;
  if (int(keys.size()) < count) {
    char buf[32];
    for (int i = int(keys.size()); i < count; ++i) {
      std::snprintf(buf, sizeof buf, "key%06d", i);
      keys.emplace_back(buf);
    }
  }
  return keys;
}

// The bytes stored for iteration i: four little-endian bytes of i for an
// int32 (the engine stores its varint), a string of the kind's size with i
// written at its start otherwise.
struct Value {
  explicit Value(int kind) : kind(kind), text(kind == kInt32 ? 4 : textSize(kind), 'v') {}
  void set(uint32_t i) {
    if (kind == kInt32) {
      std::memcpy(&text[0], &i, 4);
    } else {
      std::snprintf(&text[0], 12, "%010u", i);
    }
  }
  size_t size() const { return text.size(); }
  int kind;
  std::string text;
};

// ---- store engine ----

void engineSetUp() {
  static bool done = false;
  if (done) return;
  MapStore::initEngine(folder("engine"), mapstore::kLogNone, nullptr);
  done = true;
}

// The engine's value field for iteration i: the int32's varint, or the
// bare string (written with its length prefix).
struct EngineValue {
  explicit EngineValue(int kind) : kind(kind), value(kind), field(kind == kInt32 ? 5 : 0) {}
  const ByteBuffer& make(uint32_t i) {
    value.set(i);
    if (kind == kInt32) {
      mapstore::RecordWriter writer(field.data(), 5);
      writer.writeUInt32(i);
      shown = ByteBuffer(field.data(), writer.position(), ByteBuffer::Mode::Borrow);
    } else {
      shown = ByteBuffer(value.text.data(), value.text.size(), ByteBuffer::Mode::Borrow);
    }
    return shown;
  }
  bool noPrefix() const { return kind != kInt32; }
  int kind;
  Value value;
  ByteBuffer field;
  ByteBuffer shown;
};

MapStore* engineStore(const std::string& name, bool multiProcess) {
  engineSetUp();
  return MapStore::openStore(name, multiProcess ? mapstore::kMultiProcess : mapstore::kSingleProcess);
}

void fillEngine(MapStore* store, int kind, int count) {
  if (int(store->count()) >= count) return;
  EngineValue value(kind);
  const auto& keys = keySet(count);
  for (int i = 0; i < count; ++i) store->putValue(value.make(uint32_t(i)), keys[size_t(i)], value.noPrefix());
}

void BM_Engine_Set(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool multi = state.range(1) != 0;
  MapStore* store = engineStore(std::string("set-") + kindName(kind) + (multi ? "-mp" : ""), multi);
  EngineValue value(kind);
  const auto& keys = keySet(kKeys);
  uint32_t i = 0;
  for (auto _ : state) {
    if (!store->putValue(value.make(i), keys[i % kKeys], value.noPrefix())) state.SkipWithError("set failed");
    ++i;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value.value.size()));
}

void BM_Engine_Get(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool multi = state.range(1) != 0;
  MapStore* store = engineStore(std::string("get-") + kindName(kind) + (multi ? "-mp" : ""), multi);
  fillEngine(store, kind, kKeys);
  const auto& keys = keySet(kKeys);
  uint32_t i = 0;
  for (auto _ : state) {
    ByteBuffer value = store->valueCopy(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(value.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// Open (the whole map is decoded), read one key, close.
void BM_Engine_Load100k(benchmark::State& state) {
  MapStore* store = engineStore("load100k", false);
  fillEngine(store, kText100, kLoadKeys);
  MapStore::close(store);
  for (auto _ : state) {
    store = engineStore("load100k", false);
    ByteBuffer value = store->valueCopy(keySet(kLoadKeys)[4711]);
    benchmark::DoNotOptimize(value.data());
    if (value.length() == 0) state.SkipWithError("key missing");
    MapStore::close(store);
  }
}

// ---- LMDB ----

struct Lmdb {
  explicit Lmdb(const std::string& dir) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t(1) << 30);
    if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC, 0644) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader);
    mdb_txn_reset(reader);
  }
  ~Lmdb() {
    mdb_txn_abort(reader);
    mdb_env_close(env);
  }
  bool put(const std::string& key, const void* value, size_t size) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{size, const_cast<void*>(value)};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }
  // A copy of the value, as the engine's get gives.
  std::string get(const std::string& key) {
    mdb_txn_renew(reader);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{0, nullptr};
    std::string out;
    if (mdb_get(reader, dbi, &k, &v) == 0) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_reset(reader);
    return out;
  }
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  MDB_txn* reader = nullptr;
};

Lmdb& lmdbFor(const std::string& name) {
  static std::vector<std::pair<std::string, std::unique_ptr<Lmdb>>> open;
  for (auto& entry : open) {
    if (entry.first == name) return *entry.second;
  }
  open.emplace_back(name, std::unique_ptr<Lmdb>(new Lmdb(folder("lmdb-" + name))));
  return *open.back().second;
}

// Sets of one value kind over the key set, for a database with put(key, data, size).
template <typename Db>
void runSets(benchmark::State& state, Db& db, int kind) {
  Value value(kind);
  const auto& keys = keySet(kKeys);
  uint32_t i = 0;
  for (auto _ : state) {
    value.set(i);
    if (!db.put(keys[i++ % kKeys], value.text.data(), value.size())) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(value.size()));
}

// Gets over the key set, for a database with get(key).
template <typename Db>
void runGets(benchmark::State& state, Db& db) {
  const auto& keys = keySet(kKeys);
  uint32_t i = 0;
  for (auto _ : state) {
    std::string value = db.get(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(value.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void fillLmdb(Lmdb& db, int kind, int count) {
  const auto& keys = keySet(count);
  if (!db.get(keys[size_t(count - 1)]).empty()) return;
  Value value(kind);
  MDB_txn* txn = nullptr;
  mdb_txn_begin(db.env, nullptr, 0, &txn);
  for (int i = 0; i < count; ++i) {
    value.set(uint32_t(i));
    MDB_val k{keys[size_t(i)].size(), const_cast<char*>(keys[size_t(i)].data())};
    MDB_val v{value.size(), &value.text[0]};
    mdb_put(txn, db.dbi, &k, &v, 0);
  }
  mdb_txn_commit(txn);
}

void BM_Lmdb_Set(benchmark::State& state) {
  const int kind = int(state.range(0));
  Lmdb& db = lmdbFor(std::string("set-") + kindName(kind));
  runSets(state, db, kind);
}

void BM_Lmdb_Get(benchmark::State& state) {
  const int kind = int(state.range(0));
  Lmdb& db = lmdbFor(std::string("get-") + kindName(kind));
  fillLmdb(db, kind, kKeys);
  runGets(state, db);
}

// Open the environment, read one key, close.
void BM_Lmdb_Load100k(benchmark::State& state) {
  const std::string dir = folder("lmdb-load100k");
  {
    Lmdb db(dir);
    fillLmdb(db, kText100, kLoadKeys);
  }
  for (auto _ : state) {
    Lmdb db(dir);
    std::string value = db.get(keySet(kLoadKeys)[4711]);
    if (value.empty()) state.SkipWithError("key missing");
  }
}

// ---- SQLite ----

struct Sqlite {
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &select, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  bool put(const std::string& key, const void* value, size_t size) {
    sqlite3_bind_text(insert, 1, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert, 2, value, int(size), SQLITE_STATIC);
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return ok;
  }
  std::string get(const std::string& key) {
    sqlite3_bind_text(select, 1, key.data(), int(key.size()), SQLITE_STATIC);
    std::string out;
    if (sqlite3_step(select) == SQLITE_ROW) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)), size_t(sqlite3_column_bytes(select, 0)));
    }
    sqlite3_reset(select);
    return out;
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
};

Sqlite& sqliteFor(const std::string& name) {
  static std::vector<std::pair<std::string, std::unique_ptr<Sqlite>>> open;
  for (auto& entry : open) {
    if (entry.first == name) return *entry.second;
  }
  open.emplace_back(name, std::unique_ptr<Sqlite>(new Sqlite(folder("sqlite") + "/" + name + ".db")));
  return *open.back().second;
}

void fillSqlite(Sqlite& db, int kind, int count) {
  const auto& keys = keySet(count);
  if (!db.get(keys[size_t(count - 1)]).empty()) return;
  Value value(kind);
  db.exec("BEGIN");
  for (int i = 0; i < count; ++i) {
    value.set(uint32_t(i));
    db.put(keys[size_t(i)], value.text.data(), value.size());
  }
  db.exec("COMMIT");
}

void BM_Sqlite_Set(benchmark::State& state) {
  const int kind = int(state.range(0));
  Sqlite& db = sqliteFor(std::string("set-") + kindName(kind));
  runSets(state, db, kind);
}

void BM_Sqlite_Get(benchmark::State& state) {
  const int kind = int(state.range(0));
  Sqlite& db = sqliteFor(std::string("get-") + kindName(kind));
  fillSqlite(db, kind, kKeys);
  runGets(state, db);
}

// Open the database, read one key, close.
void BM_Sqlite_Load100k(benchmark::State& state) {
  const std::string path = folder("sqlite") + "/load100k.db";
  {
    Sqlite db(path);
    fillSqlite(db, kText100, kLoadKeys);
  }
  for (auto _ : state) {
    Sqlite db(path);
    std::string value = db.get(keySet(kLoadKeys)[4711]);
    if (value.empty()) state.SkipWithError("key missing");
  }
}

// ---- read-after-write across processes ----

// One side of a ping-pong over two keys: `write` stores a number, `read`
// gives the number stored or -1. Each iteration is one round trip: this
// process writes "ping", the other sees it and writes "pong", this one
// sees that. Half of it is the read-after-write latency. A reader that
// finds nothing new yields before it looks again: a reader spinning on
// its shared lock would keep a waiting writer out.
struct Side {
  virtual ~Side() {}
  virtual void write(const std::string& key, int32_t n) = 0;
  virtual int32_t read(const std::string& key) = 0;
};

struct EngineSide : Side {
  explicit EngineSide(const std::string& root) {
    MapStore::initEngine(root, mapstore::kLogNone, nullptr);
    store = MapStore::openStore("pingpong", mapstore::kMultiProcess);
  }
  ~EngineSide() override { MapStore::close(store); }
  void write(const std::string& key, int32_t n) override {
    uint8_t bytes[4];
    std::memcpy(bytes, &n, 4);
    store->putValue(ByteBuffer(bytes, 4), key, true);
  }
  int32_t read(const std::string& key) override {
    const ByteBuffer value = store->valueCopy(key);
    if (value.length() != 5) return -1;
    int32_t n = 0;
    std::memcpy(&n, value.data() + 1, 4);
    return n;
  }
  MapStore* store = nullptr;
};

struct LmdbSide : Side {
  explicit LmdbSide(const std::string& dir) : db(dir) {}
  void write(const std::string& key, int32_t n) override { db.put(key, &n, 4); }
  int32_t read(const std::string& key) override {
    const std::string value = db.get(key);
    int32_t n = -1;
    if (value.size() == 4) std::memcpy(&n, value.data(), 4);
    return n;
  }
  Lmdb db;
};

struct SqliteSide : Side {
  explicit SqliteSide(const std::string& path) : db(path) {}
  void write(const std::string& key, int32_t n) override { db.put(key, &n, 4); }
  int32_t read(const std::string& key) override {
    const std::string value = db.get(key);
    int32_t n = -1;
    if (value.size() == 4) std::memcpy(&n, value.data(), 4);
    return n;
  }
  Sqlite db;
};

enum Backend : int { kEngine = 0, kLmdb = 1, kSqlite = 2 };

// Both processes open the store after the fork, so neither uses a handle
// of the other.
std::unique_ptr<Side> openSide(int backend, const std::string& where) {
  switch (backend) {
    case kEngine:
      return std::unique_ptr<Side>(new EngineSide(where));
    case kLmdb:
      return std::unique_ptr<Side>(new LmdbSide(where));
    default:
      return std::unique_ptr<Side>(new SqliteSide(where + "/pingpong.db"));
  }
}

void pingPong(benchmark::State& state, int backend) {
  static int run = 0;
  const std::string where = folder(std::string("pingpong-") + std::to_string(backend) + "-" + std::to_string(run++));
  {
    // Create the store before either side reads it.
    const pid_t maker = ::fork();
    if (maker == 0) {
      std::unique_ptr<Side> side = openSide(backend, where);
      side->write("ping", -1);
      side->write("pong", -1);
      side.reset();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(maker, &status, 0);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The engine's table came along with the fork; the stores in it are
    // left alone (flushing them would only slow this side's start).
    std::unique_ptr<Side> side = openSide(backend, where);
    int32_t last = -1;
    for (;;) {
      const int32_t n = side->read("ping");
      if (n == last) {
        ::sched_yield();
        continue;
      }
      if (n == -2) break;
      side->write("pong", n);
      last = n;
    }
    side.reset();
    ::_exit(0);
  }
  engineSetUp();
  std::unique_ptr<Side> side = openSide(backend, where);
  int32_t n = 0;
  for (auto _ : state) {
    side->write("ping", n);
    while (side->read("pong") != n) ::sched_yield();
    ++n;
  }
  side->write("ping", -2);
  int status = 0;
  ::waitpid(child, &status, 0);
  side.reset();
  if (backend == kEngine) MapStore::initEngine(folder("engine"), mapstore::kLogNone, nullptr);
}

void BM_Engine_CrossProcess(benchmark::State& state) { pingPong(state, kEngine); }
void BM_Lmdb_CrossProcess(benchmark::State& state) { pingPong(state, kLmdb); }
void BM_Sqlite_CrossProcess(benchmark::State& state) { pingPong(state, kSqlite); }

// ---- the ceiling ----

// Record-sized copies, one after the other, into a shared mapping of a
// file, as appends write.
void BM_Memcpy(benchmark::State& state) {
  const size_t chunk = size_t(state.range(0));
  const size_t size = size_t(64) << 20;
  const std::string path = folder("memcpy") + "/target";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) {
    state.SkipWithError("no target file");
    return;
  }
  auto* target = static_cast<uint8_t*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  if (target == MAP_FAILED) {
    state.SkipWithError("no mapping");
    return;
  }
  std::memset(target, 0, size);
  std::vector<uint8_t> source(chunk, 'v');
  size_t offset = 0;
  for (auto _ : state) {
    if (offset + chunk > size) offset = 0;
    std::memcpy(target + offset, source.data(), chunk);
    benchmark::ClobberMemory();
    offset += chunk;
  }
  ::munmap(target, size);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk));
}

void kinds(benchmark::internal::Benchmark* b) {
  for (int kind : {kInt32, kText100, kText1k}) b->Arg(kind);
}

void kindsAndModes(benchmark::internal::Benchmark* b) {
  for (int multi : {0, 1}) {
    for (int kind : {kInt32, kText100, kText1k}) b->Args({kind, multi});
  }
}

}  // namespace

BENCHMARK(BM_Engine_Set)->Apply(kindsAndModes)->ArgNames({"kind", "mp"});
BENCHMARK(BM_Lmdb_Set)->Apply(kinds)->ArgName("kind");
BENCHMARK(BM_Sqlite_Set)->Apply(kinds)->ArgName("kind");
BENCHMARK(BM_Engine_Get)->Apply(kindsAndModes)->ArgNames({"kind", "mp"});
BENCHMARK(BM_Lmdb_Get)->Apply(kinds)->ArgName("kind");
BENCHMARK(BM_Sqlite_Get)->Apply(kinds)->ArgName("kind");
BENCHMARK(BM_Engine_Load100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lmdb_Load100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite_Load100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_CrossProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Lmdb_CrossProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sqlite_CrossProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Arg(4)->Arg(100)->Arg(1024);

BENCHMARK_MAIN();
